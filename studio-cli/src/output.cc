/*
 * Turns results, messages and errors into text for the chosen output format and sends it to
 * standard output or standard error. The print functions switch on the format, build their text
 * with format_value, render_table or the JSON writer, colour parts of it through paint, and hand
 * it to write_out or write_err. Those two return nothing: a failed write is only recorded, one
 * error number per stream, so a caller learns of it from flush_out or output_failure after its
 * last output. Whether paint adds colour is also process-wide state, fixed at first use.
 */
#include "output.hh"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "json_writer.hh"
#include "text.hh"

// ---------------------------------------------------------------- format

Expected<OutputFormat, std::string>
OutputFormat::from_str (std::string_view text)
{
  // Only the copy is lowered, so "JSON" selects Json while an unknown "Xml" is quoted back in the
  // message as it was typed.
  std::string lower = to_lower (text);
  if (lower == "human")
    return OutputFormat (Human);
  if (lower == "json")
    return OutputFormat (Json);
  if (lower == "quiet")
    return OutputFormat (Quiet);
  return "Invalid format: " + std::string (text) + ". Use 'human', 'json', or 'quiet'";
}

// ---------------------------------------------------------------- colours

bool
decide_colors (const char *clicolor_force, const char *no_color, const char *clicolor, bool stdout_is_terminal)
{
  // Only the exact text "0" counts as zero. A variable that is set but empty does not, so an empty
  // CLICOLOR_FORCE forces colours on.
  auto is_zero = [] (const char *value) { return std::string_view (value) == "0"; };
  // The order of the tests is the precedence: CLICOLOR_FORCE=1 wins over NO_COLOR, while
  // CLICOLOR_FORCE=0 forces nothing and falls through to the tests below.
  if (clicolor_force && !is_zero (clicolor_force))
    return true;
  if (no_color)
    return false;
  // CLICOLOR can only switch colours off. With CLICOLOR=1 the terminal test still decides.
  if (clicolor && is_zero (clicolor))
    return false;
  return stdout_is_terminal;
}

namespace {

// A variable whose value is not valid Unicode counts as unset.
const char *
unicode_env (const char *name)
{
  const char *value = getenv (name);
  if (value && !is_valid_utf8 (value))
    return nullptr;
  return value;
}

std::once_flag color_once;
bool           color_on = false;

}  // namespace

bool
colors_enabled()
{
  std::call_once (color_once, [] {
    // Standard output alone is tested, and the answer holds for text sent to standard error too.
    // Changes to the environment after the first call have no effect.
    color_on = decide_colors (unicode_env ("CLICOLOR_FORCE"), unicode_env ("NO_COLOR"),
                              unicode_env ("CLICOLOR"), isatty (STDOUT_FILENO));
  });
  return color_on;
}

std::string
paint (std::string_view text, Color color, Emphasis emphasis)
{
  // With neither a colour nor an emphasis the sequence would carry no number, so the text goes out
  // bare even when colours are on.
  if (!colors_enabled() || (color == Color::None && emphasis == Emphasis::None))
    return std::string (text);

  std::string out = "\x1b[";
  if (emphasis != Emphasis::None)
    out += std::to_string (int (emphasis));
  // The semicolon stands only between two numbers: bold green gives "1;32", green alone "32",
  // dimmed alone "2".
  if (emphasis != Emphasis::None && color != Color::None)
    out += ';';
  if (color != Color::None)
    out += std::to_string (int (color));
  out += 'm';
  out += text;
  // The reset ends all attributes, so text painted inside already painted text would also end the
  // outer colour.
  out += "\x1b[0m";
  return out;
}

std::string
paint (std::string_view text, Emphasis emphasis)
{
  return paint (text, Color::None, emphasis);
}

// ---------------------------------------------------------------- printing

namespace {

// The error numbers of the first failed writes (0: none failed).
int stdout_error = 0;
int stderr_error = 0;

// Each stream passes its own error variable, which keeps the first failure: later ones do not
// overwrite it, and later writes are still attempted.
void
put (FILE *stream, int& first_error, std::string_view text)
{
  if (text.empty())
    return;
  // errno is cleared first so that a stale value is not taken for this failure. Should the write
  // fail without setting it, EIO is recorded, since 0 means that nothing failed.
  errno = 0;
  if (fwrite (text.data(), 1, text.size(), stream) != text.size() && first_error == 0)
    first_error = errno ? errno : EIO;
}

}  // namespace

void
write_out (std::string_view text)
{
  put (stdout, stdout_error, text);
}

void
write_err (std::string_view text)
{
  put (stderr, stderr_error, text);
}

std::optional<int>
flush_out()
{
  // Buffered text may reach the system only here, so an error such as a full disk can first show
  // at this point. An error already recorded by an earlier write is kept.
  errno = 0;
  if (fflush (stdout) != 0 && stdout_error == 0)
    stdout_error = errno ? errno : EIO;
  if (stdout_error)
    return stdout_error;
  return std::nullopt;
}

