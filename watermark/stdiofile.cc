#include "stdiofile.hh"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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
}

void
hold_standard_descriptors()
{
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
