#include "seekableinput.hh"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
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
};

std::mutex    input_mutex;
SeekableInput last_input;

int
open_temp_file (int& err)
{
  const char *env_dir = getenv ("TMPDIR");
  const std::string dir = env_dir && *env_dir ? env_dir : "/tmp";
#ifdef O_TMPFILE
  // never has a name, so nothing is left behind however the process ends
  const int fd = open (dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0)
    return fd;
#endif
  std::string name = dir + "/quiltone-input-XXXXXX";
  const int   named_fd = mkostemp (name.data(), O_CLOEXEC);
  if (named_fd < 0)
    {
      err = errno;
      return -1;
    }
  unlink (name.c_str());
  return named_fd;
}

// all of from into to; 0 or an errno value
int
copy_all (int from, int to)
{
  std::vector<char> buffer (1 << 20);
  for (;;)
    {
      const ssize_t len = read (from, buffer.data(), buffer.size());
      if (len == 0)
        return 0;
      if (len < 0)
        {
          if (errno == EINTR)
            continue;
          return errno;
        }
      for (ssize_t pos = 0; pos < len;)
        {
          const ssize_t written = write (to, buffer.data() + pos, len - pos);
          if (written < 0)
            {
              if (errno == EINTR)
                continue;
              return errno;
            }
          pos += written;
        }
    }
}

// a descriptor of last_input at its start
int
reopen_last_input (Error& error)
{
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
      int err = 0;
      input.copy_fd = open_temp_file (err);
      if (input.copy_fd >= 0)
        err = copy_all (from, input.copy_fd);
      if (!is_stdin)
        close (from);
      if (err)
        {
          if (input.copy_fd >= 0)
            close (input.copy_fd);
          error = Error (string_printf ("cannot copy the input to a temporary file: %s", strerror (err)));
          return -1;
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
