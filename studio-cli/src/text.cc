#include "text.hh"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>


namespace {

// The length of the sequence that a lead byte starts and the range its second
// byte must fall in, which keeps out overlong forms, surrogates and values
// above U+10FFFF; 0 for a byte that starts no sequence of two or more bytes.
size_t
sequence_length (unsigned char b0, uint32_t& lo, uint32_t& hi)
{
  lo = 0x80;
  hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF)
    {
      if (b0 == 0xE0)
        lo = 0xA0;
      else if (b0 == 0xED)
        hi = 0x9F;
      return 3;
    }
  if (b0 >= 0xF0 && b0 <= 0xF4)
    {
      if (b0 == 0xF0)
        lo = 0x90;
      else if (b0 == 0xF4)
        hi = 0x8F;
      return 4;
    }
  return 0;
}

// Length of the valid UTF-8 sequence starting at pos (0 if there is none) and
// its code point.
size_t
decode_utf8 (std::string_view s, size_t pos, uint32_t& cp)
{
  auto byte = [&] (size_t i) { return static_cast<unsigned char> (s[i]); };
  unsigned char b0 = byte (pos);
  if (b0 < 0x80)
    {
      cp = b0;
      return 1;
    }
  uint32_t lo, hi;
  size_t   len = sequence_length (b0, lo, hi);
  if (len == 0 || pos + len > s.size())
    return 0;
  if (byte (pos + 1) < lo || byte (pos + 1) > hi)
    return 0;
  for (size_t i = 2; i < len; i++)
    if ((byte (pos + i) & 0xC0) != 0x80)
      return 0;

  cp = b0 & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; i++)
    cp = (cp << 6) | (byte (pos + i) & 0x3F);
  return len;
}

// Bytes of the longest prefix of a valid sequence at pos (at least 1): an
// invalid sequence is replaced as one unit.
size_t
invalid_prefix_length (std::string_view s, size_t pos)
{
  uint32_t lo, hi;
  size_t   len = sequence_length (static_cast<unsigned char> (s[pos]), lo, hi);
  if (len == 0)
    return 1;

  size_t n = 1;
  while (n < len && pos + n < s.size())
    {
      unsigned char b = s[pos + n];
      uint32_t first_lo = n == 1 ? lo : 0x80;
      uint32_t first_hi = n == 1 ? hi : 0xBF;
      if (b < first_lo || b > first_hi)
        break;
      n++;
    }
  return n;
}

int
char_width (uint32_t cp)
{
  UChar32 c = static_cast<UChar32> (cp);
  int8_t  type = u_charType (c);
  if (type == U_CONTROL_CHAR)
    return 0;
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK)
    return 0;
  if (type == U_FORMAT_CHAR && cp != 0xAD)  // the soft hyphen is visible
    return 0;
  if ((cp >= 0x1160 && cp <= 0x11FF) || cp == 0x200B)  // Hangul medial vowels and finals, zero width space
    return 0;
  int eaw = u_getIntPropertyValue (c, UCHAR_EAST_ASIAN_WIDTH);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH)
    return 2;
  return 1;
}

}  // namespace

bool
is_valid_utf8 (std::string_view bytes)
{
  uint32_t cp;
  for (size_t pos = 0; pos < bytes.size();)
    {
      // replies and files are mostly ASCII: skip it eight bytes at a time
      while (pos + 8 <= bytes.size())
        {
          uint64_t word;
          memcpy (&word, bytes.data() + pos, 8);
          if (word & 0x8080808080808080u)
            break;
          pos += 8;
        }
      if (pos == bytes.size())
        break;
      size_t len = decode_utf8 (bytes, pos, cp);
      if (!len)
        return false;
      pos += len;
    }
  return true;
}

std::string
utf8_lossy (std::string_view bytes)
{
  std::string out;
  out.reserve (bytes.size());
  uint32_t cp;
  for (size_t pos = 0; pos < bytes.size();)
    {
      size_t len = decode_utf8 (bytes, pos, cp);
      if (len)
        {
          out.append (bytes.substr (pos, len));
          pos += len;
        }
      else
        {
          out += "\xEF\xBF\xBD";
          pos += invalid_prefix_length (bytes, pos);
        }
    }
  return out;
}

size_t
char_count (std::string_view text)
{
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80)
      n++;
  return n;
}

