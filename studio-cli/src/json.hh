// JSON text for tolvane-cli. Values live in nlohmann::json (objects are sorted
// maps); the text in both directions is our own: the writer gives the number
// forms and layout that users and the application see, the reader gives
// positioned messages, a nesting limit and refuses invalid UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "expected.hh"

namespace json {

using Value = nlohmann::json;

// Takes a value that is no longer needed and keeps it until the next one is
// retired or release_retired() is called; the last one is left to the end of
// the process, when the system takes back all memory at once. Taking a large
// reply apart costs as much time as printing it, and it is usually the last
// thing a run holds.
void retire (Value& value) noexcept;
// Takes the retired value apart now (before a request, so that two replies
// are never held at once).
void release_retired() noexcept;

}  // namespace json

// Every value a result held is retired when the result ends.
template<>
struct ExpectedDisposal<json::Value>
{
  static void dispose (json::Value& value) noexcept { json::retire (value); }
};

namespace json {

// Containers may nest this deep, counting the outermost one, before a text is refused.
constexpr int MAX_DEPTH = 128;

// Integers as integers; other numbers in their shortest round-trip form with a
// fraction or an exponent (1.5, 100.0, 1e21); non-finite numbers as null.
std::string number_text (const Value& number);
std::string double_text (double value);

// One line without any white space. Fails only on text that is not valid UTF-8.
Expected<std::string, ErrorText> write_compact (const Value& value);
// Two-space indentation, one member or element per line, no final line feed.
Expected<std::string, ErrorText> write_pretty (const Value& value);
// The text of write_pretty handed to sink in pieces, so that a large value is
// never held as text as a whole; fails where write_pretty fails, before any
// piece has been handed over.
std::optional<ErrorText> write_pretty_to (const Value& value, const std::function<void (std::string_view)>& sink);

// Appends the JSON string literal of text (which must be valid UTF-8).
void append_string_literal (std::string& out, std::string_view text);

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

  // Element counts of the large arrays of the text, by the offset of their
  // '[', so that their elements are stored once instead of being moved at
  // every growth (which also needs half as much memory again at the end).
  size_t array_size_hint (size_t offset);
  void   scan_array_sizes();

  std::string_view m_text;
  size_t           m_pos = 0;
  int              m_remaining_depth = MAX_DEPTH;

  bool                                   m_sizes_scanned = false;
  std::vector<std::pair<size_t, size_t>> m_array_sizes;  // (offset, count), by offset
  size_t                                 m_next_size = 0;
};

// Empties every array and object of the value, innermost first. The
// library's own destructor moves all elements of a container onto a stack of
// its own first: for a large reply that is as much memory again, and it
// throws where nothing may when memory runs out.
void dismantle (Value& value) noexcept;

// Lenient member readers for results: a member that is missing or of another
// type gives the default and is never an error.
//  - integer: a number written without fraction or exponent that fits int64
//  - number:  any number (integers converted to the nearest double)
//  - string:  a string
//  - bool:    true or false
int64_t     member_int (const Value& object, std::string_view key, int64_t fallback = 0);
double      member_number (const Value& object, std::string_view key, double fallback = 0);
std::string member_string (const Value& object, std::string_view key, std::string_view fallback = "");
bool        member_bool (const Value& object, std::string_view key, bool fallback = false);

std::optional<int64_t>     as_int (const Value& value);
std::optional<double>      as_number (const Value& value);
std::optional<std::string> as_string (const Value& value);

// The member when the value is an object that has it, else nothing.
const Value *find_member (const Value& object, std::string_view key);
// The member when it is present and of the kind, read as by the lenient
// readers above; nothing when it is missing or of another type.
std::optional<int64_t>     find_int (const Value& object, std::string_view key);
std::optional<double>      find_number (const Value& object, std::string_view key);
std::optional<std::string> find_string (const Value& object, std::string_view key);
std::optional<bool>        find_bool (const Value& object, std::string_view key);
// The member when it is an array, else null.
const Value *find_array (const Value& object, std::string_view key);

// The low 32 bits, read as a signed number (for 32-bit columns).
int32_t low_i32 (int64_t value);

// A double converted to int64, clamped to the range; NaN gives 0.
int64_t clamp_to_i64 (double value);

}  // namespace json
