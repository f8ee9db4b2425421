#include "threadpool.hh"
#include "utils.hh"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

size_t
ThreadPool::default_n_threads()
{
  /* Test-only override, so that a test can run the same detection with one
   * worker and with many and compare the output; nothing else reads it. */
  if (const char *env = getenv ("QUILTONE_TEST_THREADS"))
    {
      char *end = nullptr;
      long  n = strtol (env, &end, 10);
      if (end != env && *end == 0 && n >= 1 && n <= 1024)
        return n;
    }
  // the platform may report 0 when it cannot tell; wait_all would never return
  return std::max<size_t> (std::thread::hardware_concurrency(), 1);
}

ThreadPool::ThreadPool()
{
  size_t n = default_n_threads();
  for (size_t i = 0; i < n; i++)
    threads.emplace_back (&ThreadPool::worker_run, this);
}

ThreadPool::~ThreadPool()
{
  {
    std::lock_guard<std::mutex> lock (mutex);
    stop_workers = true;
    job_available.notify_all();
  }
  for (auto& t : threads)
    t.join();

  if (jobs_added != jobs_done)
    error ("quiltone: open jobs in ThreadPool::~ThreadPool() [added=%zd, done=%zd] - this should not happen\n",
           jobs_added, jobs_done);
}

void
ThreadPool::add_job (std::function<void()> fun)
{
  std::lock_guard<std::mutex> lock (mutex);
  jobs.push_back ({ std::move (fun) });
  jobs_added++;
  job_available.notify_one();
}

void
ThreadPool::wait_all()
{
  std::unique_lock<std::mutex> lock (mutex);
  job_done.wait (lock, [this] { return jobs_done == jobs_added; });
  if (job_exception)
    std::rethrow_exception (std::exchange (job_exception, nullptr));
}

size_t
ThreadPool::n_threads() const
{
  return threads.size();
}

bool
ThreadPool::worker_next_job (Job& job)
{
  std::unique_lock<std::mutex> lock (mutex);
  if (stop_workers)
    return false;
  if (jobs.empty())
    job_available.wait (lock);
  if (jobs.empty() || stop_workers)
    return false;

  job = std::move (jobs.front());
  jobs.erase (jobs.begin());
  return true;
}

void
ThreadPool::worker_run()
{
  for (;;)
    {
      {
        std::lock_guard<std::mutex> lock (mutex);
        if (stop_workers)
          return;
      }
      Job job;
      if (worker_next_job (job))
        {
          std::exception_ptr exception;
          try
            {
              job.fun();
            }
          catch (...)
            {
              exception = std::current_exception();
            }
          std::lock_guard<std::mutex> lock (mutex);
          if (exception && !job_exception)
            job_exception = exception;
          jobs_done++;
          job_done.notify_one();
        }
    }
}

void
reserve_prefaulted (ThreadPool& thread_pool, std::vector<float>& values, size_t need_space)
{
  values.reserve (need_space);

  float       *room = values.data() + values.size();
  const size_t room_size = values.capacity() - values.size();
  if (room_size < (size_t (1) << 18))   // not worth a round of jobs
    return;

  /* Large pages make a few hundred faults of what would be many thousands.
   * Only a hint: where the system has none to give, nothing changes. */
  const uintptr_t page = sysconf (_SC_PAGESIZE);
  const uintptr_t first = (reinterpret_cast<uintptr_t> (room) + page - 1) / page * page;
  const uintptr_t last = reinterpret_cast<uintptr_t> (room + room_size) / page * page;
  if (last > first)
    madvise (reinterpret_cast<void *> (first), last - first, MADV_HUGEPAGE);

  const size_t n_jobs = thread_pool.n_threads();
  for (size_t i = 0; i < n_jobs; i++)
    thread_pool.add_job ([room, room_size, n_jobs, i]() {
      const size_t start = room_size * i / n_jobs, end = room_size * (i + 1) / n_jobs;
      memset (room + start, 0, (end - start) * sizeof (float));
    });
  thread_pool.wait_all();
}
