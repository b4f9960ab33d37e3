// etcd_holder.cpp: the lock's holder from /proc.

#include "etcd/etcd_holder.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "etcd/etcd_client.h"

namespace varnel_bench::etcd {

namespace {

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/PID/stat), or "" when there is no such process or it is dead and not
// yet reaped.
std::string StartTimeOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return "";
  // The command name, field 2, may hold spaces: count from its ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 2));
  std::string state, field;
  fields >> state;
  if (state == "Z" || state == "X") return "";
  for (int number = 4; number <= 22 && fields >> field; ++number) {
  }
  return field;
}

}  // namespace

std::string HolderText(int64_t lease) {
  long pid = static_cast<long>(::getpid());
  return Json{{"lease", lease},
              {"boot", BootId()},
              {"pid", pid},
              {"start", StartTimeOf(pid)}}
      .dump();
}

int64_t HolderLease(const std::string& text) {
  Json holder = Json::parse(text, nullptr, false);
  if (!holder.is_object()) return 0;
  return holder.value("lease", int64_t{0});
}

bool HolderIsDeadHere(const std::string& text) {
  Json holder = Json::parse(text, nullptr, false);
  if (!holder.is_object()) return false;
  std::string boot = holder.value("boot", std::string());
  if (boot.empty() || boot != BootId()) return false;
  long pid = holder.value("pid", 0L);
  if (pid <= 0) return false;
  std::string start = StartTimeOf(pid);
  return start.empty() || start != holder.value("start", std::string());
}

}  // namespace varnel_bench::etcd