std::optional<int>
output_failure()
{
  // A failure of standard output is returned at once, without flushing standard error here, and so
  // hides a failure of the latter.
  if (auto failure = flush_out())
    return failure;
  errno = 0;
  if (fflush (stderr) != 0 && stderr_error == 0)
    stderr_error = errno ? errno : EIO;
  if (stderr_error)
    return stderr_error;
  return std::nullopt;
}

CliError
write_failure (int errnum)
{
  return CliError { "Failed to write output: " + os_error_text (errnum), exit_status::FAILURE };
}

void
print_line (std::string_view text)
{
  write_out (std::string (text) + "\n");
}

std::string
pretty_json (const json::Value& value)
{
  auto text = json::write_pretty (value);
  return text ? *text : std::string();
}

void
print_json (const json::Value& value)
{
  // nothing is written when the writer fails: the line stays empty
  json::write_pretty_to (value, [] (std::string_view piece) { write_out (piece); });
  write_out ("\n");
}

std::vector<std::string>
format_object_members (const json::Value& object)
{
  std::vector<std::string> texts;
  // format_value calls back into this function for nested objects, so the recursion goes as deep
  // as the value: {"a": {"b": 1}} yields the single text "a: {b: 1}".
  for (const auto& [key, value] : object.items())
    texts.push_back (key + ": " + format_value (value));
  return texts;
}

std::vector<std::string>
format_array_elements (const json::Value& array)
{
  std::vector<std::string> texts;
  for (const auto& element : array)
    texts.push_back (format_value (element));
  return texts;
}

namespace {

std::string
join (const std::vector<std::string>& parts, std::string_view separator)
{
  std::string out;
  for (size_t i = 0; i < parts.size(); i++)
    {
      // The separator goes before every part but the first. No parts give an empty text, which is
      // how an empty array becomes "[]".
      if (i)
        out += separator;
      out += parts[i];
    }
  return out;
}

}  // namespace

std::string
format_value (const json::Value& value)
{
  switch (value.type())
    {
    case json::Value::value_t::null:
      return paint ("null", Emphasis::Dimmed);
    case json::Value::value_t::boolean:
      return value.get<bool>() ? paint ("true", Color::Green) : paint ("false", Color::Red);
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return paint (json::number_text (value), Color::Cyan);
    case json::Value::value_t::string:
      // Strings come out raw, without quotes or escapes, so a line feed inside one stays a line
      // feed and the rendering may span several lines.
      return value.get<std::string>();
    case json::Value::value_t::array:
      return "[" + join (format_array_elements (value), ", ") + "]";
    case json::Value::value_t::object:
      return "{" + join (format_object_members (value), ", ") + "}";
    default:
      return std::string();
    }
}

void
print_value (const OutputFormat& format, const json::Value& value)
{
  switch (format)
    {
    case OutputFormat::Json:
      print_json (value);
      break;
    case OutputFormat::Quiet:
      break;
    case OutputFormat::Human:
      // Only the outermost level is spread over lines; nested values stay inline. [5, [1, 2]]
      // prints "[0] 5" and "[1] [1, 2]". An empty array or object prints nothing, not even a line
      // feed.
      if (value.is_array())
        {
          size_t index = 0;
          for (const auto& element : value)
            write_out ("[" + std::to_string (index++) + "] " + format_value (element) + "\n");
        }
      else if (value.is_object())
        {
          for (const auto& [key, member] : value.items())
            write_out (paint (key, Color::BrightBlue) + ": " + format_value (member) + "\n");
        }
      else
        write_out (format_value (value) + "\n");
      break;
    }
}

void
print_ok (const OutputFormat& format, std::string_view message)
{
  switch (format)
    {
    case OutputFormat::Human:
      write_out (paint ("OK", Color::Green, Emphasis::Bold) + " " + std::string (message) + "\n");
      break;
    case OutputFormat::Json:
      {
        // Text in JSON has to be valid UTF-8, so invalid sequences in the message are replaced
        // before it goes into the object.
        json::Value object = { { "message", utf8_lossy (message) }, { "success", true } };
        print_json (object);
        break;
      }
    case OutputFormat::Quiet:
      break;
    }
}

void
print_outcome (const OutputFormat& format, const json::Value& result, std::string_view message,
               const std::optional<std::string>& quiet_value)
{
  switch (format)
    {
    case OutputFormat::Human:
      print_ok (format, message);
      break;
    case OutputFormat::Json:
      print_json (result);
      break;
    case OutputFormat::Quiet:
      if (quiet_value)
        print_line (*quiet_value);
      break;
    }
}

