// Memory in large pages, for big buffers that are reused: where the system
// has large pages, touching them first costs a few page faults instead of
// thousands.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

// Memory in large pages where the system has them: a few faults where fresh
// small pages would take thousands. Throws std::bad_alloc.
void *alloc_large_pages (size_t bytes);

// A growable array in large pages, for buffers reused many times; its values
// are undefined until written.
template<class T> class LargePageBuffer
{
  struct Free
  {
    void operator() (T *data) const { free (data); }
  };
  std::unique_ptr<T[], Free> m_data;
  size_t                     m_capacity = 0;
public:
  // room for at least n values; earlier values are lost when it grows
  T *
  reserve (size_t n)
  {
    if (n > m_capacity)
      {
        m_data.reset();
        m_data.reset (static_cast<T *> (alloc_large_pages (n * sizeof (T))));
        m_capacity = n;
      }
    return m_data.get();
  }
  T     *data() const { return m_data.get(); }
  size_t capacity() const { return m_capacity; }
};

