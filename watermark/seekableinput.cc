#include "seekableinput.hh"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

// The input last made seekable: a pipe's copy, or where standard input started.
struct SeekableInput
{
  std::string filename;
  dev_t       dev = 0;
  ino_t       ino = 0;
  int         copy_fd = -1;   // the copy of a pipe; -1 for standard input that is a file
  off_t       start = 0;      // where standard input that is a file started
  std::string failure;        // why the copy of a pipe failed; the pipe cannot be read again
};

std::mutex    input_mutex;
SeekableInput last_input;

/* Ignores SIGXFSZ while it lives: a write beyond the file-size limit then
 * fails with EFBIG, which is reported, instead of ending the process without
 * a word. The previous disposition comes back after, ignored or not. */
class FileSizeSignalIgnored
{
public:
  FileSizeSignalIgnored()
  {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset (&ignore.sa_mask);
    m_restore = sigaction (SIGXFSZ, &ignore, &m_previous) == 0;
  }
  ~FileSizeSignalIgnored()
  {
    if (m_restore)
      sigaction (SIGXFSZ, &m_previous, nullptr);
  }
  FileSizeSignalIgnored (const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator= (const FileSizeSignalIgnored&) = delete;
private:
  struct sigaction m_previous = {};
  bool             m_restore = false;
};

Error
system_error (int err)
{
  return Error (strerror (err));
}

// a descriptor of last_input at its start, or the error of its copy
int
reopen_last_input (Error& error)
{
  if (!last_input.failure.empty())
    {
      error = Error (last_input.failure);
      return -1;
    }

  const int from = last_input.copy_fd >= 0 ? last_input.copy_fd : 0;
  const int fd = fcntl (from, F_DUPFD_CLOEXEC, 0);
  // a new descriptor shares the offset with the old one: set it for this reader
  if (fd < 0 || lseek (fd, last_input.copy_fd >= 0 ? 0 : last_input.start, SEEK_SET) < 0)
    {
      error = Error (string_printf ("System error : %s.", strerror (errno)));
      if (fd >= 0)
        close (fd);
      return -1;
    }
  return fd;
}

} // namespace

int64_t
free_space_for_users (int fd)
{
  struct statvfs st;
  // a file system without blocks (some virtual ones) states no size at all
  if (fstatvfs (fd, &st) != 0 || st.f_blocks == 0 || st.f_frsize == 0)
    return -1;
  const uint64_t max_blocks = uint64_t (std::numeric_limits<int64_t>::max()) / st.f_frsize;
  return uint64_t (st.f_bavail) > max_blocks ? std::numeric_limits<int64_t>::max()
                                              : int64_t (st.f_bavail * st.f_frsize);
}

Error
copy_to_temp_file (int from, int to, int64_t (*free_space) (int fd))
{
  FileSizeSignalIgnored file_size_signal_ignored;

  std::vector<char> buffer (1 << 20);
  for (;;)
    {
      const ssize_t len = read (from, buffer.data(), buffer.size());
      if (len == 0)
        return Error (Error::Code::NONE);
      if (len < 0)
        {
          if (errno == EINTR)
            continue;
          return system_error (errno);
        }
      // the copy stops short of the reserve, which others on the machine may need
      const int64_t free_bytes = free_space (to);
      if (free_bytes >= 0 && free_bytes - len < pipe_copy_reserve)
        return Error (string_printf ("it would leave less than %d MiB free", int (pipe_copy_reserve >> 20)));

      for (ssize_t pos = 0; pos < len;)
        {
          const ssize_t written = write (to, buffer.data() + pos, len - pos);
          if (written < 0)
            {
              if (errno == EINTR)
                continue;
              return system_error (errno);
            }
          pos += written;
        }
    }
}

int
open_seekable_input (const std::string& filename, Error& error)
{
  error = Error (Error::Code::NONE);

  const bool  is_stdin = filename == "-";
  struct stat st;
  if ((is_stdin ? fstat (0, &st) : stat (filename.c_str(), &st)) != 0)
    return -1;   // opened as usual, which reports the problem

  const bool is_pipe = S_ISFIFO (st.st_mode) || (is_stdin && S_ISSOCK (st.st_mode));
  if (!is_pipe && !(is_stdin && S_ISREG (st.st_mode)))
    return -1;

  std::lock_guard<std::mutex> lock (input_mutex);
  if (last_input.filename == filename && last_input.dev == st.st_dev && last_input.ino == st.st_ino)
    return reopen_last_input (error);

  SeekableInput input;
  input.filename = filename;
  input.dev = st.st_dev;
  input.ino = st.st_ino;
  if (is_pipe)
    {
      const int from = is_stdin ? 0 : open (filename.c_str(), O_RDONLY | O_CLOEXEC);
      if (from < 0)
        {
          error = Error (string_printf ("System error : %s.", strerror (errno)));
          return -1;
        }
      const std::string dir = temp_directory();
      input.copy_fd = open_unnamed_temp_file (dir);
      Error copy_error = input.copy_fd >= 0 ? copy_to_temp_file (from, input.copy_fd) : system_error (errno);
      if (!is_stdin)
        close (from);
      if (copy_error)
        {
          // kept for later readers of this pipe: what was read of it is gone
          if (input.copy_fd >= 0)
            close (input.copy_fd);
          input.copy_fd = -1;
          input.failure = string_printf ("cannot copy the input to a temporary file in %s: %s (TMPDIR may name "
                                         "another directory; add --input-format wav-pipe streams WAV without a copy)",
                                         dir.c_str(), copy_error.message());
        }
    }
  else
    {
      input.start = lseek (0, 0, SEEK_CUR);
      if (input.start < 0)
        return -1;
    }

  if (last_input.copy_fd >= 0)
    close (last_input.copy_fd);
  last_input = input;
  return reopen_last_input (error);
}
