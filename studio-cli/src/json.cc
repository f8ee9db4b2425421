#include "json.hh"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "text.hh"

namespace json {

// ---------------------------------------------------------------- writing

std::string
double_text (double value)
{
  if (!std::isfinite (value))
    return "null";
  if (value == 0)
    return std::signbit (value) ? "-0.0" : "0.0";

  // shortest round-trip digits, then laid out in plain or exponent form
  char buffer[64];
  auto [end, ec] = std::to_chars (buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc())
    return "null";
  std::string_view sci (buffer, end - buffer);

  std::string out;
  size_t      pos = 0;
  if (sci[pos] == '-')
    {
      out += '-';
      pos++;
    }
  size_t      e_pos = sci.find ('e');
  std::string digits;
  for (size_t i = pos; i < e_pos; i++)
    if (sci[i] != '.')
      digits += sci[i];
  int exponent = 0;
  std::from_chars (sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exponent);

  int length = int (digits.size());
  int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  int k = kk - length;    // value = digits * 10^k
  if (k >= 0 && kk <= 16)
    {
      out += digits;
      out.append (k, '0');
      out += ".0";
    }
  else if (kk > 0 && kk <= 16)
    {
      out += digits.substr (0, kk);
      out += '.';
      out += digits.substr (kk);
    }
  else if (kk > -5 && kk <= 0)
    {
      out += "0.";
      out.append (-kk, '0');
      out += digits;
    }
  else
    {
      out += digits[0];
      if (length > 1)
        {
          out += '.';
          out += digits.substr (1);
        }
      out += 'e';
      out += std::to_string (kk - 1);
    }
  return out;
}

std::string
number_text (const Value& number)
{
  if (number.is_number_unsigned())
    return std::to_string (number.get<uint64_t>());
  if (number.is_number_integer())
    return std::to_string (number.get<int64_t>());
  return double_text (number.get<double>());
}

namespace {

bool
needs_escape (unsigned char c)
{
  return c < 0x20 || c == '"' || c == '\\';
}

// The string literal of text: put (bytes) takes each piece, the characters
// that stand as they are in runs as long as possible.
template<class Put>
void
string_literal (std::string_view text, Put put)
{
  static const char hex[] = "0123456789abcdef";
  put (std::string_view ("\""));
  size_t pos = 0;
  while (pos < text.size())
    {
      size_t run = pos;
      while (run < text.size() && !needs_escape (static_cast<unsigned char> (text[run])))
        run++;
      if (run > pos)
        put (text.substr (pos, run - pos));
      if (run == text.size())
        break;
      unsigned char c = text[run];
      switch (c)
        {
        case '"':  put (std::string_view ("\\\"")); break;
        case '\\': put (std::string_view ("\\\\")); break;
        case '\b': put (std::string_view ("\\b")); break;
        case '\f': put (std::string_view ("\\f")); break;
        case '\n': put (std::string_view ("\\n")); break;
        case '\r': put (std::string_view ("\\r")); break;
        case '\t': put (std::string_view ("\\t")); break;
        default:
          {
            const char escape[6] = { '\\', 'u', '0', '0', hex[c >> 4], hex[c & 15] };
            put (std::string_view (escape, 6));
          }
        }
      pos = run + 1;
    }
  put (std::string_view ("\""));
}

}  // namespace

void
append_string_literal (std::string& out, std::string_view text)
{
  string_literal (text, [&out] (std::string_view piece) { out += piece; });
}

namespace {

// Whether the value can be written: every string and key valid UTF-8, and no
// kind that JSON has no form for.
std::optional<ErrorText>
check_writable (const Value& value)
{
  switch (value.type())
    {
    case Value::value_t::null:
    case Value::value_t::boolean:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return std::nullopt;
    case Value::value_t::string:
      if (!is_valid_utf8 (value.get_ref<const std::string&>()))
        return ErrorText { "string is not valid UTF-8" };
      return std::nullopt;
    case Value::value_t::array:
      for (const auto& element : value.get_ref<const Value::array_t&>())
        if (!element.is_number() && !element.is_boolean() && !element.is_null())  // those always can
          if (auto err = check_writable (element))
            return err;
      return std::nullopt;
    case Value::value_t::object:
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>())
        {
          if (!is_valid_utf8 (key))
            return ErrorText { "string is not valid UTF-8" };
          if (auto err = check_writable (member))
            return err;
        }
      return std::nullopt;
    default:
      return ErrorText { "value has no JSON form" };
    }
}

// Writes a value that check_writable accepted into a buffer of its own. With
// a sink, the text goes to it whenever a piece of PIECE bytes has gathered,
// and long strings go to it directly.
class Writer
{
public:
  static constexpr size_t PIECE = 64 * 1024;

