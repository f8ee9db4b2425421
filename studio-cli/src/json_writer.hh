// The JSON text that users and the application see: the number forms, the
// compact layout of requests and the pretty layout of output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "expected.hh"
#include "json.hh"

namespace json {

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

}  // namespace json
