// The JSON writer's number forms and layout, large values written in pieces,
// the reader's positioned messages and nesting limit, and the lenient member
// readers.
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>

#include "json.hh"
#include "json_reader.hh"
#include "json_writer.hh"

using json::Value;

namespace {

// Returns the reader's message, or a marker when the text was accepted, so a document that wrongly
// parses shows up as a plain mismatch in the comparison.
std::string
parse_error (std::string_view text)
{
  auto value = json::parse (text);
  return value ? "(parsed)" : value.error();
}

// Sends text through the reader and then the compact writer. A parse failure comes back as
// ordinary text with a prefix, so the failing comparison prints the reason instead of aborting the
// test.
std::string
reparsed (std::string_view text)
{
  auto value = json::parse (text);
  if (!value)
    return "error: " + value.error();
  return json::write_compact (*value).value();
}

}  // namespace

// Shows where the writer changes notation: 1e15 and 0.00001 are still spelled out, while 1e16 and
// 1e-6 take an exponent. A whole double keeps its ".0" so that it reads back as a double and not
// as an integer. NaN and infinity have no JSON form and become null.
TEST (JsonWriter, NumberForms)
{
  struct Case { double value; const char *text; };
  // The widened float prints as 1.100000023841858 because the shortest text is sought for the
  // double, which carries the rounding error of the single-precision 1.1.
  const Case cases[] = {
    { 1.5, "1.5" },
    { 100.0, "100.0" },
    { 1e21, "1e21" },
    { 1e16, "1e16" },
    { 1e15, "1000000000000000.0" },
    { 123456789.125, "123456789.125" },
    { 0.1, "0.1" },
    { 0.00001, "0.00001" },
    { 1e-6, "1e-6" },
    { 1.5e-7, "1.5e-7" },
    { -2.5e300, "-2.5e300" },
    { 0.0, "0.0" },
    { -0.0, "-0.0" },
    { 5e-324, "5e-324" },
    { 1.7976931348623157e308, "1.7976931348623157e308" },
    { double (1.1f), "1.100000023841858" },
    { std::nan (""), "null" },
    { std::numeric_limits<double>::infinity(), "null" },
  };
  for (const auto& c : cases)
    EXPECT_EQ (json::double_text (c.value), c.text) << c.text;

  // The extreme 64-bit integers must be printed digit for digit. A detour through double would
  // round 18446744073709551615 up to 18446744073709551616.
  EXPECT_EQ (json::number_text (Value (uint64_t (18446744073709551615u))), "18446744073709551615");
  // Written as a subtraction because the minus sign is not part of a C++ literal, and
  // 9223372036854775808 alone does not fit the signed type.
  EXPECT_EQ (json::number_text (Value (int64_t (-9223372036854775807 - 1))), "-9223372036854775808");
}

// The spelling decides the stored kind: digits alone stay an integer, while a fraction or an
// exponent makes a double. "-0" becomes a double because an integer has no negative zero. An
// integer one step outside the 64-bit ranges also falls back to a double, so 18446744073709551616
// comes out as 1.8446744073709552e19.
TEST (JsonWriter, NumbersKeepHowTheyWereRead)
{
  struct Case { const char *in; const char *out; };
  const Case cases[] = {
    { "100", "100" },
    { "1e2", "100.0" },
    { "100.0", "100.0" },
    { "-0", "-0.0" },
    { "-9223372036854775808", "-9223372036854775808" },
    { "-9223372036854775809", "-9.223372036854776e18" },
    { "18446744073709551615", "18446744073709551615" },
    { "18446744073709551616", "1.8446744073709552e19" },
    { "1E+2", "100.0" },
    { "0.5e-3", "0.0005" },
  };
  for (const auto& c : cases)
    EXPECT_EQ (reparsed (c.in), c.out) << c.in;
}

TEST (JsonWriter, CompactSortsKeysAndEscapes)
{
  auto value = json::parse (R"({"name":"Pod \"A\"\\\n\t\u0001é\u007f","description":"Weekly","nested":{"b":[],"a":{}}})");
  ASSERT_TRUE (value);
  EXPECT_EQ (json::write_compact (*value).value(),
             "{\"description\":\"Weekly\",\"name\":\"Pod \\\"A\\\"\\\\\\n\\t\\u0001é\x7f\",\"nested\":{\"a\":{},\"b\":[]}}");
}

