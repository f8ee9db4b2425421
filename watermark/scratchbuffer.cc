#include "scratchbuffer.hh"

#include <new>
#include <pthread.h>

namespace {

void
free_thread_objects (void *first)
{
  for (auto *node = static_cast<thread_scratch_detail::Node *> (first); node;)
    {
      auto *next = node->next;
      delete node;
      node = next;
    }
}

/* The objects of a thread hang from a thread-specific value: its destructor
 * frees them when the thread ends, and setting it takes no memory (of the
 * first keys, at least; where it would, a failure is reported). */
pthread_key_t
objects_key()
{
  static const pthread_key_t key = [] {
    pthread_key_t new_key;
    if (pthread_key_create (&new_key, free_thread_objects) != 0)
      throw std::bad_alloc();
    return new_key;
  }();
  return key;
}

} // namespace

void
thread_scratch_detail::keep (Node *node)
{
  const pthread_key_t key = objects_key();
  node->next = static_cast<Node *> (pthread_getspecific (key));
  if (pthread_setspecific (key, node) != 0)
    throw std::bad_alloc();
}
