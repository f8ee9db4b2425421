#include "stdiofile.hh"

#include <cerrno>
#include <cstring>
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
