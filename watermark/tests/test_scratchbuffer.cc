#include "scratchbuffer.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

size_t allocations_left = SIZE_MAX;

// as alloc_vector_aligned, until the allocations run out
void *
limited_alloc (size_t bytes)
{
  if (allocations_left == 0)
    throw std::bad_alloc();
  allocations_left--;
  return alloc_vector_aligned (bytes);
}

/* A buffer whose growth failed is empty, not the old capacity without memory
 * behind it: the thread's next job, asking for less, gets room it can write. */
TEST (ScratchBuffer, FailedGrowthLeavesItEmpty)
{
  ScratchBuffer<float, limited_alloc> buffer;
  ASSERT_NE (buffer.reserve (1000), nullptr);

  allocations_left = 0;
  EXPECT_THROW (buffer.reserve (100000), std::bad_alloc);
  EXPECT_EQ (buffer.capacity(), 0u);
  EXPECT_EQ (buffer.data(), nullptr);
  EXPECT_THROW (buffer.reserve (10), std::bad_alloc);

  allocations_left = SIZE_MAX;
  float *room = buffer.reserve (10);
  ASSERT_NE (room, nullptr);
  room[9] = 1;
  EXPECT_GE (buffer.capacity(), 10u);
}

std::atomic<int> alive { 0 };

struct Counted
{
  int value = 0;
  Counted() { alive++; }
  ~Counted() { alive--; }
};
struct OtherUse;

// One object per thread and tag, kept from call to call, and gone when its thread ends.
TEST (ThreadScratch, OnePerThreadUntilItEnds)
{
  std::thread ([] {
    thread_scratch<Counted>().value = 1;
    EXPECT_EQ (thread_scratch<Counted>().value, 1);
    EXPECT_EQ ((thread_scratch<Counted, OtherUse>().value), 0);
    EXPECT_EQ (alive.load(), 2);

    std::thread ([] { EXPECT_EQ (thread_scratch<Counted>().value, 0); }).join();
    EXPECT_EQ (alive.load(), 2);
  }).join();
  EXPECT_EQ (alive.load(), 0);
}

} // namespace