void
print_error (const OutputFormat& format, const CliError& error)
{
  switch (format)
    {
    case OutputFormat::Human:
      write_err (paint ("Error:", Color::Red, Emphasis::Bold) + " " + error.message + "\n");
      break;
    case OutputFormat::Json:
      {
        json::Value inner = { { "code", error.code }, { "message", utf8_lossy (error.message) } };
        json::Value object = { { "error", inner } };
        // print_json writes to standard output, so the error is rendered to a string first and
        // sent to standard error.
        write_err (pretty_json (object) + "\n");
        break;
      }
    case OutputFormat::Quiet:
      break;
    }
}

namespace {

// The result has at least one line: "" gives one empty line, and "a\n" gives "a" and an empty
// line.
std::vector<std::string>
split_lines (const std::string& text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;)
    {
      size_t nl = text.find ('\n', start);
      if (nl == std::string::npos)
        {
          lines.push_back (text.substr (start));
          return lines;
        }
      lines.push_back (text.substr (start, nl - start));
      start = nl + 1;
    }
}

}  // namespace

// Works in two passes: the first splits all cells into lines and measures the columns, the second
// draws. The headers are row 0 of the table and are measured and drawn like the rest. A header
// "ID" over a cell "7" gives width 2, the border "+----+" and the lines "| ID |" and "| 7  |".
std::string
render_table (const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows)
{
  const size_t n_columns = headers.size();

  // every row as its cells' lines, cells beyond the headers ignored, missing ones empty
  auto cell_lines = [&] (const std::vector<std::string>& row) {
    std::vector<std::vector<std::string>> cells (n_columns);
    for (size_t c = 0; c < n_columns; c++)
      cells[c] = split_lines (c < row.size() ? row[c] : std::string());
    return cells;
  };
  std::vector<std::vector<std::vector<std::string>>> table;
  table.push_back (cell_lines (headers));
  for (const auto& row : rows)
    table.push_back (cell_lines (row));

  // Widths are terminal columns, not bytes: colour sequences count 0 and wide characters 2, so
  // painted cells still line up.
  std::vector<size_t> widths (n_columns, 0);
  for (const auto& row : table)
    for (size_t c = 0; c < n_columns; c++)
      for (const auto& line : row[c])
        widths[c] = std::max (widths[c], display_width (line));

  std::string border = "+";
  for (size_t c = 0; c < n_columns; c++)
    border += std::string (widths[c] + 2, '-') + "+";

  std::string out = border;
  for (const auto& row : table)
    {
      // The tallest cell sets the height of the row. Beside "a\nb", a cell "c" shows "c" on the
      // first line and blanks on the second.
      size_t height = 1;
      for (const auto& cell : row)
        height = std::max (height, cell.size());
      for (size_t l = 0; l < height; l++)
        {
          out += "\n|";
          for (size_t c = 0; c < n_columns; c++)
            {
              const std::string line = l < row[c].size() ? row[c][l] : std::string();
              // The subtraction is unsigned and cannot wrap, because widths[c] is the maximum over
              // these same lines. Measuring differently here and above would break that.
              out += " " + line + std::string (widths[c] - display_width (line), ' ') + " |";
            }
        }
      out += "\n" + border;
    }
  return out;
}

void
print_table_cells (const OutputFormat& format, const std::vector<std::string>& headers,
                   const std::vector<std::vector<std::string>>& rows, const json::Value& json_value)
{
  switch (format)
    {
    case OutputFormat::Human:
      if (rows.empty())
        write_out (paint ("No items found.", Emphasis::Dimmed) + "\n");
      else
        write_out (render_table (headers, rows) + "\n");
      break;
    case OutputFormat::Json:
      print_json (json_value);
      break;
    case OutputFormat::Quiet:
      // Only the number of rows matters here; print_table passes rows without cells in this form.
      write_out (std::to_string (rows.size()) + "\n");
      break;
    }
}

std::string
rule (int width)
{
  std::string out;
  // The width counts characters, not bytes. Zero or a negative width gives an empty text.
  for (int i = 0; i < width; i++)
    out += "\u2500";
  return out;
}

void
print_heading (const OutputFormat& format, std::string_view title, int rule_width, Color color, Emphasis emphasis)
{
  if (format != OutputFormat::Human)
    return;
  write_out (paint (title, color, emphasis) + "\n" + rule (rule_width) + "\n");
}

CliResult
confirm_destructive (const OutputFormat& format, bool force, std::string_view warning, Confirm kind)
{
  // No answer is read from the user: in human form without force this always ends in an error, and
  // the command has to be run again with --force.
  if (force || format != OutputFormat::Human)
    return {};
  write_err (paint (warning, Color::Yellow) + "\n");
  if (kind == Confirm::Disconnection)
    {
      write_err ("Use --force to confirm disconnection.\n");
      return CliError::invalid_args ("Disconnection cancelled. Use --force to confirm.");
    }
  write_err ("Use --force to confirm deletion.\n");
  return CliError::invalid_args ("Deletion cancelled. Use --force to confirm.");
}
