// etcd_client.cpp: the JSON gateway over libcurl, with the failover between
// members.

#include "etcd/etcd_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "varnel.h"

namespace varnel_bench::etcd {

namespace {

constexpr const char* kDefaultEndpoints = "http://127.0.0.1:2379";
// Short enough that a dead leader costs a writer about one timeout, long
// enough for a loaded member's commit of one transaction.
constexpr long kRequestTimeoutMs = 2500;
constexpr long kConnectTimeoutMs = 1000;
// How long a request keeps going round the members: past an election, which
// takes one to three seconds on loopback.
constexpr auto kGiveUpAfter = std::chrono::seconds(15);
constexpr auto kPauseBetweenRounds = std::chrono::milliseconds(100);
// A cluster whose every member refuses connections is down, not electing.
constexpr auto kGiveUpWhenAllRefuse = std::chrono::seconds(2);

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet, so the two must change together. Every other character gives -1, '='
// included, which leaves padding to Base64Decode.
int ValueOfDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// libcurl's global setup is not thread-safe; a static does it once, before
// any handle exists.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// libcurl may deliver one reply in several pieces, so each is appended. Returning any count other
// than the one delivered would make libcurl abort the transfer.
size_t AppendReply(char* bytes, size_t size, size_t count, void* text) {
  static_cast<std::string*>(text)->append(bytes, size * count);
  return size * count;
}

// Errors that a member returns while the cluster elects a leader or is cut
// off from it: the same request may succeed on another member or a moment
// later.
bool IsPassing(const std::string& message) {
  // The match is on case-sensitive substrings. A message that contains none of these ends the
  // request in Post at once, without a try on the next member.
  for (const char* passing :
       {"leader changed", "no leader", "request timed out", "timed out",
        "not capable", "too many requests", "unhealthy cluster",
        "server stopped", "connection", "transport"}) {
    if (message.find(passing) != std::string::npos) return true;
  }
  return false;
}

Refusal RefusalOf(const std::string& message) {
  if (message.find("has been compacted") != std::string::npos) {
    return Refusal::kCompacted;
  }
  if (message.find("too many operations") != std::string::npos) {
    return Refusal::kTooManyOps;
  }
  return Refusal::kOther;
}

bool ParseEndpoints(const std::string& text, std::vector<std::string>* out) {
  std::stringstream list(text);
  std::string endpoint;
  while (std::getline(list, endpoint, ',')) {
    if (endpoint.rfind("http://", 0) != 0 || endpoint.size() <= 7) {
      return false;
    }
    while (endpoint.back() == '/') endpoint.pop_back();
    out->push_back(endpoint);
  }
  return !out->empty();
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Each byte is made unsigned before the shift: a negative char would extend its sign over the
    // bits of its neighbours. Example: "Ma" (0x4D, 0x61) gives the group 0x4D6100, whose digits
    // 19, 22 and 4 spell "TWE", and the missing third byte becomes "=".
    uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

bool Base64Decode(const std::string& text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding is accepted only in the last two places of a group and counts as a zero digit.
      // "TWE=" thus yields 0x4D6100 with one padding, and the bytes 0x4D and 0x61 come out.
      int digit = c == '=' && j >= 2 ? 0 : ValueOfDigit(c);
      if (digit < 0) return false;
      padding += c == '=';
      group = group << 6 | static_cast<uint32_t>(digit);
    }
    bytes->push_back(static_cast<char>(group >> 16));
    if (padding < 2) bytes->push_back(static_cast<char>(group >> 8 & 0xff));
    if (padding < 1) bytes->push_back(static_cast<char>(group & 0xff));
  }
  return true;
}

int64_t IntegerOf(const Json& object, const char* name) {
  auto found = object.find(name);
  // A missing field must read as 0 and not as an error, since the gateway leaves zeros out.
  if (found == object.end()) return 0;
  if (found->is_string()) return std::strtoll(found->get<std::string>().c_str(), nullptr, 10);
  if (found->is_number()) return found->get<int64_t>();
  return 0;
}

Client::Client() {
  // A function-local static is initialised once even when several threads construct clients, and
  // before the first constructor returns.
  static CurlGlobal global;
}

Client::~Client() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

int Client::Configure() {
  // A variable that is set but empty does not fall back to the default: it parses to no endpoint
  // and is refused.
  const char* text = std::getenv(kEndpointsVariable);
  endpoints_.clear();
  if (!ParseEndpoints(text ? text : kDefaultEndpoints, &endpoints_)) {
    std::fprintf(stderr, "varnel-etcd: %s=%s names no http:// endpoint\n",
                 kEndpointsVariable, text);
    return VRN_BAD_ARGUMENT;
  }
  return VRN_OK;
}

// A handle that the process inherited through fork shares its connection
// with the parent: the child starts its own.
void Client::ResetAfterFork() {
  long pid = static_cast<long>(::getpid());
  // Also creates the first handle, as curl_ starts out null. Should curl_easy_init fail, curl_
  // stays null, Attempt reports it as out of memory, and the next request tries again.
  if (curl_ && pid_ == pid) return;
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = curl_easy_init();
  pid_ = pid;
}

int Client::Attempt(const std::string& endpoint, const std::string& path,
                    const std::string& body, long* httpStatus,
                    std::string* text) {
  CURL* curl = static_cast<CURL*>(curl_);
  if (!curl) return CURLE_OUT_OF_MEMORY;
  std::string url = endpoint + path;
  text->clear();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer here, so `body` has to outlive curl_easy_perform. The explicit
  // size below spares it a strlen.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, text);
  // Limits the whole transfer, the connection phase included.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  int code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, httpStatus);
  }
  return code;
}

