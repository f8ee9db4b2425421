#include "syncfinder.hh"
#include "testutil.hh"
#include "threadpool.hh"
#include "wmget.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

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

// A pool whose jobs nobody runs waits for ever: the process ends after a while instead.
class WaitLimit
{
public:
  explicit WaitLimit (unsigned seconds) { alarm (seconds); }
  ~WaitLimit() { alarm (0); }
};

/* The system refuses every worker start after the first n_started, as a
 * process limit (ulimit -u, a container's pids.max) does, for the lifetime of
 * the object; the next pool starts the workers anew. */
class RefusedThreadStarts
{
  ThreadsOverride m_env;
public:
  RefusedThreadStarts (const char *n_wanted, size_t n_started) :
    m_env (n_wanted)
  {
    ThreadPool::test_limit_thread_starts (n_started);
  }
  ~RefusedThreadStarts()
  {
    ThreadPool::test_limit_thread_starts (SIZE_MAX);
  }
};

// Adding the job after the next n_added fails with std::bad_alloc, until the object goes.
class FailedAddJob
{
public:
  explicit FailedAddJob (size_t n_added) { ThreadPool::test_fail_add_job (n_added); }
  ~FailedAddJob() { ThreadPool::test_fail_add_job (SIZE_MAX); }
};

// With fewer workers than it asks for, or none (the caller runs the jobs), a pool still runs every job.
TEST (ThreadPool, WorksWithTheThreadsItGets)
{
  const WaitLimit limit (60);
  struct Case { const char *wanted; size_t started; };
  for (const Case c : { Case { "4", 0 }, Case { "6", 2 } })
    {
      SCOPED_TRACE (std::to_string (c.started) + " of " + c.wanted + " workers started");
      RefusedThreadStarts refused (c.wanted, c.started);
      ThreadPool          pool;
      EXPECT_EQ (pool.n_threads(), std::max<size_t> (c.started, 1));

      std::mutex                mutex;
      std::set<std::thread::id> ids;
      std::vector<int>          slots (1000, -1);
      for (size_t i = 0; i < slots.size(); i++)
        pool.add_job ([&, i] {
          slots[i] = i * 3;
          std::lock_guard<std::mutex> lock (mutex);
          ids.insert (std::this_thread::get_id());
        });
      pool.wait_all();
      for (size_t i = 0; i < slots.size(); i++)
        ASSERT_EQ (slots[i], int (i * 3)) << i;
      if (c.started == 0)
        EXPECT_EQ (ids, std::set<std::thread::id> { std::this_thread::get_id() });
      else
        EXPECT_LE (ids.size(), c.started);

      // pools in jobs, also where the caller runs them all
      std::atomic<int> count { 0 };
      for (int i = 0; i < 4; i++)
        pool.add_job ([&count] {
          ThreadPool inner;
          for (int j = 0; j < 10; j++)
            inner.add_job ([&count] { count++; });
          inner.wait_all();
        });
      pool.wait_all();
      EXPECT_EQ (count.load(), 40);

      pool.add_job ([] { throw std::bad_alloc(); });
      EXPECT_THROW (pool.wait_all(), std::bad_alloc);
    }
  // once the system lets them start, a new pool has all of them again
  ThreadsOverride env ("6");
  ThreadPool      pool;
  EXPECT_EQ (pool.n_threads(), 6u);
}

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

/* A pool dropped with jobs still queued reports them as a fault of the code,
 * unless a failure (out of memory, say) is on its way to the caller. The
 * running job finishes either way; queued jobs are dropped. */
