// The JSON reader: positioned messages in the form users see ("... at line L
// column C"), the nesting limit, and no text that is not valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expected.hh"
#include "json.hh"
#include "json_array_sizes.hh"

namespace json {

// The whole text must hold exactly one JSON value, optionally surrounded by
// white space. The error message ends in " at line L column C". In objects the
// last of repeated keys wins.
Expected<Value, std::string> parse (std::string_view text);

// A cursor over JSON text for decoders of fixed records, which need the
// positioned messages of the reader while they walk an object themselves.
class Reader
{
public:
  explicit Reader (std::string_view text);

  // Skips white space; the next byte, or -1 at the end.
  int  peek();
  void advance();

  // A message with the position of the last consumed byte / of the next byte.
  std::string error_here (std::string_view message) const;
  std::string error_at_peek (std::string_view message) const;

  Expected<Value, std::string>       read_value();
  Expected<std::string, ErrorText> read_string();  // at the opening quote

  // Container bookkeeping for record decoders: enter at '{' or '[' (checks the
  // depth and consumes the bracket); leave after the closing one.
  std::optional<std::string> enter();
  void                       leave();

  // Between members or elements: the next key / element, or nothing at the end.
  // first is true before the first member.
  Expected<bool, std::string> next_member (bool first, std::string& key);
  Expected<bool, std::string> next_element (bool first);
  std::optional<std::string>  member_colon();
  std::optional<std::string>  end_object();
  std::optional<std::string>  end_array();

  // After the value: only white space may follow.
  std::optional<std::string> finish();

  // Describes the next value for a type error ("string \"x\"", "integer `5`",
  // "null", "sequence", "map"); consumes a scalar, not a container.
  Expected<std::string, ErrorText> describe_unexpected();
  // The type error for the next value, "invalid type: <its description>,
  // expected <expected>" at its position (or the reader's own error).
  std::string invalid_type (std::string_view expected);

private:
  struct Number
  {
    enum Kind { Unsigned, Integer, Float } kind = Unsigned;
    uint64_t u = 0;
    int64_t  i = 0;
    double   d = 0;
  };

  std::string position_text (size_t index) const;
  Expected<Number, std::string> read_number_parts();
  // An integer without fraction or exponent that fits its type, appended as
  // read_number would make it; false (nothing consumed) for any other text.
  bool                          read_plain_integer (Value::array_t& elements);
  Expected<Value, std::string>  read_number();
  Expected<Value, std::string> read_literal (std::string_view rest, Value value);
  std::optional<std::string>   read_string_into (std::string& out);
  std::optional<std::string>   read_escape (std::string& out);
  Expected<uint16_t, std::string> read_hex4();

  std::string_view m_text;
  size_t           m_pos = 0;
  int              m_remaining_depth = MAX_DEPTH;
  ArraySizes       m_array_sizes;
};

}  // namespace json