int Client::PostTo(size_t member, const std::string& path,
                   const Json& request, Json* reply) {
  ResetAfterFork();
  long httpStatus = 0;
  std::string text;
  // No failover and no retry here: the answer matters only from this member. On a transport
  // failure `*reply` is left as it was.
  if (member >= endpoints_.size() ||
      Attempt(endpoints_[member], path, request.dump(), &httpStatus, &text) !=
          CURLE_OK) {
    return VRN_IO_ERROR;
  }
  *reply = Json::parse(text, nullptr, false);
  // Text that is no JSON parses to a discarded value, which is no object, so it ends as
  // VRN_IO_ERROR.
  return httpStatus == 200 && reply->is_object() && !reply->contains("error")
             ? VRN_OK
             : VRN_IO_ERROR;
}

int Client::Post(const std::string& path, const Json& request, Json* reply,
                 Refusal* refusal) {
  // Set before anything can return, because callers pass an uninitialised variable and read it
  // after a success as well.
  if (refusal) *refusal = Refusal::kNone;
  ResetAfterFork();
  const std::string body = request.dump();
  const auto giveUp = std::chrono::steady_clock::now() + kGiveUpAfter;
  auto refusedSince = std::chrono::steady_clock::now();
  std::string lastProblem;
  // The deadline is checked only between rounds. With three silent members, a round begun just
  // before 15 s can last 3 * 2.5 s more, so the call may take about 22.5 s.
  while (std::chrono::steady_clock::now() < giveUp) {
    bool allRefused = true;
    for (size_t tried = 0; tried < endpoints_.size(); ++tried) {
      const std::string& endpoint = endpoints_[current_];
      long httpStatus = 0;
      std::string text;
      int code = Attempt(endpoint, path, body, &httpStatus, &text);
      if (code == CURLE_OK) {
        Json parsed = Json::parse(text, nullptr, false);
        allRefused = false;
        if (parsed.is_discarded() || !parsed.is_object()) {
          lastProblem = endpoint + " answered no JSON";
        } else if (httpStatus == 200 && !parsed.contains("error")) {
          *reply = std::move(parsed);
          return VRN_OK;
        } else {
          // An error reply without an "error" text gives an empty message, which is not passing:
          // it is returned at once as kOther.
          std::string message = parsed.value("error", std::string());
          if (!IsPassing(message)) {
            if (refusal) *refusal = RefusalOf(message);
            *reply = std::move(parsed);
            return VRN_IO_ERROR;
          }
          lastProblem = endpoint + ": " + message;
        }
      } else {
        // A timeout or a dropped connection clears the flag as well: only refused connections
        // count towards the early end.
        allRefused = allRefused && code == CURLE_COULDNT_CONNECT;
        lastProblem = endpoint + ": " +
                      curl_easy_strerror(static_cast<CURLcode>(code));
      }
      // Reached only after a failed attempt. A success returns before it, so the next request
      // starts at the member that last answered.
      current_ = (current_ + 1) % endpoints_.size();
    }
    auto now = std::chrono::steady_clock::now();
    // Restarts the two seconds whenever a round met something other than refusals, so only an
    // unbroken run of refused rounds ends the wait early.
    if (!allRefused) refusedSince = now;
    if (now - refusedSince >= kGiveUpWhenAllRefuse) break;
    std::this_thread::sleep_for(kPauseBetweenRounds);
  }
  // Shared by all clients of the process, so later outages are reported through the return status
  // alone.
  static bool reported = false;
  if (!reported) {
    reported = true;
    std::fprintf(stderr, "varnel-etcd: no member of %s answers (last: %s)\n",
                 kEndpointsVariable, lastProblem.c_str());
  }
  if (refusal) *refusal = Refusal::kOther;
  return VRN_IO_ERROR;
}

}  // namespace varnel_bench::etcd
