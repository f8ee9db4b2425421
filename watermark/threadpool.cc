#include "threadpool.hh"
#include "tempfiles.hh"
#include "utils.hh"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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

/* The worker threads behind every pool, started with the first pool. Jobs of
 * all pools wait in one queue, in the order they were added. */
class ThreadPoolWorkers
{
public:
  static ThreadPoolWorkers&
  get()
  {
    // never destroyed: at exit the workers may still wait for jobs
    static ThreadPoolWorkers *workers = new ThreadPoolWorkers();
    return *workers;
  }

  /* A new pool; the worker count follows the setting while no pool is
   * alive. Where the system refuses a thread (a process limit, or no room
   * for its stack), the pools run on the workers that did start, and a pool
   * made while no other is alive tries once more to start the missing ones.
   * Without any, callers of wait_all run their pool's jobs themselves. */
  size_t
  attach()
  {
    const size_t n_threads = ThreadPool::default_n_threads();

    std::lock_guard<std::mutex>  attach_lock (attach_mutex);   // one restart at a time
    std::unique_lock<std::mutex> lock (mutex);
    if (n_pools == 0 && n_wanted != n_threads)
      {
        stop = true;
        job_available.notify_all();
        lock.unlock();
        for (auto& t : threads)
          t.join();
        lock.lock();
        threads.clear();
        stop = false;
        n_wanted = n_threads;
      }
    if (n_pools == 0 && threads.size() < n_wanted)
      {
        /* The workers keep signals blocked, so that these reach the main
         * thread, which holds them back while it copies an output into place. */
        const SignalsHeld signals_held;
        try
          {
            threads.reserve (n_wanted);
            while (threads.size() < n_wanted)
              {
                if (test_thread_starts_left == 0)
                  throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
                threads.emplace_back (&ThreadPoolWorkers::run, this);
                if (test_thread_starts_left != SIZE_MAX)
                  test_thread_starts_left--;
              }
          }
        catch (const std::system_error&)
          {
            // refused: the next ones would be too, for now
          }
        catch (const std::bad_alloc&)
          {
            // no memory for one more: the same
          }
      }
    n_pools++;
    return std::max<size_t> (threads.size(), 1);
  }

  // see ThreadPool::test_limit_thread_starts
  void
  limit_thread_starts (size_t n_started)
  {
    std::lock_guard<std::mutex> attach_lock (attach_mutex);
    std::lock_guard<std::mutex> lock (mutex);
    test_thread_starts_left = n_started;
    n_wanted = 0;   // the next pool starts the workers anew
  }

  void
  detach (ThreadPool *pool)
  {
    std::unique_lock<std::mutex> lock (mutex);
    // jobs not started yet are dropped; running ones still use the caller's data
    std::erase_if (jobs, [pool] (const ThreadPool::Job& job) { return job.pool == pool; });
    job_done.wait (lock, [pool] { return pool->jobs_running == 0; });
    n_pools--;
  }

  void
  add (ThreadPool *pool, std::function<void()> fun)
  {
    std::lock_guard<std::mutex> lock (mutex);
    jobs.push_back ({ pool, std::move (fun) });
    pool->jobs_added++;
    job_available.notify_one();
  }

  void
  wait_all (ThreadPool *pool)
  {
    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
      {
        if (pool->jobs_done == pool->jobs_added)
          break;
        /* A worker that waits for a pool of its own runs that pool's jobs
         * itself: with every worker waiting, nobody else would. So does any
         * caller where no worker could be started. */
        const bool runs_own_jobs = is_worker || threads.empty();
        auto job = runs_own_jobs ? std::find_if (jobs.begin(), jobs.end(),
                                                 [pool] (const ThreadPool::Job& j) { return j.pool == pool; })
                                 : jobs.end();
        if (job != jobs.end())
          {
            ThreadPool::Job mine = std::move (*job);
            jobs.erase (job);
            run_job (mine, lock);
          }
        else
          {
            job_done.wait (lock);
          }
      }
    if (pool->job_exception)
      std::rethrow_exception (std::exchange (pool->job_exception, nullptr));
  }
private:
  std::mutex                   attach_mutex;
  std::mutex                   mutex;
  std::condition_variable      job_available;
  std::condition_variable      job_done;
  std::deque<ThreadPool::Job>  jobs;
  std::vector<std::thread>     threads;
  size_t                       n_wanted = 0;   // the setting the workers were started for
  size_t                       n_pools = 0;
  bool                         stop = false;
  size_t                       test_thread_starts_left = SIZE_MAX;

  static thread_local bool is_worker;

  // runs job with the lock released; the lock is held again on return
  void
  run_job (ThreadPool::Job& job, std::unique_lock<std::mutex>& lock)
  {
    job.pool->jobs_running++;
    lock.unlock();

    std::exception_ptr exception;
    try
      {
        job.fun();
      }
    catch (...)
      {
        exception = std::current_exception();
      }
    job.fun = nullptr;   // what the job holds goes before its pool may go

    lock.lock();
    job.pool->jobs_running--;
    if (exception && !job.pool->job_exception)
      job.pool->job_exception = exception;
    job.pool->jobs_done++;
    job_done.notify_all();
  }

  void
  run()
  {
    is_worker = true;

    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
      {
        job_available.wait (lock, [this] { return stop || !jobs.empty(); });
        if (stop)
          return;

        ThreadPool::Job job = std::move (jobs.front());
        jobs.pop_front();
        run_job (job, lock);
      }
  }
};

thread_local bool ThreadPoolWorkers::is_worker = false;

ThreadPool::ThreadPool() :
  m_uncaught_exceptions (std::uncaught_exceptions())
{
  m_n_threads = ThreadPoolWorkers::get().attach();
}

ThreadPool::~ThreadPool()
{
  ThreadPoolWorkers::get().detach (this);

  // jobs left behind by a failure (out of memory, say) on its way to the caller are no fault of the code
  if (jobs_added != jobs_done && std::uncaught_exceptions() <= m_uncaught_exceptions)
    error ("quiltone: open jobs in ThreadPool::~ThreadPool() [added=%zd, done=%zd] - this should not happen\n",
           jobs_added, jobs_done);
}

void
ThreadPool::add_job (std::function<void()> fun)
{
  ThreadPoolWorkers::get().add (this, std::move (fun));
}

void
ThreadPool::wait_all()
{
  ThreadPoolWorkers::get().wait_all (this);
}

size_t
ThreadPool::n_threads() const
{
  return m_n_threads;
}

void
ThreadPool::test_limit_thread_starts (size_t n_started)
{
  ThreadPoolWorkers::get().limit_thread_starts (n_started);
}

template<class T> void
reserve_prefaulted (ThreadPool& thread_pool, std::vector<T>& values, size_t need_space)
{
  values.reserve (need_space);

  T           *room = values.data() + values.size();
  const size_t room_size = values.capacity() - values.size();
  if (room_size * sizeof (T) < (size_t (1) << 20))   // not worth a round of jobs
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
      memset (room + start, 0, (end - start) * sizeof (T));
    });
  thread_pool.wait_all();
}

template void reserve_prefaulted (ThreadPool&, std::vector<float>&, size_t);
template void reserve_prefaulted (ThreadPool&, std::vector<int16_t>&, size_t);
