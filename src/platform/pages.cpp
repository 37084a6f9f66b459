#include "platform/pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace varstore::platform {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below two huge pages a run keeps the small pages it would get anyway.
constexpr size_t kHugeFrom = 2 * kHugePage;

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

}  // namespace

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// An anonymous private mapping: zeroed, never swapped to a file, given back
// whole with munmap.  A large one is mapped a huge page longer so that its
// base can start on a huge page's boundary.
PageRun map_pages(size_t bytes) {
  PageRun run;
  bytes = round_up(bytes, page_size());
  const bool huge = bytes >= kHugeFrom;
  run.mapped_bytes = huge ? bytes + kHugePage : bytes;
  void *mapped =
      mmap(nullptr, run.mapped_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return PageRun{};
  run.map = mapped;
  run.base = static_cast<char *>(mapped);
  if (huge) {
    run.base = reinterpret_cast<char *>(round_up(reinterpret_cast<uintptr_t>(run.base), kHugePage));
    // Only a request: without huge pages the run works the same.
    madvise(run.base, bytes, MADV_HUGEPAGE);
  }
  return run;
}

void unmap_pages(const PageRun &run) {
  if (run.map != nullptr) munmap(run.map, run.mapped_bytes);
}

void give_back_free_memory() {
  malloc_trim(0);
}

}  // namespace varstore::platform
