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
#include <thread>
#include <utility>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

/* Where the address space is limited (ulimit -v, as batch schedulers set),
 * what the workers take for themselves must not depend on the limit, or a
 * higher limit could leave less room for the data than a lower one: the
 * workers share the main malloc arena (an arena of their own reserves 64 MiB
 * of address space, or not, depending on the room at the time), and get a
 * stack of a fixed small size (by default as large as the stack limit, often
 * 8 MiB; jobs use some 35 KiB at most). Without a limit nothing changes. */
static bool
address_space_limited()
{
  rlimit limit;
  return getrlimit (RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

static constexpr size_t limited_worker_stack_size = size_t (1) << 20;

/* The worker threads behind every pool, started with the first pool. Jobs of
 * all pools and groups wait in one queue, in the order they were added. */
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
        for (pthread_t thread : threads)
          pthread_join (thread, nullptr);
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
            start_threads();
          }
        catch (const std::bad_alloc&)
          {
            // no memory for one more: the next ones would be refused too, for now
          }
      }
    n_pools++;
    return std::max<size_t> (threads.size(), 1);
  }

  void
  detach()
  {
    std::lock_guard<std::mutex> lock (mutex);
    n_pools--;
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

  // see ThreadPool::test_fail_add_job
  void
  fail_add_job (size_t n_added)
  {
    std::lock_guard<std::mutex> lock (mutex);
    test_adds_left = n_added;
  }

  // jobs not started yet are dropped; running ones still use the caller's data, so they are waited for
  void
  drop (JobGroup *group)
  {
    std::unique_lock<std::mutex> lock (mutex);
    if (group->jobs_done == group->jobs_added)
      return;

    std::erase_if (jobs, [group] (const ThreadPool::Job& job) { return job.group == group; });
    job_done.wait (lock, [group] { return group->jobs_running == 0; });
  }

  void
  add (JobGroup *group, std::function<void()> fun)
  {
    std::lock_guard<std::mutex> lock (mutex);
    if (test_adds_left == 0)
      {
        test_adds_left = SIZE_MAX;
        throw std::bad_alloc();
      }
    if (test_adds_left != SIZE_MAX)
      test_adds_left--;
    jobs.push_back ({ group, std::move (fun) });
    group->jobs_added++;
    job_available.notify_one();
  }

  void
  wait_all (JobGroup *group)
  {
    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
      {
        if (group->jobs_done == group->jobs_added)
          break;
        /* A worker that waits for a pool of its own runs that pool's jobs
         * itself: with every worker waiting, nobody else would. So does any
         * caller where no worker could be started. */
        const bool runs_own_jobs = is_worker || threads.empty();
        auto job = runs_own_jobs ? std::find_if (jobs.begin(), jobs.end(),
                                                 [group] (const ThreadPool::Job& j) { return j.group == group; })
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
    if (group->job_exception)
      std::rethrow_exception (std::exchange (group->job_exception, nullptr));
  }
private:
  std::mutex                   attach_mutex;
  std::mutex                   mutex;
  std::condition_variable      job_available;
  std::condition_variable      job_done;
  std::deque<ThreadPool::Job>  jobs;
  std::vector<pthread_t>       threads;
  size_t                       n_wanted = 0;   // the setting the workers were started for
  size_t                       n_pools = 0;
  bool                         stop = false;
  size_t                       test_thread_starts_left = SIZE_MAX;
  size_t                       test_adds_left = SIZE_MAX;

  static thread_local bool is_worker;

  // starts workers up to n_wanted, until the system refuses one (threads has room for all of them)
  void
  start_threads()
  {
    const bool     limited = address_space_limited();
    pthread_attr_t attr;
    if (pthread_attr_init (&attr) != 0)
      return;
    if (limited)
      {
        mallopt (M_ARENA_MAX, 1);
        pthread_attr_setstacksize (&attr, limited_worker_stack_size);
      }
    while (threads.size() < n_wanted && test_thread_starts_left != 0)
      {
        pthread_t thread;
        if (pthread_create (&thread, limited ? &attr : nullptr, run_worker, this) != 0)
          break;   // refused: the next ones would be too, for now
        threads.push_back (thread);
        if (test_thread_starts_left != SIZE_MAX)
          test_thread_starts_left--;
      }
    pthread_attr_destroy (&attr);
  }

  static void *
  run_worker (void *workers)
  {
    static_cast<ThreadPoolWorkers *> (workers)->run();
    return nullptr;
  }

  // runs job with the lock released; the lock is held again on return
  void
  run_job (ThreadPool::Job& job, std::unique_lock<std::mutex>& lock)
  {
    job.group->jobs_running++;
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
    job.fun = nullptr;   // what the job holds goes before its group may go

    lock.lock();
    job.group->jobs_running--;
    if (exception && !job.group->job_exception)
      job.group->job_exception = exception;
    job.group->jobs_done++;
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

JobGroup::JobGroup (size_t n_threads, const char *owner) :
  m_owner (owner),
  m_n_threads (n_threads),
  m_uncaught_exceptions (std::uncaught_exceptions())
{
}

JobGroup::JobGroup (ThreadPool& thread_pool) :
  JobGroup (thread_pool.n_threads(), "JobGroup::~JobGroup()")
{
}

JobGroup::~JobGroup()
{
  ThreadPoolWorkers::get().drop (this);

  // jobs left behind by a failure (out of memory, say) on its way to the caller are no fault of the code
  if (jobs_added != jobs_done && std::uncaught_exceptions() <= m_uncaught_exceptions)
    error ("quiltone: open jobs in %s [added=%zd, done=%zd] - this should not happen\n", m_owner, jobs_added,
           jobs_done);
}

void
JobGroup::add_job (std::function<void()> fun)
{
  ThreadPoolWorkers::get().add (this, std::move (fun));
}

void
JobGroup::wait_all()
{
  ThreadPoolWorkers::get().wait_all (this);
}

size_t
JobGroup::n_threads() const
{
  return m_n_threads;
}

ThreadPoolAttachment::ThreadPoolAttachment() :
  m_attached_threads (ThreadPoolWorkers::get().attach())
{
}

ThreadPoolAttachment::~ThreadPoolAttachment()
{
  ThreadPoolWorkers::get().detach();
}

ThreadPool::ThreadPool() :
  JobGroup (m_attached_threads, "ThreadPool::~ThreadPool()")
{
}

void
ThreadPool::test_limit_thread_starts (size_t n_started)
{
  ThreadPoolWorkers::get().limit_thread_starts (n_started);
}

void
ThreadPool::test_fail_add_job (size_t n_added)
{
  ThreadPoolWorkers::get().fail_add_job (n_added);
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

  JobGroup     jobs (thread_pool);
  const size_t n_jobs = jobs.n_threads();
  for (size_t i = 0; i < n_jobs; i++)
    jobs.add_job ([room, room_size, n_jobs, i]() {
      const size_t start = room_size * i / n_jobs, end = room_size * (i + 1) / n_jobs;
      memset (room + start, 0, (end - start) * sizeof (T));
    });
  jobs.wait_all();
}

template void reserve_prefaulted (ThreadPool&, std::vector<float>&, size_t);
template void reserve_prefaulted (ThreadPool&, std::vector<int16_t>&, size_t);
