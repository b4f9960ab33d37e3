// shared.cpp: the shared counters' memory.

#include "shared.h"

#include <sys/mman.h>

#include <new>

namespace varnel_stress {

Shared* MapShared() {
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  return new (memory) Shared;
}

}  // namespace varnel_stress
