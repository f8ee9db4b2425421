// Runs jobs on worker threads: every parallel stage of detection makes a
// pool, adds its jobs, waits for them and drops the pool. The threads behind
// the pools are started once and shared, since starting and ending threads
// costs milliseconds each time on some systems.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

class ThreadPool;

/* The jobs of one scope, on the workers of a pool. Declared after the data
 * its jobs use, the group is gone before that data: on the way out it drops
 * the jobs not started yet and waits for the running ones, whether the
 * scope is left normally or by an exception (adding a job can run out of
 * memory part way through a stage). A function that queues jobs referring
 * to its own locals and waits for them does so through a group of its own;
 * the pool a caller passes takes only jobs that use the caller's data. */
class JobGroup
{
public:
  explicit JobGroup (ThreadPool& thread_pool);
  // waits for the jobs that are running; jobs not started yet are dropped
  ~JobGroup();
  JobGroup (const JobGroup&) = delete;
  JobGroup& operator= (const JobGroup&) = delete;

  void   add_job (std::function<void()> fun);
  // Waits until every job has run; rethrows the first exception a job threw
  // (out of memory, say), so it reaches the caller instead of ending the process.
  // Where no worker could be started, the caller runs the jobs here.
  void   wait_all();
  // the workers the jobs run on: as many as the system let start, and at
  // least one (the caller, where none could be started)
  size_t n_threads() const;
private:
  JobGroup (size_t n_threads, const char *owner);

  const char        *m_owner;   // named in the report of a group dropped with open jobs
  size_t             m_n_threads = 0;
  int                m_uncaught_exceptions = 0;
  // guarded by the mutex of the shared workers
  size_t             jobs_added = 0;
  size_t             jobs_done = 0;
  size_t             jobs_running = 0;
  std::exception_ptr job_exception;

  friend class ThreadPool;
  friend class ThreadPoolWorkers;
};

// A pool's share of the shared workers, from its construction to its destruction.
class ThreadPoolAttachment
{
protected:
  ThreadPoolAttachment();
  ~ThreadPoolAttachment();

  size_t m_attached_threads;
};

/* A group of its own on the shared workers: the attachment comes first and
 * goes last, so that the jobs are finished or dropped before the workers
 * are released. */
class ThreadPool : private ThreadPoolAttachment, public JobGroup
{
public:
  struct Job
  {
    JobGroup             *group = nullptr;
    std::function<void()> fun;
  };

  ThreadPool();

  // Number of workers a new pool asks for: the hardware thread count (at
  // least one), or the test override QUILTONE_TEST_THREADS when it is set.
  static size_t default_n_threads();

  /* Test only: the next pool made while none is alive starts the workers
   * anew, and from then on every thread start after the first n_started
   * fails as the system fails it under a process limit; SIZE_MAX lifts that. */
  static void test_limit_thread_starts (size_t n_started);
  /* Test only: the next job added (to any pool or group) after n_added more
   * fails with std::bad_alloc, as when there is no memory for it; once.
   * SIZE_MAX lifts that. */
  static void test_fail_add_job (size_t n_added);
};

/* Reserves room for need_space values and writes the new room once, spread
 * over the pool's workers. The first write to freshly allocated memory is
 * costly on some systems (virtual machines especially): for the buffers of
 * hundreds of megabytes that detection fills from one thread, that alone
 * can take longer than the work done on them. */
template<class T> void reserve_prefaulted (ThreadPool& thread_pool, std::vector<T>& values, size_t need_space);
