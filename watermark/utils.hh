// Log output, printf-style formatting, hex/bit conversions, temporary files
// and the Error value (error.hh).
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <string>
#include <vector>

#include "error.hh"

enum class Log { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3 };

void set_log_level (Log level);

void error   (const char *format, ...) __attribute__ ((format (printf, 1, 2)));
void warning (const char *format, ...) __attribute__ ((format (printf, 1, 2)));
void info    (const char *format, ...) __attribute__ ((format (printf, 1, 2)));
void debug   (const char *format, ...) __attribute__ ((format (printf, 1, 2)));

std::string string_printf (const char *format, ...) __attribute__ ((format (printf, 1, 2)));

std::vector<int>           bit_str_to_vec (const std::string& hex);
std::string                bit_vec_to_str (const std::vector<int>& bits);
std::vector<unsigned char> hex_str_to_vec (const std::string& hex);
std::string                vec_to_hex_str (const std::vector<unsigned char>& bytes);

/* Whether everything printed on standard output got there; else one error
 * line says why, so that lost results never pass for success. */
bool standard_output_written();

// $TMPDIR when set and not empty, else /tmp
std::string temp_directory();
/* A new empty file in dir, open for reading and writing, that has no name:
 * nothing is left behind however the process ends. -1 with errno set when
 * it cannot be made. */
int         open_unnamed_temp_file (const std::string& dir);

/* Blocks every signal of the calling thread but those a fault raises (which
 * cannot wait) while it lives; what came meanwhile is delivered after. A
 * thread started meanwhile keeps them blocked, so that others take them. */
class SignalsHeld
{
public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld (const SignalsHeld&) = delete;
  SignalsHeld& operator= (const SignalsHeld&) = delete;
private:
  sigset_t m_previous;
};

double get_time();
void   print_memory_usage (const std::string& label);

template<class T> inline const T&
bound (const T& min_value, const T& value, const T& max_value)
{
  return std::min (std::max (value, min_value), max_value);
}
