// What every command prints through: the output format, colours, tables, JSON
// values, success and error lines, headings and the --force confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hh"
#include "expected.hh"
#include "json.hh"

// ---------------------------------------------------------------- format

class OutputFormat
{
public:
  enum Value { Human, Json, Quiet };

  constexpr OutputFormat (Value value = Human) : m_value (value) {}
  constexpr operator Value() const { return m_value; }

  // "human", "json" or "quiet" in any case; else the message for the user.
  static Expected<OutputFormat, std::string> from_str (std::string_view text);
private:
  Value m_value;
};

// ---------------------------------------------------------------- colours

enum class Color { None = 0, Red = 31, Green = 32, Yellow = 33, Cyan = 36,
                   BrightBlack = 90, BrightGreen = 92, BrightBlue = 94, BrightCyan = 96 };
enum class Emphasis { None = 0, Bold = 1, Dimmed = 2 };

// Decided once per process, at the first use, for standard output and error alike.
bool colors_enabled();

// The pure rule behind colors_enabled(); a null pointer is an unset variable.
bool decide_colors (const char *clicolor_force, const char *no_color, const char *clicolor, bool stdout_is_terminal);

// The text as one escape sequence (style;colour), the text, and the reset; the
// bare text when colours are off.
std::string paint (std::string_view text, Color color, Emphasis emphasis = Emphasis::None);
std::string paint (std::string_view text, Emphasis emphasis);

// ---------------------------------------------------------------- printing

// Writes text to standard output / standard error as it is. A write that
// fails is remembered (flush_out, output_failure); nothing is retried.
void write_out (std::string_view text);
void write_err (std::string_view text);

// Hands what standard output holds to the system; the error number of the
// first failed write to standard output, if one failed.
std::optional<int> flush_out();
// The same after all output: the first failed write to standard output, else
// to standard error.
std::optional<int> output_failure();
// The error that ends a run whose output could not be written:
// "Failed to write output: " and the system's text (status 1).
CliError write_failure (int errnum);

// The text and a line feed on standard output.
void print_line (std::string_view text);

// The value pretty-printed; the empty text should the writer fail.
std::string pretty_json (const json::Value& value);
// The value pretty-printed and a line feed on standard output, the same text as
// pretty_json, written in pieces.
void print_json (const json::Value& value);

// json: the value pretty-printed; quiet: nothing; human: one line per member or
// element, or the value's one-line rendering.
void print_value (const OutputFormat& format, const json::Value& value);

// One-line human rendering, colours embedded when they are on.
std::string              format_value (const json::Value& value);
std::vector<std::string> format_object_members (const json::Value& object);
std::vector<std::string> format_array_elements (const json::Value& array);

// human: "OK" and the message; json: {"message": ..., "success": true}; quiet: nothing.
void print_ok (const OutputFormat& format, std::string_view message);

// The outcome of a command whose human form is a success line. human: "OK"
// and the message; json: the result pretty-printed; quiet: quiet_value on a
// line of its own, or nothing without one.
void print_outcome (const OutputFormat& format, const json::Value& result, std::string_view message,
                    const std::optional<std::string>& quiet_value = std::nullopt);

// On standard error. human: "Error:" and the message; json: {"error": {"code", "message"}}.
void print_error (const OutputFormat& format, const CliError& error);

// The ASCII table of the rows under the headers, without a final line feed.
std::string render_table (const std::vector<std::string>& headers,
                          const std::vector<std::vector<std::string>>& rows);

void print_table_cells (const OutputFormat& format, const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows, const json::Value& json_value);

// A listing. Row provides `static std::vector<std::string> headers()` and
// `std::vector<std::string> cells() const`. human: the table, or "No items
// found." dimmed; json: json_value pretty-printed; quiet: the number of rows.
template<class Row>
void
print_table (const OutputFormat& format, const std::vector<Row>& rows, const json::Value& json_value)
{
  std::vector<std::vector<std::string>> cells;
  if (format == OutputFormat::Human)
    {
      cells.reserve (rows.size());
      for (const auto& row : rows)
        cells.push_back (row.cells());
    }
  else
    cells.resize (rows.size());
  print_table_cells (format, Row::headers(), cells, json_value);
}

// A listing whose json form is its rows (Row::to_json, in order) rather than
// an answer: print_table with that array, which is made for json output alone.
template<class Row>
void
print_rows (const OutputFormat& format, const std::vector<Row>& rows)
{
  json::Owned array = json::Value::array();
  if (format == OutputFormat::Json)
    {
      array->get_ref<json::Value::array_t&>().reserve (rows.size());
      for (const auto& row : rows)
        array->push_back (row.to_json());
    }
  print_table (format, rows, *array);
}

// "─" repeated width times.
std::string rule (int width);

// In human form only: the title (bright blue and bold unless given otherwise)
// and a rule of rule_width characters, each on its own line.
void print_heading (const OutputFormat& format, std::string_view title, int rule_width,
                    Color color = Color::BrightBlue, Emphasis emphasis = Emphasis::Bold);

// The --force confirmation of deleting commands. Proceeds when force is set or
// the format is json or quiet; otherwise prints the warning (yellow) and the
// hint on standard error and returns the "cancelled" error (status 3).
enum class Confirm { Deletion, Disconnection };
CliResult confirm_destructive (const OutputFormat& format, bool force, std::string_view warning,
                               Confirm kind = Confirm::Deletion);
