// Runs jobs on worker threads: every parallel stage of detection makes a
// pool, adds its jobs, waits for them and drops the pool. The threads behind
// the pools are started once and shared, since starting and ending threads
// costs milliseconds each time on some systems.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

class ThreadPool
{
public:
  struct Job
  {
    ThreadPool           *pool = nullptr;
    std::function<void()> fun;
  };

  ThreadPool();
  // waits for the jobs that are running; jobs not started yet are dropped
  ~ThreadPool();
  ThreadPool (const ThreadPool&) = delete;
  ThreadPool& operator= (const ThreadPool&) = delete;

  void   add_job (std::function<void()> fun);
  // Waits until every job has run; rethrows the first exception a job threw
  // (out of memory, say), so it reaches the caller instead of ending the process.
  // Where no worker could be started, the caller runs the jobs here.
  void   wait_all();
  // the workers the jobs run on: as many as the system let start, and at
  // least one (the caller, where none could be started)
  size_t n_threads() const;

  // Number of workers a new pool asks for: the hardware thread count (at
  // least one), or the test override QUILTONE_TEST_THREADS when it is set.
  static size_t default_n_threads();

  /* Test only: the next pool made while none is alive starts the workers
   * anew, and from then on every thread start after the first n_started
   * fails as the system fails it under a process limit; SIZE_MAX lifts that. */
  static void test_limit_thread_starts (size_t n_started);
private:
  size_t             m_n_threads = 0;
  int                m_uncaught_exceptions = 0;
  // guarded by the mutex of the shared workers
  size_t             jobs_added = 0;
  size_t             jobs_done = 0;
  size_t             jobs_running = 0;
  std::exception_ptr job_exception;

  friend class ThreadPoolWorkers;
};

/* Reserves room for need_space values and writes the new room once, spread
 * over the pool's workers. The first write to freshly allocated memory is
 * costly on some systems (virtual machines especially): for the buffers of
 * hundreds of megabytes that detection fills from one thread, that alone
 * can take longer than the work done on them. */
template<class T> void reserve_prefaulted (ThreadPool& thread_pool, std::vector<T>& values, size_t need_space);
