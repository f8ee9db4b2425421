// A stdio stream owned by the object: a named file, or for "-" one of the
// standard streams, which stay open.
#pragma once

#include <cstdio>
#include <string>

#include "utils.hh"

class StdioFile
{
public:
  StdioFile() = default;
  ~StdioFile();
  StdioFile (const StdioFile&) = delete;
  StdioFile& operator= (const StdioFile&) = delete;

  // filename "-" is std_stream (stdin or stdout); mode is fopen's
  Error open (const std::string& filename, const char *mode, FILE *std_stream);
  // a stream on fd, which it owns from here on (also when this fails)
  Error open (int fd, const char *mode);
  // the fclose result; 0 for a standard stream or when nothing was open
  int   close();

  FILE *get() const { return m_file; }
private:
  FILE *m_file = nullptr;
  bool  m_close_file = false;
};