TEST (JsonWriter, PrettyLayout)
{
  // A braced list of pairs that start with a string becomes an object, and another list becomes an
  // array, which is why "m" needs the extra pair of braces around its single pair.
  Value value = { { "z", 1 }, { "a", { true, nullptr, Value::array(), Value::object() } }, { "m", { { "k", "v" } } } };
  // Two spaces per level, empty containers kept on one line, and no newline after the last brace;
  // a caller that wants one has to add it.
  EXPECT_EQ (json::write_pretty (value).value(),
             "{\n"
             "  \"a\": [\n"
             "    true,\n"
             "    null,\n"
             "    [],\n"
             "    {}\n"
             "  ],\n"
             "  \"m\": {\n"
             "    \"k\": \"v\"\n"
             "  },\n"
             "  \"z\": 1\n"
             "}");
  EXPECT_EQ (json::write_pretty (Value::array()).value(), "[]");
  EXPECT_EQ (json::write_pretty (Value ("x")).value(), "\"x\"");
}

// Covers a value and a key. 0xff can never occur in UTF-8, and 0xc3 announces a continuation byte
// that does not follow.
TEST (JsonWriter, RefusesInvalidUtf8)
{
  EXPECT_FALSE (json::write_compact (Value ("bad \xff byte")));
  Value object = Value::object();
  object["\xc3"] = 1;
  EXPECT_FALSE (json::write_pretty (object));
}

TEST (JsonWriter, LargeValuesRoundTripAndGoOutInPieces)
{
  // large arrays of numbers of each kind, nested ones, strings that hold
  // brackets, commas and escaped quotes, and one string longer than a piece
  std::string numbers, nested, strings;
  for (int i = 0; i < 5000; i++)
    {
      const std::string sep = i ? "," : "";
      // Multiples of 7 are negated and multiples of 5 get a fraction, which mixes the stored
      // number kinds: 35 gives -35.5. The check of element 4998 below relies on it being 7 * 714
      // and no multiple of 5, hence the integer -4998. Element 0 becomes 0.5, since negating the
      // integer 0 leaves no sign.
      numbers += sep + std::to_string (i % 7 == 0 ? -i : i) + (i % 5 == 0 ? ".5" : "");
      nested += sep + "[" + std::to_string (i) + ",[]," + (i % 3 ? "[1,2]" : R"({"k":[3]})") + "]";
      strings += sep + R"("s)" + std::to_string (i) + R"(\"],[{\\")";
    }
  // The members stand in sorted order and the numbers use the writer's own forms, because the
  // compact output is compared with this text byte for byte.
  const std::string text = R"({"edge":[-9223372036854775808,18446744073709551615,-0.0,1e300,0.5],"long":")"
                           + std::string (200000, 'x') + R"(\n","nested":[)" + nested + R"(],"numbers":[)" + numbers
                           + R"(],"strings":[)" + strings + "]}";
  auto value = json::parse (text);
  ASSERT_TRUE (value) << value.error();
  EXPECT_TRUE (json::write_compact (*value).value() == text);  // not shown: far too long
  EXPECT_EQ ((*value)["numbers"].size(), 5000u);
  EXPECT_EQ ((*value)["numbers"][4998], -4998);
  EXPECT_EQ ((*value)["nested"][4999], json::parse ("[4999,[],[1,2]]").value());
  EXPECT_EQ ((*value)["strings"][7], R"(s7"],[{\)");

  std::string pieces;
  size_t      n_pieces = 0;
  auto        sink = [&] (std::string_view piece) {
    pieces += piece;
    n_pieces++;
  };
  // The result is empty on success and holds the failure otherwise, so false is the good outcome
  // here.
  EXPECT_FALSE (json::write_pretty_to (*value, sink));
  EXPECT_TRUE (pieces == json::write_pretty (*value).value());
  // The string of 200000 characters alone exceeds a piece, so a writer that handed over the
  // finished text in one call would fail here.
  EXPECT_GT (n_pieces, 3u);

  // a value that cannot be written hands over nothing at all
  (*value)["strings"].push_back ("bad \xff");
  // The bad string sits at the end of "strings", the last key in sorted order. A writer that met
  // it only on the way would already have handed over nearly everything, so empty pieces show that
  // the whole value is checked first.
  pieces.clear();
  auto failure = json::write_pretty_to (*value, sink);
  ASSERT_TRUE (failure);
  EXPECT_EQ (failure->message, "string is not valid UTF-8");
  EXPECT_EQ (pieces, "");
}

