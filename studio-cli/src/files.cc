/*
 * Reads a whole file into memory through plain system calls, and tests whether a path exists. A
 * failed read comes back as text, which read_file_error turns into the CliError that a command can
 * return. Each return after a successful open closes the descriptor first.
 */
#include "files.hh"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.hh"

Expected<std::string, ErrorText>
read_file (const std::string& path)
{
  int fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return ErrorText { os_error_text (errno) };

  std::string text;
  struct stat st;
  // Only a regular file has a size to trust as a hint: an oversized one fails before any reading.
  // The loop checks again, since the file may grow meanwhile.
  if (fstat (fd, &st) == 0 && S_ISREG (st.st_mode))
    {
      if (uint64_t (st.st_size) > MAX_FILE_SIZE)
        {
          close (fd);
          return ErrorText { std::string (FILE_TOO_LARGE) };
        }
      text.reserve (size_t (st.st_size));
    }
  char buffer[65536];
  for (;;)
    {
      ssize_t n = read (fd, buffer, sizeof buffer);
      if (n < 0)
        {
          if (errno == EINTR)
            continue;
          // close may change errno, so the cause is saved first.
          int err = errno;
          close (fd);
          return ErrorText { os_error_text (err) };
        }
      if (n == 0)
        break;
      if (text.size() + size_t (n) > MAX_FILE_SIZE)
        {
          close (fd);
          return ErrorText { std::string (FILE_TOO_LARGE) };
        }
      if (text.capacity() - text.size() < size_t (n))
        {
          // a pipe or a device: no size to reserve, so grow in large steps,
          // each in memory that has large pages before the text moves in
          std::string larger;
          // At least 1 MiB or twice the old capacity holds another full buffer; where the limit
          // caps it, the check above has shown that the text fits.
          larger.reserve (std::min (std::max (text.capacity() * 2, size_t (1) << 20), MAX_FILE_SIZE));
          advise_large_pages (larger.data(), larger.capacity());
          larger.append (text);
          text.swap (larger);
        }
      text.append (buffer, n);
    }
  close (fd);
  if (!is_valid_utf8 (text))
    return ErrorText { "stream did not contain valid UTF-8" };
  return text;
}

Expected<std::string, CliError>
read_file_error (Expected<std::string, ErrorText> outcome)
{
  if (!outcome)
    return CliError::invalid_args ("Failed to read file: " + outcome.error().message);
  return std::move (*outcome);
}

bool
path_exists (const std::string& path)
{
  struct stat st;
  return stat (path.c_str(), &st) == 0;
}
