// A stdio stream owned by the object: a named file, a descriptor, or for "-"
// one of the standard streams, which stay open.
#pragma once

#include <cstdio>
#include <string>

#include "error.hh"

class StdioFile
{
public:
  StdioFile() = default;
  ~StdioFile();
  StdioFile (const StdioFile&) = delete;
  StdioFile& operator= (const StdioFile&) = delete;

  // the file of that name; mode is fopen's
  Error open (const std::string& filename, const char *mode);
  // the same, but filename "-" is std_stream (stdin or stdout)
  Error open (const std::string& filename, const char *mode, FILE *std_stream);
  // a stream on fd, which it owns from here on (also when this fails)
  Error open (int fd, const char *mode);
  /* a stream on fd, one of the program's own descriptors, which stays open:
   * standard output's own stream for 1 (so that what was printed there
   * comes first), else a stream on a copy of fd */
  Error open_shared (int fd, const char *mode);
  // the fclose result (buffered writes may fail only here); 0 for a standard
  // stream or when nothing was open
  int   close();

  FILE *get() const                { return m_file; }
  explicit operator bool() const   { return m_file != nullptr; }
private:
  FILE *m_file = nullptr;
  bool  m_close_file = false;
};

/* Notes the descriptors the caller passed, then puts a descriptor on each
 * of 0, 1 and 2 that is closed, so that no file the program opens becomes
 * standard input, output or error. It is the null device opened the other
 * way round: reads from standard input and writes to standard output or
 * error still fail as on a closed one. */
void hold_standard_descriptors();
// whether fd (0, 1 or 2) was closed when hold_standard_descriptors() ran
bool standard_descriptor_held (int fd);
/* whether fd was open when hold_standard_descriptors() ran, so the caller's
 * (any open one, where that could not be told or before it ran) */
bool caller_descriptor (int fd);