TEST (ThreadPool, DestroyedWithOpenJobsReportsThemUnlessFailing)
{
  ThreadsOverride env ("1");
  for (bool failing : { false, true })
    {
      SCOPED_TRACE (failing ? "failing" : "not failing");
      std::atomic<int>  ran { 0 };
      std::atomic<bool> started { false };

      testing::internal::CaptureStderr();
      try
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
          if (failing)
            throw std::bad_alloc();   // as when adding the next job runs out of memory
        }
      catch (const std::bad_alloc&)
        {
        }
      const std::string err = testing::internal::GetCapturedStderr();

      EXPECT_EQ (ran.load(), 1);
      EXPECT_EQ (err, failing ? ""
                              : "quiltone: open jobs in ThreadPool::~ThreadPool() [added=6, done=1] - this should not "
                                "happen\n");
    }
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

/* A stage whose jobs use its own locals (the band table of the sync search
 * reads the stage's sizes) runs out of memory adding its fourth job: the
 * failure reaches the caller, and by then no job of the stage runs any more
 * (jobs still queued are dropped, running ones have finished), whatever the
 * workers are doing meanwhile. Under the address sanitizer, a job that ran on
 * into the stage's gone locals is an error as well. */
TEST (ThreadPool, FailedAddLeavesNoJobOfTheStageBehind)
{
  const WaitLimit limit (60);
  // 30 s of stereo noise: several jobs of 256 frames
  const size_t         n_frames = 30 * 44100;
  std::vector<int16_t> samples (n_frames * 2);
  std::mt19937         rng (5);
  for (auto& s : samples)
    s = int16_t (rng() % 20000) - 10000;
  const SampleView audio (samples.data(), n_frames, 2, 44100, 16);
  SyncFinder       finder;
  finder.scan_silence (audio);

  const size_t job_frames = 256, n_columns = n_frames / Params::frame_size - 1;
  ASSERT_GT (n_columns, 4 * job_frames);

  struct Case { const char *name; const char *wanted; size_t started; bool busy; };
  for (const Case c : { Case { "the only worker busy with another job", "1", SIZE_MAX, true },
                        Case { "no worker (the caller would run the jobs)", "4", 0, false },
                        Case { "free workers", "4", SIZE_MAX, false } })
    {
      SCOPED_TRACE (c.name);
      RefusedThreadStarts refused (c.wanted, c.started);
      ThreadPool          pool;
      std::atomic<bool>   release { false };
      if (c.busy)
        pool.add_job ([&release] {
          while (!release)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        });

      const size_t       n_bands = SyncFinder::n_bands, row_size = n_columns + 8;
      std::vector<float> table (n_bands * row_size, NAN);
      std::vector<char>  have_frames;
      {
        FailedAddJob failed (3);
        EXPECT_THROW (finder.sync_fft_parallel (pool, audio, 0, table, row_size, have_frames), std::bad_alloc);
      }
      const std::vector<float> at_return = table;
      release = true;
      pool.wait_all();
      EXPECT_EQ (memcmp (table.data(), at_return.data(), table.size() * sizeof (float)), 0)
        << "a job wrote after the failure reached the caller";

      // each of the three jobs added ran whole or not at all
      for (size_t job = 0; job < 3; job++)
        {
          size_t written = 0;
          for (size_t f = job * job_frames; f < (job + 1) * job_frames; f++)
            for (size_t b = 0; b < n_bands; b++)
              written += !std::isnan (table[b * row_size + f]);
          EXPECT_TRUE (written == 0 || written == job_frames * n_bands) << "job " << job << ": " << written;
          if (c.busy || c.started == 0)
            {
              EXPECT_EQ (written, 0u) << "job " << job << " was not dropped";
            }
        }
      EXPECT_EQ (std::count_if (table.begin() + 3 * job_frames, table.begin() + row_size,
                                [] (float v) { return !std::isnan (v); }), 0);
    }
}

/* Detection gives the same result whatever number of workers the system lets
 * it start: all, some, or none (the calling thread then runs every job, those
 * of the pools made in jobs too). The speed search sizes its batches by the
 * workers. */
