#include "stdiofile.hh"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <vector>

StdioFile::~StdioFile()
{
  close();
}

Error
StdioFile::open (const std::string& filename, const char *mode)
{
  close();
  m_file = fopen (filename.c_str(), mode);
  if (!m_file)
    return Error (strerror (errno));
  m_close_file = true;
  return Error::Code::NONE;
}

Error
StdioFile::open (const std::string& filename, const char *mode, FILE *std_stream)
{
  if (filename != "-")
    return open (filename, mode);

  close();
  m_file = std_stream;
  m_close_file = false;
  return Error::Code::NONE;
}

Error
StdioFile::open (int fd, const char *mode)
{
  close();
  if (fd < 0)
    return Error (strerror (errno));
  m_file = fdopen (fd, mode);
  if (!m_file)
    {
      const int err = errno;
      ::close (fd);
      return Error (strerror (err));
    }
  m_close_file = true;
  return Error::Code::NONE;
}

Error
StdioFile::open_shared (int fd, const char *mode)
{
  if (fd == STDOUT_FILENO)
    return open ("-", mode, stdout);
  return open (fcntl (fd, F_DUPFD_CLOEXEC, 3), mode);
}

int
StdioFile::close()
{
  int result = 0;
  if (m_file && m_close_file)
    result = fclose (m_file);
  m_file = nullptr;
  m_close_file = false;
  return result;
}

namespace {

bool held_descriptors[3];

// the descriptors open at the start, sorted; unknown until noted
bool             caller_descriptors_noted = false;
std::vector<int> caller_descriptors;

/* The descriptors open now, sorted, through /proc; false where that cannot
 * tell them all. */
bool
open_descriptors (std::vector<int>& fds)
{
  fds.clear();
  DIR *dir = opendir ("/proc/self/fd");
  if (!dir)
    return false;
  bool listed = true;
  try
    {
      while (const dirent *entry = readdir (dir))
        {
          char      *end = nullptr;
          const long fd = strtol (entry->d_name, &end, 10);
          if (end != entry->d_name && *end == 0 && fd >= 0 && fd <= INT_MAX && fd != dirfd (dir))
            fds.push_back (fd);
        }
    }
  catch (const std::bad_alloc&)
    {
      listed = false;   // no room for the list: as where there is none
    }
  closedir (dir);
  std::sort (fds.begin(), fds.end());
  return listed;
}

} // namespace

void
hold_standard_descriptors()
{
  // names of descriptors lead nowhere where this cannot tell them either
  caller_descriptors_noted = open_descriptors (caller_descriptors);
  for (int fd = 0; fd <= 2; fd++)
    {
      if (fcntl (fd, F_GETFD) >= 0 || errno != EBADF)
        continue;
      held_descriptors[fd] = true;

      // the lowest free descriptor is fd itself
      int held = open ("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
      if (held < 0)
        {
          // without the device, the wrong end of a pipe fails the same way
          int ends[2];
          if (pipe (ends) != 0)
            continue;
          held = fd == 0 ? ends[1] : ends[0];
          ::close (fd == 0 ? ends[0] : ends[1]);
        }
      if (held != fd)
        {
          dup2 (held, fd);
          ::close (held);
        }
    }
}

bool
standard_descriptor_held (int fd)
{
  return fd >= 0 && fd <= 2 && held_descriptors[fd];
}

bool
caller_descriptor (int fd)
{
  if (!caller_descriptors_noted)
    return fd >= 0 && fcntl (fd, F_GETFD) >= 0;
  return std::binary_search (caller_descriptors.begin(), caller_descriptors.end(), fd);
}