std::string
truncate_chars (std::string_view text, size_t max_chars)
{
  size_t chars = 0;
  for (size_t pos = 0; pos < text.size(); pos++)
    {
      if ((static_cast<unsigned char> (text[pos]) & 0xC0) != 0x80)
        {
          if (chars == max_chars)
            return std::string (text.substr (0, pos));
          chars++;
        }
    }
  return std::string (text);
}

size_t
display_width (std::string_view text)
{
  size_t   width = 0;
  uint32_t cp;
  for (size_t pos = 0; pos < text.size();)
    {
      // a colour sequence: ESC [ digits and semicolons m
      if (text[pos] == '\x1b' && pos + 1 < text.size() && text[pos + 1] == '[')
        {
          size_t end = pos + 2;
          while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';'))
            end++;
          if (end < text.size() && text[end] == 'm')
            {
              pos = end + 1;
              continue;
            }
        }
      size_t len = decode_utf8 (text, pos, cp);
      if (!len)
        {
          width += 1;  // an invalid byte shows as one replacement character
          pos += invalid_prefix_length (text, pos);
          continue;
        }
      width += char_width (cp);
      pos += len;
    }
  return width;
}

std::string
to_lower (std::string_view text)
{
  std::string valid = utf8_lossy (text);
  UErrorCode  status = U_ZERO_ERROR;
  int32_t     len16 = 0;
  u_strFromUTF8 (nullptr, 0, &len16, valid.data(), int32_t (valid.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE (status))
    return valid;
  std::vector<UChar> src (len16 + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8 (src.data(), len16 + 1, nullptr, valid.data(), int32_t (valid.size()), &status);
  if (U_FAILURE (status))
    return valid;

  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower (nullptr, 0, src.data(), len16, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE (status))
    return valid;
  std::vector<UChar> lower (lower_len + 1);
  status = U_ZERO_ERROR;
  u_strToLower (lower.data(), lower_len + 1, src.data(), len16, "", &status);
  if (U_FAILURE (status))
    return valid;

  status = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8 (nullptr, 0, &len8, lower.data(), lower_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE (status))
    return valid;
  std::string out (len8 + 1, '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8 (out.data(), len8 + 1, nullptr, lower.data(), lower_len, &status);
  if (U_FAILURE (status))
    return valid;
  out.resize (len8);
  return out;
}

std::string_view
trim_white_space (std::string_view text)
{
  const uint8_t *s = reinterpret_cast<const uint8_t *> (text.data());
  int32_t length = int32_t (text.size());

  int32_t start = 0;
  while (start < length)
    {
      int32_t next = start;
      UChar32 c;
      U8_NEXT (s, next, length, c);
      if (c < 0 || !u_isUWhiteSpace (c))
        break;
      start = next;
    }
  int32_t end = length;
  while (end > start)
    {
      int32_t previous = end;
      UChar32 c;
      U8_PREV (s, start, previous, c);
      if (c < 0 || !u_isUWhiteSpace (c))
        break;
      end = previous;
    }
  return text.substr (start, end - start);
}

std::string
format_fixed (double value, int decimals)
{
  if (std::isnan (value))
    return "NaN";
  if (std::isinf (value))
    return value < 0 ? "-inf" : "inf";
  // printf rounds the exact binary value, ties to even, in the default rounding mode
  decimals = decimals < 0 ? 0 : decimals > 60 ? 60 : decimals;
  char buffer[400];  // the longest double in fixed notation has 309 integer digits
  int  n = snprintf (buffer, sizeof buffer, "%.*f", decimals, value);
  return std::string (buffer, n > 0 ? size_t (n) : 0);
}

std::string
plain_number (double value)
{
  // room for every double: the longest in fixed notation (-5e-324) takes 327
  // characters, so the conversion never runs short
  char buffer[400];
  auto [end, ec] = std::to_chars (buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string (buffer, ec == std::errc() ? end : buffer);
}

std::string
os_error_text (int errnum)
{
  char buffer[256];
  const char *text = strerror_r (errnum, buffer, sizeof buffer);
  return std::string (text) + " (os error " + std::to_string (errnum) + ")";
}

void
advise_large_pages ([[maybe_unused]] const void *data, [[maybe_unused]] size_t size)
{
#ifdef MADV_HUGEPAGE
  if (size < (size_t (4) << 20))
    return;
  const uintptr_t page = uintptr_t (sysconf (_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t> (data) + page - 1) / page * page;
  const uintptr_t last = (reinterpret_cast<uintptr_t> (data) + size) / page * page;
  if (last > first)
    madvise (reinterpret_cast<void *> (first), last - first, MADV_HUGEPAGE);
#endif
}