TEST (ThreadPool, DetectionIsTheSameForAnyWorkersStarted)
{
  testutil::TempDir dir;
  const std::string in = dir.path ("in.wav"), marked = dir.path ("marked.wav"), fast = dir.path ("fast.wav");
  const std::string message = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ (testutil::shell ("sox -R -n -r 44100 -c 2 -b 16 " + in +
                              " synth 10 pinknoise synth 10 sine mix 220 vol 0.5").status, 0);
  ASSERT_EQ (testutil::quiltone ({ "add", "--test-key", "1", in, marked, message }).status, 0);
  ASSERT_EQ (testutil::quiltone ({ "test-change-speed", marked, fast, "1.02" }).status, 0);
  WavData wav;
  ASSERT_FALSE (wav.load (fast));

  testutil::ParamsGuard params;
  Params::detect_speed = true;
  auto detect = [&wav] (const char *n_wanted, size_t n_started) {
    RefusedThreadStarts refused (n_wanted, n_started);
    ResultSet           result_set;
    decode (result_set, { testutil::test_key (1) }, SampleView (wav), {}, true);
    std::string text;
    for (const auto& p : result_set.all_patterns())
      text += string_printf ("%a %s %a %zu %a %d %d %a\n", p.time, bit_vec_to_str (p.bits).c_str(), p.decode_error,
                             p.sync_score.index, p.sync_score.quality, int (p.sync_score.block_type), int (p.type),
                             p.speed);
    return text;
  };
  const WaitLimit limit (120);
  const std::string all = detect ("4", SIZE_MAX);
  // the mark is found at the speed the search detects
  EXPECT_NE (all.find (message), std::string::npos) << all;
  EXPECT_EQ (detect ("4", 0), all) << "no worker";
  EXPECT_EQ (detect ("4", 2), all) << "two workers";
}

/* Out of memory adding a job at any point of a detection, from the first
 * stage to the last: the failure reaches the caller, no job stays behind on
 * the data of a stage that is gone (under the address sanitizer, a use of it
 * is an error), and the workers are whole for the next detection. */
TEST (ThreadPool, FailedAddAnywhereInDetectionReachesTheCaller)
{
  testutil::TempDir dir;
  const std::string in = dir.path ("in.wav"), marked = dir.path ("marked.wav");
  ASSERT_EQ (testutil::shell ("sox -R -n -r 44100 -c 2 -b 16 " + in +
                              " synth 10 pinknoise synth 10 sine mix 220 vol 0.5").status, 0);
  ASSERT_EQ (testutil::quiltone ({ "add", "--test-key", "1", in, marked, "0123456789abcdef0123456789abcdef" }).status,
             0);
  WavData wav;
  ASSERT_FALSE (wav.load (marked));

  testutil::ParamsGuard params;
  auto detect = [&wav] {
    ResultSet result_set;
    decode (result_set, { testutil::test_key (1) }, SampleView (wav), {}, true);
    std::string text;
    for (const auto& p : result_set.all_patterns())
      text += string_printf ("%a %s %a %zu\n", p.time, bit_vec_to_str (p.bits).c_str(), p.decode_error,
                             p.sync_score.index);
    return text;
  };
  const WaitLimit       limit (120);
  const ThreadsOverride env ("4");
  const std::string     usual = detect();
  ASSERT_NE (usual, "");

  // the speed search queues jobs of its own before the others; it is slow, so only a few of its adds fail
  Params::detect_speed = true;
  for (size_t n : { 0, 10, 50 })
    {
      const FailedAddJob failed (n);
      EXPECT_THROW (detect(), std::bad_alloc) << "add " << n << " fails";
    }
  Params::detect_speed = false;

  // the first add, then every half again as many, until a detection adds fewer jobs than that
  size_t n_failed = 0;
  for (size_t n = 0;; n = n * 3 / 2 + 1)
    {
      SCOPED_TRACE ("add " + std::to_string (n) + " fails");
      const FailedAddJob failed (n);
      try
        {
          EXPECT_EQ (detect(), usual);
          break;
        }
      catch (const std::bad_alloc&)
        {
          n_failed++;
        }
    }
  EXPECT_GT (n_failed, 10u);
}
