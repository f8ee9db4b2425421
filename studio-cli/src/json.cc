#include "json.hh"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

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

void
append_string_literal (std::string& out, std::string_view text)
{
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text)
    {
      unsigned char c = ch;
      switch (c)
        {
        case '"':  out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20)
            {
              out += "\\u00";
              out += hex[c >> 4];
              out += hex[c & 15];
            }
          else
            out += ch;
        }
    }
  out += '"';
}

namespace {

struct Writer
{
  bool        pretty;
  std::string out;
  std::string error;

  bool
  string (std::string_view text)
  {
    if (!is_valid_utf8 (text))
      {
        error = "string is not valid UTF-8";
        return false;
      }
    append_string_literal (out, text);
    return true;
  }

  void
  newline (int indent)
  {
    out += '\n';
    out.append (indent, ' ');
  }

  bool
  write (const Value& value, int indent)
  {
    switch (value.type())
      {
      case Value::value_t::null:
        out += "null";
        return true;
      case Value::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return true;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
      case Value::value_t::number_float:
        out += number_text (value);
        return true;
      case Value::value_t::string:
        return string (value.get_ref<const std::string&>());
      case Value::value_t::array:
        {
          if (value.empty())
            {
              out += "[]";
              return true;
            }
          out += '[';
          bool first = true;
          for (const auto& element : value)
            {
              if (!first)
                out += ',';
              first = false;
              if (pretty)
                newline (indent + 2);
              if (!write (element, indent + 2))
                return false;
            }
          if (pretty)
            newline (indent);
          out += ']';
          return true;
        }
      case Value::value_t::object:
        {
          if (value.empty())
            {
              out += "{}";
              return true;
            }
          out += '{';
          bool first = true;
          for (const auto& [key, member] : value.items())
            {
              if (!first)
                out += ',';
              first = false;
              if (pretty)
                newline (indent + 2);
              if (!string (key))
                return false;
              out += pretty ? ": " : ":";
              if (!write (member, indent + 2))
                return false;
            }
          if (pretty)
            newline (indent);
          out += '}';
          return true;
        }
      default:
        error = "value has no JSON form";
        return false;
      }
  }
};

Expected<std::string, ErrorText>
write_text (const Value& value, bool pretty)
{
  Writer writer { pretty, {}, {} };
  if (!writer.write (value, 0))
    return ErrorText { writer.error };
  return std::move (writer.out);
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

Expected<Value, std::string>
Reader::read_number()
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
  if (!is_float)
    {
      std::string_view digits = literal.substr (negative ? 1 : 0);
      uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars (digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && ptr == digits.data() + digits.size())
        {
          if (!negative)
            return Value (magnitude);
          // -0 and magnitudes beyond the signed range become floating point
          if (magnitude != 0 && magnitude <= uint64_t (std::numeric_limits<int64_t>::max()) + 1)
            return Value (int64_t (0 - magnitude));
        }
    }
  std::string copy (literal);
  double      value = std::strtod (copy.c_str(), nullptr);
  if (std::isinf (value))
    return error_here ("number out of range");
  return Value (value);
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
        if (auto err = enter())
          return *err;
        Value array = Value::array();
        for (bool first = true;; first = false)
          {
            auto more = next_element (first);
            if (!more)
              return more.error();
            if (!*more)
              break;
            auto element = read_value();
            if (!element)
              return element.error();
            array.push_back (std::move (*element));
          }
        leave();
        if (auto err = end_array())
          return *err;
        return array;
      }
    case '{':
      {
        if (auto err = enter())
          return *err;
        Value object = Value::object();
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
