/*
 * Turns a json::Value tree into JSON text, either as one string or as pieces passed to a sink.
 * This takes two passes: check_writable walks the tree first, and Writer::write walks it again
 * with no way to report an error, so the check has to come before the write. Writer gathers text
 * in a growing buffer where m_used marks the end of the real bytes. Given a sink, it empties that
 * buffer between elements and members, and write_pretty_to passes on what is left at the end.
 * Float layout and string escaping are free functions, so Writer and the public helpers produce
 * the same forms.
 */
#include "json_writer.hh"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "text.hh"

namespace json {

// Takes the shortest digits and the exponent from to_chars, then places the decimal point itself.
// A finite result has a point or an exponent in every branch, so it stays distinguishable from an
// integer.
std::string
double_text (double value)
{
  if (!std::isfinite (value))
    return "null";
  // Negative zero compares equal to 0, so its sign has to come from signbit.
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
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over: for "1e+02" parsing
  // starts at "02" and gives 2.
  std::from_chars (sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exponent);

  int length = int (digits.size());
  // For 1.5 the digits are 15 and the exponent is 0, so length is 2, kk is 1 and k is -1.
  int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  int k = kk - length;    // value = digits * 10^k
  // Whole numbers: 100 has the digit 1, kk 3 and k 2, which gives "1", "00" and ".0". 1e15 has kk
  // 16 and is still written out; 1e16 has kk 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16)
    {
      out += digits;
      out.append (k, '0');
      out += ".0";
    }
  else if (kk > 0 && kk <= 16)
    {
      // k is negative here, so kk is less than length and at least one digit remains after the
      // point: 12.5 has digits 125 and kk 2.
      out += digits.substr (0, kk);
      out += '.';
      out += digits.substr (kk);
    }
  else if (kk > -5 && kk <= 0)
    {
      // 0.00001 has kk -4, so four zeros stand between the point and the 1. 0.000001 has kk -5 and
      // becomes 1e-6.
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
  // Unsigned is tested first, so a value above the int64_t range is read as uint64_t.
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
  // The parameter is unsigned so that UTF-8 bytes from 0x80 up compare as large values and not as
  // negative ones, which would pass for control characters.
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

// The text must not point into out, because appending the opening quote may already move the
// storage of out.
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

  // Appends the value at the current end of the buffer, calling itself for nested values. indent
  // is the column of the line that holds the value; children sit two further in, and the closing
  // bracket returns to indent.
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
          // In pretty form the comma and line feed leave room for 14 spaces, so deeper arrays take
          // the general path. In compact form the separator is a single comma and always fits.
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
                  // All 16 bytes are copied whatever the separator's length, then at moves on by
                  // the real length. The surplus is overwritten by the digits or lies past m_used.
                  // The longest 64-bit integer takes 20 characters, so the 24 reserved suffice and
                  // the to_chars error code needs no test.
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
    // Cuts off the unused tail of the buffer. m_used keeps its value while the buffer is moved
    // away, so this must be the last call on the writer.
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

  // Returns the write position with at least n bytes behind it; the caller advances m_used. The
  // pointer holds only until the buffer next grows. m_used never exceeds the buffer size, so the
  // subtraction cannot wrap.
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
    // Doubling keeps repeated growth cheap, while m_used + n covers a request larger than that:
    // with 256 bytes, 250 used and 40 wanted, the size becomes 512.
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
    // Buffered text has to go out first, or the long piece would overtake what precedes it. The
    // length counts per unescaped run, so a long string full of escapes still gathers in the
    // buffer.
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

  // Called between elements and members, so the buffer can pass PIECE before it is emptied. Its
  // storage is reused afterwards, so the sink must finish with the view before it returns.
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
  // The last stretch is usually shorter than PIECE, so hand_over has left it in the buffer.
  if (!writer.rest().empty())
    sink (writer.rest());
  return std::nullopt;
}

}  // namespace json