  Writer (bool pretty, const std::function<void (std::string_view)> *sink) :
    m_pretty (pretty), m_sink (sink)
  {
  }

  void
  write (const Value& value, int indent)
  {
    switch (value.type())
      {
      case Value::value_t::null:
        put ("null");
        break;
      case Value::value_t::boolean:
        put (value.get<bool>() ? std::string_view ("true") : std::string_view ("false"));
        break;
      case Value::value_t::number_integer:
        integer (value.get_ref<const Value::number_integer_t&>());
        break;
      case Value::value_t::number_unsigned:
        integer (value.get_ref<const Value::number_unsigned_t&>());
        break;
      case Value::value_t::number_float:
        put (double_text (value.get<double>()));
        break;
      case Value::value_t::string:
        string_literal (value.get_ref<const std::string&>(), [this] (std::string_view piece) { put_text (piece); });
        break;
      case Value::value_t::array:
        {
          const auto& elements = value.get_ref<const Value::array_t&>();
          if (elements.empty())
            {
              put ("[]");
              break;
            }
          put ("[");
          const std::string first = separator (true, indent + 2), next = separator (false, indent + 2);
          // the separator once more in a block of fixed size, copied in one move
          char next_block[16] = {};
          const bool short_next = next.size() <= sizeof next_block;
          if (short_next)
            memcpy (next_block, next.data(), next.size());
          for (size_t i = 0; i < elements.size(); i++)
            {
              const Value&       element = elements[i];
              const std::string& before = i ? next : first;
              if (i && short_next && (element.is_number_unsigned() || element.is_number_integer()))
                {
                  // the bulk of a large array, written in place
                  if (m_buffer.size() - m_used < sizeof next_block + 24) [[unlikely]]
                    enlarge (sizeof next_block + 24);
                  char *at = m_buffer.data() + m_used;
                  memcpy (at, next_block, sizeof next_block);
                  at += next.size();
                  at = element.is_number_unsigned()
                         ? std::to_chars (at, at + 24, *element.get_ptr<const Value::number_unsigned_t *>()).ptr
                         : std::to_chars (at, at + 24, *element.get_ptr<const Value::number_integer_t *>()).ptr;
                  m_used = at - m_buffer.data();
                }
              else
                {
                  put (before);
                  write (element, indent + 2);
                }
              hand_over();
            }
          put (separator (true, indent));
          put ("]");
          break;
        }
      case Value::value_t::object:
        {
          const auto& members = value.get_ref<const Value::object_t&>();
          if (members.empty())
            {
              put ("{}");
              break;
            }
          put ("{");
          const std::string first = separator (true, indent + 2), next = separator (false, indent + 2);
          bool              is_first = true;
          for (const auto& [key, member] : members)
            {
              put (is_first ? first : next);
              is_first = false;
              string_literal (key, [this] (std::string_view piece) { put_text (piece); });
              put (m_pretty ? std::string_view (": ") : std::string_view (":"));
              write (member, indent + 2);
              hand_over();
            }
          put (separator (true, indent));
          put ("}");
          break;
        }
      default:
        break;  // refused by check_writable
      }
  }

  // The text not handed over yet.
  std::string_view rest() const { return { m_buffer.data(), m_used }; }

  std::string
  take()
  {
    m_buffer.resize (m_used);
    return std::move (m_buffer);
  }

private:
  // What stands before each element or member: the comma after the previous
  // one, and in pretty form the line break and the indentation.
  std::string
  separator (bool first, int indent) const
  {
    std::string text = first ? "" : ",";
    if (m_pretty)
      {
        text += '\n';
        text.append (indent, ' ');
      }
    return text;
  }

  char *
  room (size_t n)
  {
    if (m_buffer.size() - m_used < n) [[unlikely]]
      enlarge (n);
    return m_buffer.data() + m_used;
  }

