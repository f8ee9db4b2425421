/*
 * Holds shared helpers: formatting and logging to standard error, raw writes, hex conversion, and
 * reports on time, memory and output. The log functions meet in logv, which drops messages below
 * one shared level and formats the rest through string_vprintf. The hex readers share
 * from_hex_nibble and answer bad input with an empty vector rather than an exception.
 */
#include "utils.hh"
#include "stdiofile.hh"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

static Log log_level = Log::INFO;

void
set_log_level (Log level)
{
  log_level = level;
}

static std::string
string_vprintf (const char *format, va_list ap)
{
  char *text = nullptr;
  int   len = vasprintf (&text, format, ap);
  if (len < 0 || !text)
    throw std::bad_alloc();

  // The text comes from vasprintf and needs free(); the struct sees to that even when building the
  // std::string throws.
  struct FreeText
  {
    char *text;
    ~FreeText() { free (text); }
  } free_text { text };
  return std::string (text, len);
}

static void
logv (Log level, const char *format, va_list ap)
{
  if (level < log_level)
    return;

  // Formatting uses up a va_list, so the first attempt gets the copy and ap stays fresh for the
  // fallback.
  va_list ap_copy;
  va_copy (ap_copy, ap);
  std::string text;
  try
    {
      text = string_vprintf (format, ap_copy);
    }
  catch (const std::bad_alloc&)
    {
      /* No memory to format into: the unbuffered stream formats the message
       * on the stack instead, so that it still appears, and a report made
       * while a failure (out of memory, say) is handled throws no new one. */
      va_end (ap_copy);
      vfprintf (stderr, format, ap);
      fflush (stderr);
      return;
    }
  va_end (ap_copy);
  // Printed through %s, since the finished text may contain percent signs, from a file name say.
  fprintf (stderr, "%s", text.c_str());
  fflush (stderr);
}

#define LOG_FUNCTION(name, level)  \
  void                             \
  name (const char *format, ...)   \
  {                                \
    va_list ap;                    \
    va_start (ap, format);         \
    logv (level, format, ap);      \
    va_end (ap);                   \
  }

LOG_FUNCTION (error, Log::ERROR)
LOG_FUNCTION (warning, Log::WARNING)
LOG_FUNCTION (info, Log::INFO)
LOG_FUNCTION (debug, Log::DEBUG)

std::string
string_printf (const char *format, ...)
{
  va_list ap;
  va_start (ap, format);
  std::string result = string_vprintf (format, ap);
  va_end (ap);
  return result;
}

// Returns 0 or an errno value. A short write goes on where it stopped: if 4 of 10 bytes went out,
// the next call asks for 6. A write of 0 bytes sets no errno, so it ends as EIO instead of
// looping.
int
write_all (int fd, const char *data, size_t size)
{
  for (size_t pos = 0; pos < size;)
    {
      const ssize_t n = write (fd, data + pos, size - pos);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return n < 0 ? errno : EIO;
      pos += n;
    }
  return 0;
}

void
report_out_of_memory()
{
  // Fixed text and a plain write, as formatting could need memory; sizeof counts the closing zero
  // byte, hence the - 1.
  static const char message[] = "quiltone: out of memory\n";
  write_all (STDERR_FILENO, message, sizeof message - 1);
}

// value of a hex digit, or 16 for anything else
static unsigned char
from_hex_nibble (char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 16;
}

// Highest bit first: "a" gives 1, 0, 1, 0. An odd number of digits is accepted, unlike in
// hex_str_to_vec, and one bad character empties the whole result.
std::vector<int>
bit_str_to_vec (const std::string& hex)
{
  std::vector<int> bits;
  for (char c : hex)
    {
      unsigned char v = from_hex_nibble (c);
      if (v == 16)
        return {};

      for (int shift = 3; shift >= 0; shift--)
        bits.push_back ((v >> shift) & 1);
    }
  return bits;
}

std::string
bit_vec_to_str (const std::vector<int>& bits)
{
  static const char digits[] = "0123456789abcdef";

  std::string hex;
  // Up to three leftover bits are dropped: 10 bits give 2 digits. Testing i + 3 < size avoids size
  // - 3, which would wrap for short vectors.
  for (size_t i = 0; i + 3 < bits.size(); i += 4)
    {
      int v = 0;
      for (size_t j = 0; j < 4; j++)
        if (bits[i + j])
          v |= 8 >> j;
      hex += digits[v];
    }
  return hex;
}

std::vector<unsigned char>
hex_str_to_vec (const std::string& hex)
{
  if (hex.size() % 2)
    return {};

  std::vector<unsigned char> bytes;
  for (size_t i = 0; i < hex.size(); i += 2)
    {
      unsigned char hi = from_hex_nibble (hex[i]);
      unsigned char lo = from_hex_nibble (hex[i + 1]);
      if (hi == 16 || lo == 16)
        return {};
      bytes.push_back (hi * 16 + lo);
    }
  return bytes;
}

std::string
vec_to_hex_str (const std::vector<unsigned char>& bytes)
{
  std::string hex;
  for (unsigned char b : bytes)
    hex += string_printf ("%02x", b);
  return hex;
}

double
get_time()
{
  timeval tv;
  gettimeofday (&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1000000.0;
}

void
print_memory_usage (const std::string& label)
{
  printf ("=== memory usage (%s): ===\n", label.c_str());

  rusage usage;
  if (getrusage (RUSAGE_SELF, &usage) != 0)
    perror ("getrusage failed");
  else
    printf (" - Peak RSS: %.2f MB\n", usage.ru_maxrss / 1024.0);

  StdioFile statm;
  if (Error err = statm.open ("/proc/self/statm", "r"))
    {
      fprintf (stderr, "Failed to open /proc/self/statm: %s\n", err.message());
      return;
    }
  long total = 0, resident = 0;
  if (fscanf (statm.get(), "%ld %ld", &total, &resident) == 2)
    {
      // statm counts in pages: 2560 pages of 4096 bytes are 10 MB.
      double page_size = sysconf (_SC_PAGESIZE);
      printf (" - Current RSS: %.2f MB\n", resident * page_size / 1048576);
      printf (" - Virtual Memory: %.2f MB\n", total * page_size / 1048576);
    }
  else
    {
      perror ("Failed to read memory usage");
    }
}

bool
standard_output_written()
{
  // The flush brings out errors of text still buffered; ferror also catches an earlier write that
  // failed.
  if (fflush (stdout) == 0 && !ferror (stdout))
    return true;
  error ("quiltone: error writing results to standard output: %s\n", strerror (errno));
  return false;
}
