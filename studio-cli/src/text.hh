// Text helpers: UTF-8 checks and repair, cutting on character boundaries,
// terminal display width, Unicode lower case and white space, number texts,
// system error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

bool is_valid_utf8 (std::string_view bytes);

// Every invalid sequence replaced by U+FFFD, as one would show a file name.
std::string utf8_lossy (std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
size_t char_count (std::string_view text);

// The first max_chars characters of the text (characters, not bytes).
std::string truncate_chars (std::string_view text, size_t max_chars);

// Columns the text takes on a terminal: wide and fullwidth characters count two,
// combining and other zero-width characters none, colour escape sequences nothing.
size_t display_width (std::string_view text);

// Full Unicode lower-case mapping.
std::string to_lower (std::string_view text);

// The text without the Unicode White_Space characters at either end (valid
// UTF-8 text; trimming stops at an invalid sequence).
std::string_view trim_white_space (std::string_view text);

// value with exactly `decimals` digits after the point, rounded to nearest from
// the exact binary value, an exact tie going to the even digit (1.25 -> "1.2").
std::string format_fixed (double value, int decimals);

// The shortest decimal text that reads back as the same double, never with an
// exponent or a trailing ".0" (-16.0 gives "-16", -14.5 gives "-14.5").
std::string plain_number (double value);

// The system's description of an error number followed by "(os error N)".
std::string os_error_text (int errnum);

// Asks the system to back the bytes with large pages where it can: a few
// hundred page faults for a large buffer instead of many thousands. Only a
// hint; small ranges are left alone.
void advise_large_pages (const void *data, size_t size);
