// Memory in large pages, for big buffers that are reused: where the system
// has large pages, touching them first costs a few page faults instead of
// thousands.
#pragma once

#include "scratchbuffer.hh"

#include <cstddef>

// Memory in large pages where the system has them: a few faults where fresh
// small pages would take thousands. Throws std::bad_alloc.
void *alloc_large_pages (size_t bytes);

// A scratch buffer in large pages, for big buffers that are reused.
template<class T> using LargePageBuffer = ScratchBuffer<T, alloc_large_pages>;