  void
  enlarge (size_t n)
  {
    m_buffer.resize (std::max ({ m_buffer.size() * 2, m_used + n, size_t (256) }));
  }

  void
  put (std::string_view text)
  {
    memcpy (room (text.size()), text.data(), text.size());
    m_used += text.size();
  }

  // Text of any length: a long one goes to the sink as it is.
  void
  put_text (std::string_view text)
  {
    if (m_sink && text.size() >= PIECE)
      {
        if (m_used)
          (*m_sink) (rest());
        m_used = 0;
        (*m_sink) (text);
      }
    else
      put (text);
  }

  template<class Integer>
  void
  integer (Integer number)
  {
    char *at = room (24);
    m_used = std::to_chars (at, at + 24, number).ptr - m_buffer.data();
  }

  void
  hand_over()
  {
    if (m_sink && m_used >= PIECE)
      {
        (*m_sink) (rest());
        m_used = 0;
      }
  }

  bool                                          m_pretty;
  const std::function<void (std::string_view)> *m_sink;
  std::string                                   m_buffer;  // used as raw space: m_used bytes hold text
  size_t                                        m_used = 0;
};

Expected<std::string, ErrorText>
write_text (const Value& value, bool pretty)
{
  if (auto err = check_writable (value))
    return *err;
  Writer writer (pretty, nullptr);
  writer.write (value, 0);
  return writer.take();
}

}  // namespace

Expected<std::string, ErrorText>
write_compact (const Value& value)
{
  return write_text (value, false);
}

Expected<std::string, ErrorText>
write_pretty (const Value& value)
{
  return write_text (value, true);
}

std::optional<ErrorText>
write_pretty_to (const Value& value, const std::function<void (std::string_view)>& sink)
{
  if (auto err = check_writable (value))
    return err;
  Writer writer (true, &sink);
  writer.write (value, 0);
  if (!writer.rest().empty())
    sink (writer.rest());
  return std::nullopt;
}

// ---------------------------------------------------------------- reading

Reader::Reader (std::string_view text) :
  m_text (text)
{
}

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

void
Reader::advance()
{
  if (m_pos < m_text.size())
    m_pos++;
}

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

std::string
Reader::error_here (std::string_view message) const
{
  return std::string (message) + position_text (m_pos);
}

std::string
Reader::error_at_peek (std::string_view message) const
{
  return std::string (message) + position_text (std::min (m_pos + 1, m_text.size()));
}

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

void
Reader::leave()
{
  m_remaining_depth++;
}

Expected<bool, std::string>
Reader::next_member (bool first, std::string& key)
{
  int c = peek();
  if (c == '}')
    return false;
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
  if (c == '}')
    return error_at_peek ("trailing comma");
  if (c == -1)
    return error_at_peek ("EOF while parsing a value");
  return error_at_peek ("key must be a string");
}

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
  append_code_point (out, ((uint32_t (*n1) - 0xD800) << 10 | (uint32_t (*n2) - 0xDC00)) + 0x10000);
  return std::nullopt;
}

std::optional<std::string>
Reader::read_string_into (std::string& out)
{
  advance();  // the opening quote
  size_t start = m_pos;
  for (;;)
    {
      if (m_pos >= m_text.size())
        return error_here ("EOF while parsing a string");
      unsigned char c = m_text[m_pos];
      if (c == '"')
        {
          if (out.empty())
            {
              out.reserve (m_pos - start);
              advise_large_pages (out.data(), out.capacity());
            }
          out.append (m_text.substr (start, m_pos - start));
          m_pos++;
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
  auto at = [&] (size_t i) { return i < m_text.size() ? m_text[i] : '\0'; };
  auto is_digit = [] (char c) { return c >= '0' && c <= '9'; };

  if (m_pos >= m_text.size())
    return error_here ("EOF while parsing a value");
  char first = m_text[m_pos++];
  if (!is_digit (first))
    return error_here ("invalid number");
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
              number.i = int64_t (0 - magnitude);
              return number;
            }
        }
    }
  std::string copy (literal);
  double      value = std::strtod (copy.c_str(), nullptr);
  if (std::isinf (value))
    return error_here ("number out of range");
  number.kind = Number::Float;
  number.d = value;
  return number;
}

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
  while (pos < size && pos - start < 19 && is_digit (m_text[pos]))  // 19 digits cannot overflow
    magnitude = magnitude * 10 + uint64_t (m_text[pos++] - '0');
  const size_t n_digits = pos - start;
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
  ~DismantleOnExit() { dismantle (m_value); }
