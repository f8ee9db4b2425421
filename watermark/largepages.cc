#include "largepages.hh"

#include <algorithm>
#include <new>
#include <sys/mman.h>

void *
alloc_large_pages (size_t bytes)
{
  const size_t large_page = size_t (2) << 20;
  bytes = (std::max<size_t> (bytes, 1) + large_page - 1) / large_page * large_page;
  void *data = aligned_alloc (large_page, bytes);
  if (!data)
    throw std::bad_alloc();
  // only a hint: where the system has no large pages, nothing changes
  madvise (data, bytes, MADV_HUGEPAGE);
  return data;
}

