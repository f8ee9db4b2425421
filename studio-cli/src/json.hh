// JSON values for tolvane-cli: nlohmann::json with sorted objects, their
// disposal, and the lenient readers of result members. The text in both
// directions is our own: json_writer.hh and json_reader.hh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "expected.hh"

namespace json {

using Value = nlohmann::json;

// Containers may nest this deep, counting the outermost one, before a text is refused.
constexpr int MAX_DEPTH = 128;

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

// Empties every array and object of the value, innermost first. The
// library's own destructor moves all elements of a container onto a stack of
// its own first: for a large reply that is as much memory again, and it
// throws where nothing may when memory runs out.
void dismantle (Value& value) noexcept;

// A value the program builds itself (rows in their json form, a document
// read from a file on its way into a request, the results of many requests),
// retired like a reply when it ends, also when running out of memory unwinds
// past it: the library's destructor could not take it apart then.
// Every value whose size follows a reply, a file or the input is held in one.
class Owned
{
public:
  Owned (Value value = Value()) noexcept : m_value (std::move (value)) {}
  Owned (const Owned&) = delete;
  Owned& operator= (const Owned&) = delete;
  ~Owned() { retire (m_value); }

  Value&       operator*() noexcept        { return m_value; }
  const Value& operator*() const noexcept  { return m_value; }
  Value       *operator->() noexcept       { return &m_value; }
  const Value *operator->() const noexcept { return &m_value; }
private:
  Value m_value;
};

// object[key] = std::move (value), where the value leaves its holder only
// once the member exists. The plain assignment takes its value by value, and
// the compiler moves it there before making the member: running out of memory
// for the member would leave the value to the library's destructor. A member
// of that key that was there before is taken apart.
void set_member (Value& object, const std::string& key, Value&& value);

// An object of plain members (texts, numbers, booleans, null), such as a row
// in its json form. The library's initializer lists leave temporaries behind
// whose destructors need memory, so values made by the thousand are made
// from the map itself, which can fail at any point and unwind cleanly.
inline Value
flat_object (Value::object_t members)
{
  return Value (std::move (members));
}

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
