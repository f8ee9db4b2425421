// Log output, printf-style formatting, hex/bit conversions and the Error
// value (error.hh).
#pragma once

#include <algorithm>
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

/* Throws std::bad_alloc where there is no memory to format into: the format
 * itself must never stand in for the text. */
std::string string_printf (const char *format, ...) __attribute__ ((format (printf, 1, 2)));

// Writes all of data to fd, without allocating; 0 or an errno value.
int write_all (int fd, const char *data, size_t size);
inline int
write_all (int fd, const std::string& text)
{
  return write_all (fd, text.data(), text.size());
}

/* "quiltone: out of memory" on standard error, written without allocating:
 * while memory stays exhausted, a report that needed some would fail too. */
void report_out_of_memory();

std::vector<int>           bit_str_to_vec (const std::string& hex);
std::string                bit_vec_to_str (const std::vector<int>& bits);
std::vector<unsigned char> hex_str_to_vec (const std::string& hex);
std::string                vec_to_hex_str (const std::vector<unsigned char>& bytes);

/* Whether everything printed on standard output got there; else one error
 * line says why, so that lost results never pass for success. */
bool standard_output_written();

double get_time();
void   print_memory_usage (const std::string& label);

template<class T> inline const T&
bound (const T& min_value, const T& value, const T& max_value)
{
  return std::min (std::max (value, min_value), max_value);
}