// Lines count from 1, and the column is the number of bytes read on that line, including the
// offending one. At the end of input it is that of the last byte, so empty text gives column 0 and
// "[1" gives column 2.
TEST (JsonReader, PositionedMessages)
{
  struct Case { const char *text; const char *message; };
  const Case cases[] = {
    { "", "EOF while parsing a value at line 1 column 0" },
    { "  ", "EOF while parsing a value at line 1 column 2" },
    { "x", "expected value at line 1 column 1" },
    { "[1,]", "trailing comma at line 1 column 4" },
    { "[1 2]", "expected `,` or `]` at line 1 column 4" },
    { "{\"a\" 1}", "expected `:` at line 1 column 6" },
    { "{\"a\":1,}", "trailing comma at line 1 column 8" },
    { "{1:2}", "key must be a string at line 1 column 2" },
    { "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8" },
    { "[1", "EOF while parsing a list at line 1 column 2" },
    { "{\"a\":1", "EOF while parsing an object at line 1 column 6" },
    { "\"abc", "EOF while parsing a string at line 1 column 4" },
    { "tru", "EOF while parsing a value at line 1 column 3" },
    { "trux", "expected ident at line 1 column 4" },
    { "01", "invalid number at line 1 column 2" },
    { "-x", "invalid number at line 1 column 2" },
    { "1.e5", "invalid number at line 1 column 3" },
    { "1e", "EOF while parsing a value at line 1 column 2" },
    { "1e400", "number out of range at line 1 column 5" },
    { "{} x", "trailing characters at line 1 column 4" },
    { "[\n1,\n]", "trailing comma at line 3 column 1" },
    { "\"\\x\"", "invalid escape at line 1 column 3" },
    { "\"\\u12G4\"", "invalid escape at line 1 column 6" },
    { "\"\\ud800\"", "unexpected end of hex escape at line 1 column 8" },
    { "\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13" },
    { "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7" },
    { "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
    { "\"\xff\"", "invalid unicode code point at line 1 column 3" },
    { "\"\xc3\"", "invalid unicode code point at line 1 column 3" },
  };
  for (const auto& c : cases)
    EXPECT_EQ (parse_error (c.text), c.message) << c.text;
}

TEST (JsonReader, DecodesStringsAndKeepsTheLastRepeatedKey)
{
  auto value = json::parse (" {\"s\":\"\\u00e9\\ud83d\\ude00\\/\\b\",\"k\":1,\"k\":2}\r\n");
  ASSERT_TRUE (value) << value.error();
  EXPECT_EQ ((*value)["s"], "é\xF0\x9F\x98\x80/\b");
  EXPECT_EQ ((*value)["k"], 2);
  EXPECT_EQ (value->size(), 2u);
}

TEST (JsonReader, NestingLimit)
{
  auto nested = [] (int depth, bool objects) {
    std::string text;
    for (int i = 0; i < depth; i++)
      text += objects ? "{\"a\":" : "[";
    text += "1";
    for (int i = 0; i < depth; i++)
      text += objects ? "}" : "]";
    return text;
  };
  EXPECT_TRUE (json::parse (nested (127, false)));
  EXPECT_TRUE (json::parse (nested (127, true)));
  // An array level takes one byte, so the 128th bracket stands at column 128. An object level
  // takes five bytes, so the 128th brace stands at 127 * 5 + 1 = 636.
  EXPECT_EQ (parse_error (nested (128, false)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ (parse_error (nested (128, true)), "recursion limit exceeded at line 1 column 636");
  // far deeper input is refused just as quickly, without exhausting the stack
  EXPECT_EQ (parse_error (std::string (1000000, '[')), "recursion limit exceeded at line 1 column 128");
}

// These readers return the fallback for a missing member, a wrong type or a parent that is not an
// object. They do not convert: 3.0 and 1e2 are whole but stored as doubles, so they are not
// integers, and 9223372036854775808 is one too large for a signed 64-bit result.
TEST (JsonMembers, LenientReaders)
{
  auto value = json::parse (R"({"int":-7,"big":9223372036854775808,"float":3.0,"exp":1e2,"text":"5","flag":true,"nil":null})");
  ASSERT_TRUE (value);
  const Value& v = *value;

  EXPECT_EQ (json::member_int (v, "int"), -7);
  EXPECT_EQ (json::member_int (v, "big", 0), 0);
  EXPECT_EQ (json::member_int (v, "float", 0), 0);
  EXPECT_EQ (json::member_int (v, "exp", 0), 0);
  EXPECT_EQ (json::member_int (v, "text", 0), 0);
  EXPECT_EQ (json::member_int (v, "missing", 42), 42);
  EXPECT_EQ (json::member_int (Value::array(), "int", 1), 1);

  EXPECT_EQ (json::member_number (v, "int"), -7.0);
  EXPECT_EQ (json::member_number (v, "exp"), 100.0);
  // Integers of either signedness count as numbers. This one is 2 to the power 63, which a double
  // holds exactly, so plain equality is fine.
  EXPECT_EQ (json::member_number (v, "big"), 9223372036854775808.0);
  EXPECT_EQ (json::member_number (v, "text", 1.5), 1.5);

  EXPECT_EQ (json::member_string (v, "text"), "5");
  EXPECT_EQ (json::member_string (v, "int", "-"), "-");
  EXPECT_EQ (json::member_string (v, "nil", "?"), "?");

  EXPECT_TRUE (json::member_bool (v, "flag"));
  EXPECT_FALSE (json::member_bool (v, "text"));

  // 4294967297 is 2^32 + 1, so its low 32 bits are 1. 2147483648 sets only the top bit of those
  // 32, which reads as the smallest signed value.
  EXPECT_EQ (json::low_i32 (4294967297), 1);
  EXPECT_EQ (json::low_i32 (2147483648), -2147483648);
  // Out-of-range doubles saturate, NaN gives 0 and fractions are cut toward zero, so -2.9 gives -2
  // and not -3.
  EXPECT_EQ (json::clamp_to_i64 (1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ (json::clamp_to_i64 (-1e300), std::numeric_limits<int64_t>::min());
  EXPECT_EQ (json::clamp_to_i64 (std::nan ("")), 0);
  EXPECT_EQ (json::clamp_to_i64 (-2.9), -2);
}

TEST (JsonMembers, FindersTellMissingFromMistyped)
{
  auto value = json::parse (R"({"int":-7,"big":9223372036854775808,"float":3.0,"text":"5","flag":false,"nil":null,)"
                            R"("list":[1],"map":{}})");
  ASSERT_TRUE (value);

  // The expected answer of each finder for one key. An empty optional stands for both missing and
  // mistyped; only the member column separates the two.
  struct Case
  {
    const char                *key;
    bool                       member, array;
    std::optional<int64_t>     integer;
    std::optional<double>      number;
    std::optional<std::string> text;
    std::optional<bool>        flag;
  };
  const Case cases[] = {
    { "int", true, false, -7, -7.0, {}, {} },
    { "big", true, false, {}, 9223372036854775808.0, {}, {} },
    { "float", true, false, {}, 3.0, {}, {} },
    { "text", true, false, {}, {}, "5", {} },
    { "flag", true, false, {}, {}, {}, false },  // found false, not missing
    { "nil", true, false, {}, {}, {}, {} },
    { "list", true, true, {}, {}, {}, {} },
    { "map", true, false, {}, {}, {}, {} },
    { "missing", false, false, {}, {}, {}, {} },
  };
  for (const auto& c : cases)
    {
      const Value *member = json::find_member (*value, c.key);
      EXPECT_EQ (member != nullptr, c.member) << c.key;
      // The subscript below must not run for an absent key: on an object that can be modified it
      // would create the member.
      if (member)
        {
          EXPECT_EQ (member, &(*value)[c.key]) << c.key;  // the member itself, not a copy
        }
      EXPECT_EQ (json::find_array (*value, c.key) != nullptr, c.array) << c.key;
      EXPECT_EQ (json::find_int (*value, c.key), c.integer) << c.key;
      EXPECT_EQ (json::find_number (*value, c.key), c.number) << c.key;
      EXPECT_EQ (json::find_string (*value, c.key), c.text) << c.key;
      EXPECT_EQ (json::find_bool (*value, c.key), c.flag) << c.key;
    }

  // only objects have members
  for (const Value& other : { Value::array ({ 1 }), Value ("int"), Value (nullptr) })
    {
      // The array, the string that equals the key and the null must all answer as if nothing were
      // there. The key "0" further down names an index the array does have, and must not be taken
      // as one.
      EXPECT_EQ (json::find_member (other, "int"), nullptr);
      EXPECT_EQ (json::find_int (other, "int"), std::nullopt);
      EXPECT_EQ (json::find_string (other, "0"), std::nullopt);
    }
}
