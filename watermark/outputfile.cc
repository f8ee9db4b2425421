#include "outputfile.hh"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* New files not yet committed, removed when a signal or exit ends the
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

// "dir/" of "dir/name", "" for a bare name
std::string
dir_prefix (const std::string& path)
{
  const size_t slash = path.rfind ('/');
  return slash == std::string::npos ? "" : path.substr (0, slash + 1);
}

/* Follows symlinks at filename to the path that is really written. exists
 * tells whether something is there (st holds it); a missing file is created
 * where a dangling link points. 0 or an errno value. */
int
resolve_target (const std::string& filename, std::string& target, struct stat& st, bool& exists)
{
  target = filename;
  for (int depth = 0; depth < 40; depth++)
    {
      if (lstat (target.c_str(), &st) != 0)
        {
          if (errno != ENOENT)
            return errno;
          exists = false;
          return 0;
        }
      if (!S_ISLNK (st.st_mode))
        {
          exists = true;
          return 0;
        }

      std::string link (size_t (st.st_size > 0 ? st.st_size : 0) + 256, '\0');
      const ssize_t len = readlink (target.c_str(), link.data(), link.size());
      if (len < 0)
        return errno;
      if (size_t (len) >= link.size())
        return ENAMETOOLONG;
      link.resize (len);
      target = link[0] == '/' ? link : dir_prefix (target) + link;
    }
  return ELOOP;
}

mode_t
current_umask()
{
  const mode_t mask = umask (022);
  umask (mask);
  return mask;
}

} // namespace

OutputFile::~OutputFile()
{
  discard();
}

int
OutputFile::open (const std::string& filename, mode_t new_file_mode, bool private_file)
{
  discard();
  if (filename.empty())
    return ENOENT;

  struct stat st;
  bool        exists = false;
  if (int err = resolve_target (filename, m_target, st, exists))
    return err;

  if (exists && S_ISDIR (st.st_mode))
    return EISDIR;
  if (exists && !S_ISREG (st.st_mode))
    {
      m_fd = ::open (filename.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      return m_fd < 0 ? errno : 0;
    }
  // a file that could not be opened for writing stays protected
  if (exists && faccessat (AT_FDCWD, m_target.c_str(), W_OK, AT_EACCESS) != 0)
    return errno;

  std::string temp = dir_prefix (m_target) + ".quiltone-XXXXXX";
  m_temp = strdup (temp.c_str());
  if (!m_temp)
    return ENOMEM;
  // registered before it exists, so that no moment leaves it behind
  if (!add_pending (m_temp))
    {
      free (m_temp);
      m_temp = nullptr;
      return EMFILE;
    }
  // mkstemp makes it 0600: nobody else can read it while it is written
  m_fd = mkostemp (m_temp, O_CLOEXEC);
  if (m_fd < 0)
    {
      const int err = errno;
      if (remove_pending (m_temp))
        free (m_temp);
      m_temp = nullptr;
      return err;
    }

  mode_t mode;
  if (exists)
    {
      // root replacing another user's file must not take it over; a group
      // alone may still be kept where the owner cannot
      if (fchown (m_fd, st.st_uid, st.st_gid) != 0)
        {
          [[maybe_unused]] const int ignored = fchown (m_fd, -1, st.st_gid);
        }
      mode = st.st_mode & 07777;
    }
  else
    {
      mode = new_file_mode & ~current_umask() & 07777;
    }
  if (fchmod (m_fd, private_file ? 0600 : mode) != 0)
    {
      const int err = errno;
      discard();
      return err;
    }
  return 0;
}

int
OutputFile::commit()
{
  if (m_fd < 0)
    return 0;

  int err = 0;
  if (m_temp)
    {
      // on the disk before it replaces the old file, so a crash leaves one of them whole
      if (fsync (m_fd) != 0)
        err = errno;
    }
  if (close (m_fd) != 0 && !err)
    err = errno;
  m_fd = -1;

  if (m_temp)
    {
      if (!err && rename (m_temp, m_target.c_str()) != 0)
        err = errno;
      if (err)
        unlink (m_temp);
      if (remove_pending (m_temp))
        free (m_temp);
      m_temp = nullptr;
    }
  return err;
}

void
OutputFile::discard()
{
  if (m_fd >= 0)
    close (m_fd);
  m_fd = -1;

  if (m_temp)
    {
      unlink (m_temp);
      if (remove_pending (m_temp))
        free (m_temp);
      m_temp = nullptr;
    }
}

bool
same_file (const std::string& input, const std::string& output)
{
  if (output == "-")
    return false;

  struct stat in_stat, out_stat;
  const int in_result = input == "-" ? fstat (0, &in_stat) : stat (input.c_str(), &in_stat);
  if (in_result != 0 || stat (output.c_str(), &out_stat) != 0)
    return false;
  return in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino;
}
