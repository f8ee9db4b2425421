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
        /* empty while the new room is allocated: when that fails, the next
         * call (of the thread's next job, say) must not take the old
         * capacity for granted */
        m_data.reset();
        m_capacity = 0;
        m_data.reset (static_cast<T *> (Alloc (n * sizeof (T))));
        m_capacity = n;
      }
    return m_data.get();
  }
  T     *data() const { return m_data.get(); }
  size_t capacity() const { return m_capacity; }
};

namespace thread_scratch_detail {

struct Node
{
  Node *next = nullptr;
  virtual ~Node() = default;
};

// adds node to the objects of this thread, freed when it ends; throws std::bad_alloc
void keep (Node *node);

} // namespace thread_scratch_detail

/* An object of the calling thread, made on its first use there and kept for
 * the thread's next calls: scratch buffers, analysers. A thread_local object
 * with a destructor would do, but the C library notes such a destructor in
 * memory of its own when the object is first made, and ends the process
 * where it has none; here making one only allocates, which throws
 * std::bad_alloc. Tag tells apart objects of one type. */
template<class T, class Tag = T> T&
thread_scratch()
{
  struct Holder : thread_scratch_detail::Node
  {
    T value {};
  };
  thread_local Holder *holder = nullptr;   // a plain pointer: nothing to note
  if (!holder)
    {
      auto made = std::make_unique<Holder>();
      thread_scratch_detail::keep (made.get());
      holder = made.release();
    }
  return holder->value;
}
