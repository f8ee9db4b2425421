// Scratch space that one thread reuses from one call to the next: it only
// grows, and its values are undefined until written, so its memory is zeroed
// and faulted in once, not on every call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

// Memory aligned for the widest vectors (64 bytes), for free(). Throws std::bad_alloc.
inline void *
alloc_vector_aligned (size_t bytes)
{
  void *data = aligned_alloc (64, (std::max<size_t> (bytes, 1) + 63) / 64 * 64);
  if (!data)
    throw std::bad_alloc();
  return data;
}

template<class T, void *(*Alloc) (size_t) = alloc_vector_aligned> class ScratchBuffer
{
  static_assert (std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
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
        m_data.reset (static_cast<T *> (Alloc (n * sizeof (T))));
        m_capacity = n;
      }
    return m_data.get();
  }
  T     *data() const { return m_data.get(); }
  size_t capacity() const { return m_capacity; }
};
