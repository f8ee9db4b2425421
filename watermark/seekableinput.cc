#include "seekableinput.hh"
#include "params.hh"
#include "stdiofile.hh"
#include "tempfiles.hh"

#include <algorithm>
#include <cerrno>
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

// up to the first four bytes of a pipe, as far as its first read brings them
std::string
read_start (int fd)
{
  char    bytes[4];
  ssize_t len;
  while ((len = read (fd, bytes, sizeof bytes)) < 0 && errno == EINTR)
    ;
  return std::string (bytes, std::max<ssize_t> (len, 0));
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
copy_to_temp_file (int from, int to, int64_t (*free_space) (int fd), std::string *start)
{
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
      if (start && start->size() < 4)
        start->append (buffer.data(), std::min<size_t> (len, 4 - start->size()));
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
  // standard input that was closed reads as closed, not as an odd file
  if (is_stdin && standard_descriptor_held (0))
    {
      error = Error (string_printf ("System error : %s.", strerror (EBADF)));
      return -1;
    }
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
      std::string       start;   // the first bytes, which tell whether the input is WAV
      input.copy_fd = open_unnamed_temp_file (dir);
      Error copy_error = input.copy_fd >= 0 ? copy_to_temp_file (from, input.copy_fd, free_space_for_users, &start)
                                            : system_error (errno);
      if (copy_error)
        {
          if (input.copy_fd < 0 && Params::wav_pipe_input)
            start = read_start (from);
          // kept for later readers of this pipe: what was read of it is gone
          if (input.copy_fd >= 0)
            close (input.copy_fd);
          input.copy_fd = -1;
          // streaming helps only where the command can stream, and only WAV
          const bool wav = start == "RIFF" || start == "RF64";
          input.failure = string_printf ("cannot copy the input to a temporary file in %s: %s (TMPDIR may name "
                                         "another directory%s)", dir.c_str(), copy_error.message(),
                                         Params::wav_pipe_input && wav
                                           ? "; add --input-format wav-pipe streams WAV without a copy" : "");
        }
      if (!is_stdin)
        close (from);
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