private:
  Value& m_value;
};

// Arrays shorter than this grow as usual; the hint is for the large ones.
constexpr size_t HINTED_ARRAY_SIZE = 1024;

// 0x80 in each byte of the word that equals c, 0 in the others.
uint64_t
bytes_equal (uint64_t word, unsigned char c)
{
  const uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  const uint64_t x = word ^ (0x0101010101010101ull * c);  // zero where equal
  return ~(((x & low7) + low7) | x | low7);
}

}  // namespace

void
Reader::scan_array_sizes()
{
  // One pass over the whole text, counting the commas directly inside each
  // array. Text that is not well-formed only ends the pass early: the reader
  // reports it, the counts are hints.
  static constexpr auto STRUCTURAL = [] {
    std::array<bool, 256> table {};
    for (unsigned char c : std::string_view ("[]{},\""))
      table[c] = true;
    return table;
  }();
  struct Open
  {
    size_t offset;
    size_t outer_commas;  // of the container around it, so far
    bool   array;
  };
  std::vector<Open> open;
  size_t            commas = 0;  // directly inside the innermost open container
  const char       *text = m_text.data();
  const size_t      size = m_text.size();
  for (size_t i = 0; i < size; i++)
    {
      // eight bytes at a time while they hold nothing but commas and values
      // (the bulk of a large array); the commas are counted in one step
      while (i + 8 <= size)
        {
          uint64_t word;
          memcpy (&word, text + i, 8);
          const uint64_t brackets = bytes_equal (word, '[') | bytes_equal (word, ']') | bytes_equal (word, '{')
                                    | bytes_equal (word, '}') | bytes_equal (word, '"');
          if (brackets)
            break;
          commas += size_t (((bytes_equal (word, ',') >> 7) * 0x0101010101010101ull) >> 56);  // adds up the bytes
          i += 8;
        }
      if (i >= size)
        break;
      unsigned char c = text[i];
      if (!STRUCTURAL[c])
        continue;
      switch (c)
        {
        case ',':
          commas++;
          break;
        case '[':
        case '{':
          if (open.size() >= size_t (MAX_DEPTH))
            return;
          open.push_back ({ i, commas, c == '[' });
          commas = 0;
          break;
        case ']':
        case '}':
          {
            if (open.empty() || open.back().array != (c == ']'))
              return;
            const Open closed = open.back();
            open.pop_back();
            if (closed.array)
              {
                size_t last = i;  // the last byte before the bracket that is not white space
                while (last > closed.offset + 1
                       && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\n' || text[last - 1] == '\r'))
                  last--;
                size_t count = last == closed.offset + 1 ? 0 : commas + 1;
                if (count >= HINTED_ARRAY_SIZE)
                  m_array_sizes.emplace_back (closed.offset, count);
              }
            commas = closed.outer_commas;
            break;
          }
        case '"':
          // to the closing quote: the first one after an even number of backslashes
          for (;;)
            {
              const void *quote = memchr (text + i + 1, '"', size - i - 1);
              if (!quote)
                return;
              size_t q = static_cast<const char *> (quote) - text;
              size_t backslashes = 0;
              while (text[q - backslashes - 1] == '\\')
                backslashes++;
              i = q;
              if (backslashes % 2 == 0)
                break;
            }
          break;
        }
    }
}

size_t
Reader::array_size_hint (size_t offset)
{
  if (!m_sizes_scanned)
    {
      m_sizes_scanned = true;
      scan_array_sizes();
      std::sort (m_array_sizes.begin(), m_array_sizes.end());  // found in the order they close
    }
  // arrays are read in the order they open
  while (m_next_size < m_array_sizes.size() && m_array_sizes[m_next_size].first < offset)
    m_next_size++;
  if (m_next_size < m_array_sizes.size() && m_array_sizes[m_next_size].first == offset)
    return m_array_sizes[m_next_size].second;
  return 0;
}

void
dismantle (Value& value) noexcept
{
  // Replies nest at most MAX_DEPTH deep, and the values the program builds
  // itself far less, so the recursion stays shallow.
  if (value.is_array())
    {
      auto& elements = value.get_ref<Value::array_t&>();
      for (auto& element : elements)
        if (element.is_structured())
          dismantle (element);
      elements.clear();
    }
  else if (value.is_object())
    {
      auto& members = value.get_ref<Value::object_t&>();
      for (auto& member : members)
        if (member.second.is_structured())
          dismantle (member.second);
      members.clear();
    }
}

namespace {

std::mutex retired_mutex;  // the tests run the fake application in a thread of their own
Value     *retired = nullptr;  // made once, never freed

void
release_retired_locked() noexcept
{
  if (retired)
    {
      dismantle (*retired);
      *retired = nullptr;
    }
}

}  // namespace

void
retire (Value& value) noexcept
{
  if (!value.is_structured())
    return;  // its destructor is cheap
  std::lock_guard lock (retired_mutex);
  release_retired_locked();
  if (!retired)
    retired = new (std::nothrow) Value();
  if (retired)
    *retired = std::move (value);
  else
    dismantle (value);
}

void
release_retired() noexcept
{
  std::lock_guard lock (retired_mutex);
  release_retired_locked();
}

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
        size_t size_hint = array_size_hint (m_pos);
        if (auto err = enter())
          return *err;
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
            object[key] = std::move (*member);  // the last of repeated keys wins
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

std::string
Reader::invalid_type (std::string_view expected)
{
  auto found = describe_unexpected();
  if (!found)
    return found.error().message;
  return error_here ("invalid type: " + *found + ", expected " + std::string (expected));
}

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

// ---------------------------------------------------------------- lenient member readers

std::optional<int64_t>
as_int (const Value& value)
{
  if (value.is_number_unsigned())
    {
      uint64_t u = value.get<uint64_t>();
      if (u <= uint64_t (std::numeric_limits<int64_t>::max()))
        return int64_t (u);
      return std::nullopt;
    }
  if (value.is_number_integer())
    return value.get<int64_t>();
  return std::nullopt;
}

std::optional<double>
as_number (const Value& value)
{
  if (value.is_number_unsigned())
    return double (value.get<uint64_t>());
  if (value.is_number_integer())
    return double (value.get<int64_t>());
  if (value.is_number_float())
    return value.get<double>();
  return std::nullopt;
}

std::optional<std::string>
as_string (const Value& value)
{
  if (value.is_string())
    return value.get<std::string>();
  return std::nullopt;
}

const Value *
find_member (const Value& object, std::string_view key)
{
  if (!object.is_object())
    return nullptr;
  auto it = object.find (std::string (key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t>
find_int (const Value& object, std::string_view key)
{
  const Value *member = find_member (object, key);
  return member ? as_int (*member) : std::nullopt;
}

std::optional<double>
find_number (const Value& object, std::string_view key)
{
  const Value *member = find_member (object, key);
  return member ? as_number (*member) : std::nullopt;
}

std::optional<std::string>
find_string (const Value& object, std::string_view key)
{
  const Value *member = find_member (object, key);
  return member ? as_string (*member) : std::nullopt;
}

std::optional<bool>
find_bool (const Value& object, std::string_view key)
{
  const Value *member = find_member (object, key);
  if (member && member->is_boolean())
    return member->get<bool>();
  return std::nullopt;
}

const Value *
find_array (const Value& object, std::string_view key)
{
  const Value *member = find_member (object, key);
  return member && member->is_array() ? member : nullptr;
}

int64_t
member_int (const Value& object, std::string_view key, int64_t fallback)
{
  return find_int (object, key).value_or (fallback);
}

double
member_number (const Value& object, std::string_view key, double fallback)
{
  return find_number (object, key).value_or (fallback);
}

std::string
member_string (const Value& object, std::string_view key, std::string_view fallback)
{
  auto member = find_string (object, key);
  return member ? std::move (*member) : std::string (fallback);
}

bool
member_bool (const Value& object, std::string_view key, bool fallback)
{
  return find_bool (object, key).value_or (fallback);
}

int32_t
low_i32 (int64_t value)
{
  return int32_t (uint32_t (uint64_t (value)));
}

int64_t
clamp_to_i64 (double value)
{
  if (std::isnan (value))
    return 0;
  if (value >= 9223372036854775808.0)
    return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0)
    return std::numeric_limits<int64_t>::min();
  return int64_t (value);
}

}  // namespace json
