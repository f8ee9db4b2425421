#include "tempfiles.hh"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>
#include <utility>

std::string
temp_directory()
{
  const char *env_dir = getenv ("TMPDIR");
  return env_dir && *env_dir ? env_dir : "/tmp";
}

std::string
hidden_temp_name()
{
  static std::atomic<uint64_t> counter;
  uint64_t bits;
  if (getrandom (&bits, sizeof bits, GRND_NONBLOCK) != ssize_t (sizeof bits))
    bits = (uint64_t (getpid()) << 40) ^ uint64_t (time (nullptr));
  bits += counter++;

  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".quiltone-";
  for (int i = 0; i < 6; i++, bits /= 62)
    name += chars[bits % 62];
  return name;
}

int
open_unnamed_temp_file (const std::string& dir)
{
#ifdef O_TMPFILE
  const int fd = open (dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0)
    return fd;
#endif
  // where the file system has no unnamed files, the name goes at once
  std::string name = dir + "/quiltone-temp-XXXXXX";
  const int   named_fd = mkostemp (name.data(), O_CLOEXEC);
  if (named_fd >= 0)
    unlink (name.c_str());
  return named_fd;
}

namespace {

/* Named files not yet done with, removed when a signal or exit ends the
 * process first. Slots are swapped atomically, so the handler and the main
 * code never both own a path. */
constexpr int pending_slots = 8;
std::atomic<char *> pending_files[pending_slots];
static_assert (std::atomic<char *>::is_always_lock_free, "the signal handler needs lock-free slots");

void
remove_pending_files()
{
  for (auto& slot : pending_files)
    if (char *path = slot.exchange (nullptr))
      unlink (path);   // the process is ending: the string is not freed
}

extern "C" void
remove_pending_files_and_raise (int sig)
{
  const int saved_errno = errno;
  remove_pending_files();
  // the handler was reset on entry: the signal now ends the process as it would have
  raise (sig);
  errno = saved_errno;
}

void
install_cleanup()
{
  static std::once_flag once;
  std::call_once (once, [] {
    for (int sig : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ, SIGABRT })
      {
        struct sigaction old_action;
        // a signal the caller ignores (nohup, trap '') stays ignored
        if (sigaction (sig, nullptr, &old_action) != 0 || old_action.sa_handler != SIG_DFL)
          continue;

        struct sigaction action = {};
        action.sa_handler = remove_pending_files_and_raise;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction (sig, &action, nullptr);
      }
    atexit (remove_pending_files);
    at_quick_exit (remove_pending_files);   // an end that cannot wait for other threads
  });
}

bool
add_pending (char *path)
{
  install_cleanup();
  for (auto& slot : pending_files)
    {
      char *expected = nullptr;
      if (slot.compare_exchange_strong (expected, path))
        return true;
    }
  return false;
}

// true when this call took the path out (and may free it)
bool
remove_pending (char *path)
{
  for (auto& slot : pending_files)
    {
      char *expected = path;
      if (slot.compare_exchange_strong (expected, nullptr))
        return true;
    }
  return false;
}

} // namespace

TempName::~TempName()
{
  release (true);
}

TempName::TempName (TempName&& other) noexcept :
  m_path (std::exchange (other.m_path, nullptr))   // the list holds the path itself, not where it is kept
{
}

TempName&
TempName::operator= (TempName&& other) noexcept
{
  if (this != &other)
    {
      release (true);
      m_path = std::exchange (other.m_path, nullptr);
    }
  return *this;
}

int
TempName::set (const std::string& path)
{
  release (true);
  m_path = strdup (path.c_str());
  if (!m_path)
    return ENOMEM;
  if (!add_pending (m_path))
    {
      free (m_path);
      m_path = nullptr;
      return EMFILE;
    }
  return 0;
}

void
TempName::release (bool remove_file)
{
  if (!m_path)
    return;
  if (remove_file)
    unlink (m_path);
  // a signal that took it out first has removed the file and ends the process
  if (remove_pending (m_path))
    free (m_path);
  m_path = nullptr;
}

SignalsHeld::SignalsHeld()
{
  /* All of them: those that a fault raises too (SIGSEGV, SIGBUS, SIGABRT,
   * ...) wait only when another process sends them, as the kernel delivers
   * a fault of this thread's own at once, blocked or not. */
  sigset_t signals;
  sigfillset (&signals);
  pthread_sigmask (SIG_BLOCK, &signals, &m_previous);
}

SignalsHeld::~SignalsHeld()
{
  pthread_sigmask (SIG_SETMASK, &m_previous, nullptr);
}
