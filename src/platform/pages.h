// Memory straight from the system in whole pages, for stores that make
// their objects in large blocks of their own.
#ifndef VARSTORE_PLATFORM_PAGES_H
#define VARSTORE_PLATFORM_PAGES_H

#include <cstddef>

namespace varstore::platform {

// A run of zeroed pages.  base is where the caller's bytes begin (aligned to
// 2 MiB and offered huge pages when the run is large enough to use them);
// map is what unmap_pages takes back.
struct PageRun {
  char *base = nullptr;
  void *map = nullptr;
  size_t mapped_bytes = 0;
};

// At least bytes of fresh memory; base is nullptr when the system has none.
PageRun map_pages(size_t bytes);
void unmap_pages(const PageRun &run);
// The size of a page: a run's bytes are a multiple of it.
size_t page_size();

// Hands the allocator's free memory back to the system (after a burst of
// work freed much of it), so that the resident memory shows what is held.
void give_back_free_memory();

}  // namespace varstore::platform

#endif
