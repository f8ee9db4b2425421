// Text helpers: display width, cutting on character boundaries, UTF-8 repair,
// lower case and white space, fixed decimals and plain numbers.
#include <cmath>
#include <gtest/gtest.h>

#include "text.hh"

TEST (Text, DisplayWidth)
{
  struct Case { const char *text; size_t width; };
  const Case cases[] = {
    { "", 0 },
    { "Morning", 7 },
    { "日本語", 6 },              // wide
    { "ｆｕｌｌ", 8 },            // fullwidth
    { "\xF0\x9F\x98\x80", 2 },    // emoji
    { "e\xCC\x81", 1 },           // e and a combining acute accent
    { "\xC3\xA9", 1 },            // precomposed é
    { "a\xE2\x80\x8B" "b", 2 },   // zero width space
    { "\x1b[1;32mREADY\x1b[0m", 5 },
    { "\x1b[2mnull\x1b[0m x", 6 },
    { "\xE2\x94\x80", 1 },        // box drawing: narrow
  };
  for (const auto& c : cases)
    EXPECT_EQ (display_width (c.text), c.width) << c.text;
}

TEST (Text, TruncateChars)
{
  std::string accented;
  for (int i = 0; i < 31; i++)
    accented += "\xC3\xA9";
  EXPECT_EQ (truncate_chars (accented, 30), accented.substr (0, 60));
  EXPECT_EQ (truncate_chars (accented.substr (0, 60), 30), accented.substr (0, 60));
  EXPECT_EQ (truncate_chars ("2026-02-15T10:00:00Z", 10), "2026-02-15");
  EXPECT_EQ (truncate_chars ("short", 10), "short");
  EXPECT_EQ (truncate_chars ("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ (char_count ("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

TEST (Text, Utf8CheckAndRepair)
{
  struct Case { std::string bytes; bool valid; std::string lossy; };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
    { "plain", true, "plain" },
    { "\xC3\xA9", true, "\xC3\xA9" },
    { "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF" },
    { "a\xFF" "b", false, "a" + r + "b" },
    { "\xC0\xAF", false, r + r },                // overlong
    { "\xED\xA0\x80", false, r + r + r },        // surrogate
    { "\xF4\x90\x80\x80", false, r + r + r + r }, // above U+10FFFF
    { "\xE2\x82", false, r },                    // cut short: one replacement
    { "\xE2\x82" "x", false, r + "x" },
  };
  for (const auto& c : cases)
    {
      EXPECT_EQ (is_valid_utf8 (c.bytes), c.valid) << c.bytes;
      EXPECT_EQ (utf8_lossy (c.bytes), c.lossy) << c.bytes;
    }
}

TEST (Text, LowerCase)
{
  EXPECT_EQ (to_lower ("hUmAn"), "human");
  EXPECT_EQ (to_lower ("JSON"), "json");
  EXPECT_EQ (to_lower ("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ (to_lower ("\xC4\xB0"), "i\xCC\x87");                     // İ lowers to two characters
}

TEST (Text, FixedDecimalsRoundHalfToEven)
{
  struct Case { double value; int decimals; const char *text; };
  const Case cases[] = {
    { 12.25, 1, "12.2" },
    { 1.75, 1, "1.8" },
    { 1.25, 1, "1.2" },
    { 3, 1, "3.0" },
    { -19, 1, "-19.0" },
    { -16.25, 1, "-16.2" },
    { double (-16.1f), 1, "-16.1" },
    { 0.125, 2, "0.12" },
    { 0.35, 1, "0.3" },  // 0.35 is slightly below one half in binary
    { -23.7, 0, "-24" },
    { -16.5, 0, "-16" },
    { 2.5, 0, "2" },
    { std::nan (""), 1, "NaN" },
    { INFINITY, 1, "inf" },
  };
  for (const auto& c : cases)
    EXPECT_EQ (format_fixed (c.value, c.decimals), c.text) << c.value;
}

TEST (Text, PlainNumberIsShortestWithoutExponent)
{
  struct Case { double value; const char *text; };
  const Case cases[] = {
    { -16.0, "-16" },
    { -14.5, "-14.5" },
    { 0.5, "0.5" },
    { double (-16.1f), "-16.100000381469727" },
    { 1e21, "1000000000000000000000" },
    { 1e-7, "0.0000001" },
    { 0.0, "0" },
  };
  for (const auto& c : cases)
    EXPECT_EQ (plain_number (c.value), c.text) << c.text;
}

TEST (Text, TrimWhiteSpaceTakesUnicodeSpacesOnly)
{
  struct Case { std::string text, trimmed; };
  const Case cases[] = {
    { "  12 ", "12" },
    { "\t\r\n\v\f7\r", "7" },
    { "\xC2\xA0" "7\xE3\x80\x80", "7" },                 // no-break and ideographic space
    { "\xE2\x80\xA8\xC2\x85" "a b\xE2\x80\x89", "a b" },  // line separator, next line, thin space
    { "\xE2\x80\x8B" "7\xE2\x80\x8B", "\xE2\x80\x8B" "7\xE2\x80\x8B" },  // zero width space is no white space
    { "\xEF\xBB\xBF" "7", "\xEF\xBB\xBF" "7" },         // nor is the byte order mark
    { " \xE1\xA0\x8E", "\xE1\xA0\x8E" },                // nor the Mongolian vowel separator any more
    { " \t ", "" },
    { "", "" },
  };
  for (const auto& c : cases)
    EXPECT_EQ (trim_white_space (c.text), c.trimmed) << c.text;
}

TEST (Text, OsErrorText)
{
  EXPECT_EQ (os_error_text (2), "No such file or directory (os error 2)");
  EXPECT_EQ (os_error_text (13), "Permission denied (os error 13)");
}
