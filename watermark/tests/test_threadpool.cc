#include "threadpool.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace {

// Sets QUILTONE_TEST_THREADS for the lifetime of the object.
class ThreadsOverride
{
public:
  explicit ThreadsOverride (const char *value)
  {
    setenv ("QUILTONE_TEST_THREADS", value, 1);
  }
  ~ThreadsOverride()
  {
    unsetenv ("QUILTONE_TEST_THREADS");
  }
};

TEST (ThreadPool, RunsEveryJobIntoItsSlot)
{
  ThreadPool pool;
  ASSERT_GE (pool.n_threads(), 1u);

  std::vector<int> slots (1000, -1);
  for (size_t i = 0; i < slots.size(); i++)
    pool.add_job ([&slots, i] { slots[i] = i * 3; });
  pool.wait_all();

  for (size_t i = 0; i < slots.size(); i++)
    EXPECT_EQ (slots[i], int (i * 3));
}

TEST (ThreadPool, WaitAllInSeveralBatches)
{
  ThreadPool       pool;
  std::atomic<int> count { 0 };
  for (int batch = 1; batch <= 3; batch++)
    {
      for (int i = 0; i < 50; i++)
        pool.add_job ([&count] { count++; });
      pool.wait_all();
      EXPECT_EQ (count.load(), batch * 50);
    }
  // waiting with nothing queued returns at once
  pool.wait_all();
}

// Pools made inside jobs finish, also when every worker is waiting for one.
TEST (ThreadPool, NestedPools)
{
  for (const char *threads : { "1", "2", "8" })
    {
      ThreadsOverride  env (threads);
      ThreadPool       outer;
      std::atomic<int> count { 0 };
      for (int i = 0; i < 4; i++)
        outer.add_job ([&count] {
          ThreadPool inner;
          for (int j = 0; j < 10; j++)
            inner.add_job ([&count] { count++; });
          inner.wait_all();
        });
      outer.wait_all();
      EXPECT_EQ (count.load(), 40) << threads << " threads";
    }
}

// One pool after the other runs on the same threads: none are started again.
TEST (ThreadPool, LaterPoolsReuseTheWorkers)
{
  ThreadsOverride             env ("3");
  std::mutex                  mutex;
  std::set<std::thread::id>   ids;
  for (int round = 0; round < 5; round++)
    {
      ThreadPool pool;
      for (int i = 0; i < 30; i++)
        pool.add_job ([&] {
          std::this_thread::sleep_for (std::chrono::microseconds (100));
          std::lock_guard<std::mutex> lock (mutex);
          ids.insert (std::this_thread::get_id());
        });
      pool.wait_all();
    }
  EXPECT_LE (ids.size(), 3u);
  EXPECT_FALSE (ids.count (std::this_thread::get_id()));
}

TEST (ThreadPool, WorkerCountOverride)
{
  struct Case { const char *value; size_t expected; };
  const size_t hardware = std::max<size_t> (std::thread::hardware_concurrency(), 1);
  const Case cases[] = {
    { "1", 1 }, { "3", 3 }, { "16", 16 },
    // anything that is not a positive count falls back to the hardware
    { "0", hardware }, { "-2", hardware }, { "abc", hardware }, { "4x", hardware }, { "", hardware },
  };
  for (const auto& c : cases)
    {
      ThreadsOverride env (c.value);
      ThreadPool      pool;
      EXPECT_EQ (pool.n_threads(), c.expected) << "value '" << c.value << "'";
    }
}

TEST (ThreadPool, JobsStartInOrderWithOneWorker)
{
  ThreadsOverride  env ("1");
  ThreadPool       pool;
  std::vector<int> order;
  for (int i = 0; i < 20; i++)
    pool.add_job ([&order, i] { order.push_back (i); });
  pool.wait_all();
  ASSERT_EQ (order.size(), 20u);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ (order[i], i);
}

TEST (ThreadPool, DestroyedWithOpenJobsReportsThem)
{
  ThreadsOverride  env ("1");
  std::atomic<int> ran { 0 };
  std::atomic<bool> started { false };

  testing::internal::CaptureStderr();
  {
    ThreadPool pool;
    pool.add_job ([&] {
      started = true;
      std::this_thread::sleep_for (std::chrono::milliseconds (100));
      ran++;
    });
    for (int i = 0; i < 5; i++)
      pool.add_job ([&ran] { ran++; });
    while (!started)
      std::this_thread::sleep_for (std::chrono::milliseconds (1));
  }
  const std::string err = testing::internal::GetCapturedStderr();

  // the running job finishes; queued jobs are dropped
  EXPECT_EQ (ran.load(), 1);
  EXPECT_EQ (err, "quiltone: open jobs in ThreadPool::~ThreadPool() [added=6, done=1] - this should not happen\n");
}

TEST (ThreadPool, DestroyedAfterWaitIsSilent)
{
  testing::internal::CaptureStderr();
  {
    ThreadPool pool;
    for (int i = 0; i < 10; i++)
      pool.add_job ([] {});
    pool.wait_all();
  }
  EXPECT_EQ (testing::internal::GetCapturedStderr(), "");
}

} // namespace

// A job that runs out of memory must not end the process: the failure comes
// back to the waiting caller once the other jobs have finished.
TEST (ThreadPool, JobExceptionReachesWaitAll)
{
  ThreadPool        pool;
  std::atomic<int>  finished { 0 };
  for (int i = 0; i < 16; i++)
    pool.add_job ([&finished, i]() {
      if (i == 5)
        throw std::bad_alloc();
      finished++;
    });
  EXPECT_THROW (pool.wait_all(), std::bad_alloc);
  EXPECT_EQ (finished.load(), 15);

  // the pool stays usable and the failure is reported once
  pool.add_job ([&finished]() { finished++; });
  EXPECT_NO_THROW (pool.wait_all());
  EXPECT_EQ (finished.load(), 16);
}
