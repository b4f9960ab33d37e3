// How the recorder follows writes through shared mappings: the mappings of
// each process, their memory compared with the recording at every call.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "recorder_calls.h"

namespace fs = std::filesystem;

namespace powercut {

// Turns whatever differs between `real`, the bytes from `offset` on, and the
// recording into unsynced writes, sector by sector.
void Recorder::EmitDifferences(NodeId node, uint64_t offset,
                               const std::string& real,
                               const std::string& call) {
  auto differs = [&](size_t sector) {
    const std::string& image = images_.at(node);
    size_t end = std::min(real.size(), sector + kComparedSector);
    if (offset + end > image.size()) return true;
    return std::memcmp(real.data() + sector, image.data() + offset + sector,
                       end - sector) != 0;
  };
  for (size_t at = 0; at < real.size();) {
    if (!differs(at)) {
      at += kComparedSector;
      continue;
    }
    size_t end = at;
    while (end < real.size() && differs(end)) end += kComparedSector;
    end = std::min(end, real.size());
    Write(node, offset + at, real.substr(at, end - at), false, call);
    at = end;
  }
}

// The file on disk against the recording, for writes through a mapping
// that no system call came after.
void Recorder::CompareWithFile(NodeId node, const fs::path& path,
                               const std::string& when) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string real((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  std::string call =
      "writes through a mapping of " + Name(node) + ", seen " + when;
  // A file no mapping changed is compared once, from its played contents.
  bool unmapped = !images_.contains(node);
  if (unmapped) images_[node] = LatestContents(node);
  if (real.size() < sizes_[node]) SetSize(node, real.size(), call);
  EmitDifferences(node, 0, real, call);
  if (unmapped) images_.erase(node);
}

// What the thread's process wrote through its writable shared mappings
// since its last system call: an unsynced write from the moment the page
// changed, as far as a tracer sees moments.
void Recorder::SeeMappedWrites(pid_t thread) {
  for (const Mapping& mapping : current_->mappings) {
    uint64_t size = sizes_[mapping.node];
    if (!mapping.writable || mapping.offset >= size) continue;
    // Pages past the file's end cannot hold its data.
    uint64_t length = std::min(mapping.length, size - mapping.offset);
    std::string memory;
    if (!tracee_.Read(thread, mapping.address, length, &memory)) continue;
    EmitDifferences(mapping.node, mapping.offset, memory,
                    "writes through a mapping of " + Name(mapping.node));
  }
}

void Recorder::Map(const SystemCall& call) {
  if (call.result < 0 && call.result > -4096) return;
  uint64_t flags = call.args[3];
  const Descriptor* descriptor =
      (flags & MAP_ANONYMOUS) ? nullptr : DescriptorOf(call.args[4]);
  // A shared mapping of a descriptor open for writing may be made writable
  // later with mprotect.
  if (!descriptor || !(flags & MAP_SHARED) || !descriptor->writable) return;
  current_->mappings.push_back({static_cast<uint64_t>(call.result),
                                call.args[1], call.args[5], descriptor->node,
                                (call.args[2] & PROT_WRITE) != 0});
  if (!images_.contains(descriptor->node))
    images_[descriptor->node] = LatestContents(descriptor->node);
}

void Recorder::Protect(const SystemCall& call) {
  if (call.result != 0) return;
  uint64_t end = call.args[0] + call.args[1];
  for (Mapping& mapping : current_->mappings) {
    if (mapping.address < end &&
        call.args[0] < mapping.address + mapping.length)
      mapping.writable = (call.args[2] & PROT_WRITE) != 0;
  }
}

void Recorder::Unmap(uint64_t address, uint64_t length) {
  std::erase_if(current_->mappings, [&](const Mapping& m) {
    return m.address >= address && m.address + m.length <= address + length;
  });
}

// A mapping moved or resized keeps its file; its new place is the result.
void Recorder::Remap(const SystemCall& call) {
  if (call.result < 0 && call.result > -4096) return;
  for (Mapping& mapping : current_->mappings) {
    if (mapping.address != call.args[0]) continue;
    mapping.address = static_cast<uint64_t>(call.result);
    mapping.length = call.args[2];
    return;
  }
}

// msync with MS_SYNC makes what each mapping holds within its range durable,
// and its file's size.
void Recorder::SyncMapping(const SystemCall& call) {
  if (call.result != 0 || !(call.args[2] & MS_SYNC)) return;
  uint64_t address = call.args[0];
  uint64_t end = address + call.args[1];
  for (const Mapping& m : current_->mappings) {
    uint64_t from = std::max(address, m.address);
    uint64_t to = std::min(end, m.address + m.length);
    if (from >= to) continue;
    Op op{OpKind::kSyncRange};
    op.node = m.node;
    op.offset = m.offset + (from - m.address);
    op.size = to - from;
    op.withSize = true;
    Emit(std::move(op), "msync(" + Name(m.node) + ", " +
                            std::to_string(op.offset) + ", " +
                            std::to_string(op.size) + ", MS_SYNC)");
  }
}

}  // namespace powercut
