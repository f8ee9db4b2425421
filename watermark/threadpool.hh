// A small pool of worker threads: every parallel stage of detection makes
// one, adds its jobs, waits for them and drops the pool.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ThreadPool
{
public:
  struct Job
  {
    std::function<void()> fun;
  };

  ThreadPool();
  ~ThreadPool();
  ThreadPool (const ThreadPool&) = delete;
  ThreadPool& operator= (const ThreadPool&) = delete;

  void   add_job (std::function<void()> fun);
  // Waits until every job has run; rethrows the first exception a job threw
  // (out of memory, say), so it reaches the caller instead of ending the process.
  void   wait_all();
  size_t n_threads() const;

  // Number of workers a new pool starts: the hardware thread count (at least
  // one), or the test override QUILTONE_TEST_THREADS when it is set.
  static size_t default_n_threads();
private:
  std::vector<std::thread> threads;
  std::mutex               mutex;
  std::condition_variable  job_available;
  std::condition_variable  job_done;
  std::vector<Job>         jobs;
  size_t                   jobs_added = 0;
  size_t                   jobs_done = 0;
  bool                     stop_workers = false;
  std::exception_ptr       job_exception;

  void worker_run();
  bool worker_next_job (Job& job);
};

/* Reserves room for need_space values and writes the new room once, spread
 * over the pool's workers. The first write to freshly allocated memory is
 * costly on some systems (virtual machines especially): for the buffers of
 * hundreds of megabytes that detection fills from one thread, that alone
 * can take longer than the work done on them. */
void reserve_prefaulted (ThreadPool& thread_pool, std::vector<float>& values, size_t need_space);
