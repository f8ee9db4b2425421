/*
 * Parses JSON by recursive descent with a single cursor, m_pos, that moves forward over the text.
 * read_value chooses by the first byte peek finds; for a container it calls enter, loops over
 * next_member or next_element, then calls leave and end_object or end_array. A caller can take the
 * same steps itself to read a container piece by piece, in that order. Errors are texts ending in
 * a line and column, and the cursor stays where the error was found, so reading cannot resume
 * after one. finish confirms that nothing but white space is left.
 */
#include "json_reader.hh"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "json_writer.hh"
#include "text.hh"

namespace json {

Reader::Reader (std::string_view text) :
  m_text (text),
  m_array_sizes (text)
{
}

// Skips white space for good, so afterwards m_pos stands on the returned byte, which is not
// consumed. The byte comes back as 0 to 255, which keeps 0xFF apart from the -1 that marks the end
// of the text.
int
Reader::peek()
{
  while (m_pos < m_text.size())
    {
      char c = m_text[m_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        return static_cast<unsigned char> (c);
      m_pos++;
    }
  return -1;
}

// Does nothing at the end of the text, so m_pos never passes the size.
void
Reader::advance()
{
  if (m_pos < m_text.size())
    m_pos++;
}

// Rescans the text from its start, a cost paid only when an error is reported. Lines count from 1;
// the column is the number of bytes, not characters, between the last newline and index. index
// must not exceed the size of the text.
std::string
Reader::position_text (size_t index) const
{
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < index; i++)
    if (m_text[i] == '\n')
      {
        line++;
        line_start = i + 1;
      }
  return " at line " + std::to_string (line) + " column " + std::to_string (index - line_start);
}

// For errors found after consuming the offending byte: m_pos is then one past it, which makes the
// column count from 1.
std::string
Reader::error_here (std::string_view message) const
{
  return std::string (message) + position_text (m_pos);
}

// For errors about the byte peek has shown but not consumed: the extra 1 puts the column on it. In
// "[1 2]" the 2 stands at offset 3 and is reported at column 4. At the end of the text the
// position is capped at its size.
std::string
Reader::error_at_peek (std::string_view message) const
{
  return std::string (message) + position_text (std::min (m_pos + 1, m_text.size()));
}

// Consumes the opening bracket and uses up one level of depth, which is what bounds the recursion
// of read_value. A refusal gives the level back and leaves the bracket unread.
std::optional<std::string>
Reader::enter()
{
  m_remaining_depth--;
  if (m_remaining_depth == 0)
    {
      m_remaining_depth++;
      return error_at_peek ("recursion limit exceeded");
    }
  advance();
  return std::nullopt;
}

// Pairs with a successful enter. It only gives the level back; the closing bracket is left to
// end_object or end_array.
void
Reader::leave()
{
  m_remaining_depth++;
}

// Moves to the next member and reads its key, leaving the cursor before the colon. False means a
// closing brace was seen but not consumed, which is end_object's part. first must be true only for
// the first call in an object, since it decides whether a comma is required or refused.
Expected<bool, std::string>
Reader::next_member (bool first, std::string& key)
{
  int c = peek();
  if (c == '}')
    return false;
  // A comma before the first member is not taken here: "{," falls through to the error that the
  // key must be a string.
  if (c == ',' && !first)
    {
      advance();
      c = peek();
    }
  else if (c == -1)
    return error_at_peek ("EOF while parsing an object");
  else if (!first)
    return error_at_peek ("expected `,` or `}`");

  if (c == '"')
    {
      auto k = read_string();
      if (!k)
        return k.error().message;
      key = std::move (*k);
      return true;
    }
  // Reached only after a comma, because a brace without one has returned false above.
  if (c == '}')
    return error_at_peek ("trailing comma");
  if (c == -1)
    return error_at_peek ("EOF while parsing a value");
  return error_at_peek ("key must be a string");
}

// Like next_member, but true leaves the cursor on the element, still unread and unchecked: for
// "[," it returns true, and read_value then reports that it expected a value.
Expected<bool, std::string>
Reader::next_element (bool first)
{
  int c = peek();
  if (c == ']')
    return false;
  if (c == ',' && !first)
    {
      advance();
      c = peek();
    }
  else if (c == -1)
    return error_at_peek ("EOF while parsing a list");
  else if (!first)
    return error_at_peek ("expected `,` or `]`");

  if (c == ']')
    return error_at_peek ("trailing comma");
  if (c == -1)
    return error_at_peek ("EOF while parsing a value");
  return true;
}

std::optional<std::string>
Reader::member_colon()
{
  int c = peek();
  if (c == ':')
    {
      advance();
      return std::nullopt;
    }
  if (c == -1)
    return error_at_peek ("EOF while parsing an object");
  return error_at_peek ("expected `:`");
}

// After next_member has returned false the brace is certain to be there. The other branches serve
// a caller that stops asking for members before the object ends.
std::optional<std::string>
Reader::end_object()
{
  int c = peek();
  if (c == '}')
    {
      advance();
      return std::nullopt;
    }
  if (c == ',')
    return error_at_peek ("trailing comma");
  if (c == -1)
    return error_at_peek ("EOF while parsing an object");
  return error_at_peek ("trailing characters");
}

std::optional<std::string>
Reader::end_array()
{
  int c = peek();
  if (c == ']')
    {
      advance();
      return std::nullopt;
    }
  // The comma is consumed to see what follows: "[1,]" has a trailing comma, while in "[1,2]" left
  // after the 1 there are elements nobody read.
  if (c == ',')
    {
      advance();
      return peek() == ']' ? error_at_peek ("trailing comma") : error_at_peek ("trailing characters");
    }
  if (c == -1)
    return error_at_peek ("EOF while parsing a list");
  return error_at_peek ("trailing characters");
}

std::optional<std::string>
Reader::finish()
{
  if (peek() != -1)
    return error_at_peek ("trailing characters");
  return std::nullopt;
}

// Reads exactly four digits, so the value fits 16 bits: "00e9" gives 14 * 16 + 9 = 233. The byte
// is consumed before it is checked, so an error points at the wrong digit itself.
Expected<uint16_t, std::string>
Reader::read_hex4()
{
  uint16_t n = 0;
  for (int i = 0; i < 4; i++)
    {
      if (m_pos >= m_text.size())
        return error_here ("EOF while parsing a string");
      char c = m_text[m_pos++];
      int  digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return error_here ("invalid escape");
      n = n * 16 + digit;
    }
  return n;
}

namespace {

// Encodes one code point as UTF-8 in one to four bytes: 0x20AC becomes E2 82 AC. It checks
// nothing; read_escape passes no surrogates and nothing above 0x10FFFF.
void
append_code_point (std::string& out, uint32_t cp)
{
  if (cp < 0x80)
    out += char (cp);
  else if (cp < 0x800)
    {
      out += char (0xC0 | (cp >> 6));
      out += char (0x80 | (cp & 0x3F));
    }
  else if (cp < 0x10000)
    {
      out += char (0xE0 | (cp >> 12));
      out += char (0x80 | ((cp >> 6) & 0x3F));
      out += char (0x80 | (cp & 0x3F));
    }
  else
    {
      out += char (0xF0 | (cp >> 18));
      out += char (0x80 | ((cp >> 12) & 0x3F));
      out += char (0x80 | ((cp >> 6) & 0x3F));
      out += char (0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Starts with the cursor just past the backslash and appends the decoded character to out.
std::optional<std::string>
Reader::read_escape (std::string& out)
{
  if (m_pos >= m_text.size())
    return error_here ("EOF while parsing a string");
  char c = m_text[m_pos++];
  switch (c)
    {
    case '"':  out += '"'; return std::nullopt;
    case '\\': out += '\\'; return std::nullopt;
    case '/':  out += '/'; return std::nullopt;
    case 'b':  out += '\b'; return std::nullopt;
    case 'f':  out += '\f'; return std::nullopt;
    case 'n':  out += '\n'; return std::nullopt;
    case 'r':  out += '\r'; return std::nullopt;
    case 't':  out += '\t'; return std::nullopt;
    case 'u':
      break;
    default:
      return error_here ("invalid escape");
    }

  auto n1 = read_hex4();
  if (!n1)
    return n1.error();
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF)
    return error_here ("lone leading surrogate in hex escape");
  if (*n1 < 0xD800 || *n1 > 0xDBFF)
    {
      append_code_point (out, *n1);
      return std::nullopt;
    }
  // a high surrogate must be followed by the escape of a low one
  for (char expected : { '\\', 'u' })
    {
      if (m_pos >= m_text.size())
        return error_here ("EOF while parsing a string");
      if (m_text[m_pos++] != expected)
        return error_here ("unexpected end of hex escape");
    }
  auto n2 = read_hex4();
  if (!n2)
    return n2.error();
  if (*n2 < 0xDC00 || *n2 > 0xDFFF)
    return error_here ("lone leading surrogate in hex escape");
  // Each half carries ten bits, offset by 0x10000: D83D and DE00 give (0x3D << 10 | 0x200) +
  // 0x10000 = 0x1F600.
  append_code_point (out, ((uint32_t (*n1) - 0xD800) << 10 | (uint32_t (*n2) - 0xDC00)) + 0x10000);
  return std::nullopt;
}

// The cursor must stand on the opening quote, as peek leaves it. The text is appended to out, and
// after an error out may hold a part of it.
std::optional<std::string>
Reader::read_string_into (std::string& out)
{
  advance();  // the opening quote
  // start marks the beginning of the bytes not yet copied. Stretches without escapes are copied in
  // one piece, at a backslash or at the closing quote.
  size_t start = m_pos;
  for (;;)
    {
      if (m_pos >= m_text.size())
        return error_here ("EOF while parsing a string");
      unsigned char c = m_text[m_pos];
      if (c == '"')
        {
          // An empty out here means that this last stretch is the whole string, so the exact size
          // can be reserved.
          if (out.empty())
            {
              out.reserve (m_pos - start);
              advise_large_pages (out.data(), out.capacity());
            }
          out.append (m_text.substr (start, m_pos - start));
          m_pos++;
          // Raw bytes are copied unchecked, so the result is validated once as a whole. Looking
          // for quotes and backslashes before that is sound, as no byte of a multi-byte UTF-8
          // character is below 0x80.
          if (!is_valid_utf8 (out))
            return error_here ("invalid unicode code point");
          return std::nullopt;
        }
      if (c == '\\')
        {
          out.append (m_text.substr (start, m_pos - start));
          m_pos++;
          if (auto err = read_escape (out))
            return err;
          start = m_pos;
          continue;
        }
      if (c < 0x20)
        {
          m_pos++;
          return error_here ("control character (\\u0000-\\u001F) found while parsing a string");
        }
      m_pos++;
    }
}

Expected<std::string, ErrorText>
Reader::read_string()
{
  std::string out;
  if (auto err = read_string_into (out))
    return ErrorText { *err };
  return out;
}

// rest is the word without its first letter, and value is returned when all of it matches. What
// follows the word is not looked at: in "nullx" the x is left for the next step to refuse.
Expected<Value, std::string>
Reader::read_literal (std::string_view rest, Value value)
{
  advance();  // first letter, already seen
  for (char expected : rest)
    {
      if (m_pos >= m_text.size())
        return error_here ("EOF while parsing a value");
      if (m_text[m_pos++] != expected)
        return error_here ("expected ident");
    }
  return value;
}

// Checks the JSON grammar by hand, then converts. The cursor must stand on a minus sign or a
// digit, as the first byte is read without a bounds check.
Expected<Reader::Number, std::string>
Reader::read_number_parts()
{
  size_t start = m_pos;
  bool   negative = false;
  if (m_text[m_pos] == '-')
    {
      negative = true;
      m_pos++;
    }
  // Past the end this gives a zero byte, which matches no digit, sign, point or exponent, so the
  // tests below need no bounds checks.
  auto at = [&] (size_t i) { return i < m_text.size() ? m_text[i] : '\0'; };
  auto is_digit = [] (char c) { return c >= '0' && c <= '9'; };

  if (m_pos >= m_text.size())
    return error_here ("EOF while parsing a value");
  char first = m_text[m_pos++];
  if (!is_digit (first))
    return error_here ("invalid number");
  // "0" and "0.5" are numbers, "01" is not.
  if (first == '0' && is_digit (at (m_pos)))
    return error_at_peek ("invalid number");
  while (is_digit (at (m_pos)))
    m_pos++;

  bool is_float = false;
  if (at (m_pos) == '.')
    {
      is_float = true;
      m_pos++;
      if (!is_digit (at (m_pos)))
        return m_pos < m_text.size() ? error_at_peek ("invalid number") : error_at_peek ("EOF while parsing a value");
      while (is_digit (at (m_pos)))
        m_pos++;
    }
  if (at (m_pos) == 'e' || at (m_pos) == 'E')
    {
      is_float = true;
      m_pos++;
      if (at (m_pos) == '+' || at (m_pos) == '-')
        m_pos++;
      if (m_pos >= m_text.size())
        return error_here ("EOF while parsing a value");
      if (!is_digit (m_text[m_pos++]))
        return error_here ("invalid number");
      while (is_digit (at (m_pos)))
        m_pos++;
    }

  std::string_view literal = m_text.substr (start, m_pos - start);
  Number           number;
  if (!is_float)
    {
      std::string_view digits = literal.substr (negative ? 1 : 0);
      uint64_t magnitude = 0;
      // Beyond 18446744073709551615 from_chars reports an error, and the literal is converted to
      // floating point below instead.
      auto [ptr, ec] = std::from_chars (digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && ptr == digits.data() + digits.size())
        {
          if (!negative)
            {
              number.kind = Number::Unsigned;
              number.u = magnitude;
              return number;
            }
          // -0 and magnitudes beyond the signed range become floating point
          if (magnitude != 0 && magnitude <= uint64_t (std::numeric_limits<int64_t>::max()) + 1)
            {
              number.kind = Number::Integer;
              // The subtraction wraps in unsigned arithmetic, so even a magnitude of 2^63, which
              // has no positive int64_t, gives the right negative number.
              number.i = int64_t (0 - magnitude);
              return number;
            }
        }
    }
  // strtod needs a terminating zero, which a view into the text lacks. A literal such as 1e400
  // overflows to infinity and is refused.
  std::string copy (literal);
  double      value = std::strtod (copy.c_str(), nullptr);
  if (std::isinf (value))
    return error_here ("number out of range");
  number.kind = Number::Float;
  number.d = value;
  return number;
}

// The quick path for array elements: appends a plain integer to elements. On false neither the
// cursor nor elements has changed, so the caller can read the same bytes again with
// read_number_parts, which also words the errors. The cursor must be within the text.
bool
Reader::read_plain_integer (Value::array_t& elements)
{
  auto is_digit = [] (char c) { return c >= '0' && c <= '9'; };
  const size_t size = m_text.size();
  size_t       pos = m_pos;
  const bool   negative = m_text[pos] == '-';
  if (negative)
    pos++;
  const size_t start = pos;
  uint64_t     magnitude = 0;
  // The largest 19-digit number, 9999999999999999999, is still below 2^64. A twentieth digit ends
  // the loop and is left to the slower path by the test further down.
  while (pos < size && pos - start < 19 && is_digit (m_text[pos]))  // 19 digits cannot overflow
    magnitude = magnitude * 10 + uint64_t (m_text[pos++] - '0');
  const size_t n_digits = pos - start;
  // A lone minus sign or a leading zero is an error, which read_number_parts reports.
  if (n_digits == 0 || (m_text[start] == '0' && n_digits > 1))
    return false;
  if (pos < size && (is_digit (m_text[pos]) || m_text[pos] == '.' || m_text[pos] == 'e' || m_text[pos] == 'E'))
    return false;
  // made by kind and then set: the constructor from a number would first
  // tear down the null it starts from
  if (!negative)
    elements.emplace_back (Value::value_t::number_unsigned).get_ref<Value::number_unsigned_t&>() = magnitude;
  else if (magnitude != 0 && magnitude <= uint64_t (std::numeric_limits<int64_t>::max()) + 1)
    elements.emplace_back (Value::value_t::number_integer).get_ref<Value::number_integer_t&>() = int64_t (0 - magnitude);
  else
    return false;  // -0 and what lies beyond the signed range are floating point
  m_pos = pos;
  return true;
}

Expected<Value, std::string>
Reader::read_number()
{
  auto number = read_number_parts();
  if (!number)
    return number.error();
  switch (number->kind)
    {
    case Number::Unsigned: return Value (number->u);
    case Number::Integer:  return Value (number->i);
    default:               return Value (number->d);
    }
}

namespace {

// A container being read is taken apart when reading it fails; once read, it
// has been moved out and nothing is left to do.
class DismantleOnExit
{
public:
  explicit DismantleOnExit (Value& value) : m_value (value) {}
  DismantleOnExit (const DismantleOnExit&) = delete;
  DismantleOnExit& operator= (const DismantleOnExit&) = delete;
  // On success the value has been moved out and is null, for which dismantle does nothing.
  ~DismantleOnExit() { dismantle (m_value); }
private:
  Value& m_value;
};

}  // namespace

// Reads one value of any kind and leaves the cursor right after it. It calls itself for nested
// values, with enter limiting the depth.
Expected<Value, std::string>
Reader::read_value()
{
  int c = peek();
  switch (c)
    {
    case -1:
      return error_at_peek ("EOF while parsing a value");
    case 'n':
      return read_literal ("ull", Value (nullptr));
    case 't':
      return read_literal ("rue", Value (true));
    case 'f':
      return read_literal ("alse", Value (false));
    case '"':
      {
        auto s = read_string();
        if (!s)
          return s.error().message;
        return Value (std::move (*s));
      }
    case '[':
      {
        // Must come before enter, while m_pos is still the offset of the bracket. Asking before
        // the elements are read also keeps the order of opening that ArraySizes::at relies on.
        size_t size_hint = m_array_sizes.at (m_pos);
        if (auto err = enter())
          return *err;
        // The guard is declared after the array so that it runs first and finds the array still
        // alive on every error return below.
        Value           array = Value::array();
        DismantleOnExit partial (array);
        auto&           elements = array.get_ref<Value::array_t&>();
        if (size_hint)
          {
            try
              {
                elements.reserve (size_hint);
                advise_large_pages (elements.data(), elements.capacity() * sizeof (Value));
              }
            catch (const std::bad_alloc&)
              {
                // only a hint: the elements are still stored as they come
              }
          }
        auto is_number_start = [] (int c) { return c == '-' || (c >= '0' && c <= '9'); };
        for (bool first = true;; first = false)
          {
            bool at_number;
            // Only a comma directly followed by a number takes this shortcut; "1, 2" goes through
            // next_element. The test of first keeps "[,1]" from being accepted.
            if (!first && m_pos + 1 < m_text.size() && m_text[m_pos] == ','
                && is_number_start (static_cast<unsigned char> (m_text[m_pos + 1])))
              {
                // the bulk of a large array: a comma and a number
                m_pos++;
                at_number = true;
              }
            else
              {
                auto more = next_element (first);
                if (!more)
                  return more.error();
                if (!*more)
                  break;
                at_number = is_number_start (peek());
              }
            if (at_number)
              {
                // numbers go straight into place
                if (read_plain_integer (elements))
                  continue;
                // Fractions, exponents, -0, very large integers and malformed numbers end up here,
                // with the cursor still on the first byte.
                auto number = read_number_parts();
                if (!number)
                  return number.error();
                switch (number->kind)
                  {
                  case Number::Unsigned: elements.emplace_back (number->u); break;
                  case Number::Integer:  elements.emplace_back (number->i); break;
                  default:               elements.emplace_back (number->d); break;
                  }
                continue;
              }
            auto element = read_value();
            if (!element)
              return element.error();
            elements.push_back (std::move (*element));
          }
        leave();
        if (auto err = end_array())
          return *err;
        return array;  // moved out, which leaves the guard nothing to take apart
      }
    case '{':
      {
        if (auto err = enter())
          return *err;
        Value           object = Value::object();
        DismantleOnExit partial (object);
        std::string key;
        for (bool first = true;; first = false)
          {
            auto more = next_member (first, key);
            if (!more)
              return more.error();
            if (!*more)
              break;
            if (auto err = member_colon())
              return *err;
            auto member = read_value();
            if (!member)
              return member.error();
            set_member (object, key, std::move (*member));  // the last of repeated keys wins
          }
        leave();
        if (auto err = end_object())
          return *err;
        return object;
      }
    default:
      if (c == '-' || (c >= '0' && c <= '9'))
        return read_number();
      return error_at_peek ("expected value");
    }
}

// Names what stands at the cursor for an error message. A container is named by its bracket alone
// and stays unread; any other value is read in full, so a malformed one gives its own parse error
// instead.
Expected<std::string, ErrorText>
Reader::describe_unexpected()
{
  int c = peek();
  if (c == '[')
    return std::string ("sequence");
  if (c == '{')
    return std::string ("map");
  auto value = read_value();
  if (!value)
    return ErrorText { value.error() };
  if (value->is_null())
    return std::string ("null");
  if (value->is_boolean())
    return std::string (value->get<bool>() ? "boolean `true`" : "boolean `false`");
  // Floating point must be tested first, because is_number is true for it as well.
  if (value->is_number_float())
    return "floating point `" + double_text (value->get<double>()) + "`";
  if (value->is_number())
    return "integer `" + number_text (*value) + "`";

  // a string, quoted and escaped for display
  std::string shown = "string \"";
  for (char ch : value->get_ref<const std::string&>())
    {
      unsigned char u = ch;
      switch (ch)
        {
        case '"':  shown += "\\\""; break;
        case '\\': shown += "\\\\"; break;
        case '\n': shown += "\\n"; break;
        case '\r': shown += "\\r"; break;
        case '\t': shown += "\\t"; break;
        case '\0': shown += "\\0"; break;
        default:
          if (u < 0x20 || u == 0x7F)
            {
              char buffer[16];
              snprintf (buffer, sizeof buffer, "\\u{%x}", u);
              shown += buffer;
            }
          else
            shown += ch;
        }
    }
  return shown + "\"";
}

// Broken JSON takes precedence: if the value cannot be read, its parse error is returned instead
// of the type error. The position is just past a scalar, but before the bracket of a container.
std::string
Reader::invalid_type (std::string_view expected)
{
  auto found = describe_unexpected();
  if (!found)
    return found.error().message;
  return error_here ("invalid type: " + *found + ", expected " + std::string (expected));
}

// The text must hold exactly one value, with white space allowed around it; an empty text is an
// error.
Expected<Value, std::string>
parse (std::string_view text)
{
  Reader reader (text);
  auto   value = reader.read_value();
  if (!value)
    return value.error();
  if (auto err = reader.finish())
    return *err;
  return value;
}

}  // namespace json
