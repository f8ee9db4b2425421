// The steps most commands take with the application: send one request, turn
// a failure into the command's error, and show the answer in one of the usual
// views.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected.hh"
#include "json.hh"
#include "output.hh"

// The result of the request (never null), or its failure as the command's
// error (CliError::from).
Expected<json::Value, CliError> call_app (std::string_view method, json::Value params);

// An option the user may leave out, as a request member: set only when given.
template<class T>
void
set_optional (json::Value& params, const char *key, const std::optional<T>& value)
{
  if (value)
    params[key] = *value;
}

// An option the user may leave out, as a member the application always
// expects: the value, or null when the option was not given.
template<class T>
json::Value
value_or_null (const std::optional<T>& value)
{
  return value ? json::Value (*value) : json::Value (nullptr);
}

// A request whose success is one line. human: "OK" and the message; json:
// the result; quiet: nothing.
CliResult call_and_report (const OutputFormat& format, std::string_view method, json::Value params,
                           std::string_view message);

// A destructive request: the --force confirmation (confirm_destructive) and,
// when it lets the command proceed, call_and_report.
CliResult confirm_and_report (const OutputFormat& format, bool force, std::string_view warning, std::string_view method,
                              json::Value params, std::string_view message, Confirm kind = Confirm::Deletion);

// A request that creates something and answers with its "id". human: "OK",
// the message, " (ID: <id>)" and the suffix, 0 standing for an id that is not
// an integer; json: the result; quiet: the id, only when it is an integer.
CliResult call_and_report_created (const OutputFormat& format, std::string_view method, json::Value params,
                                   std::string_view message, std::string_view suffix = "");

// A request for one item. human: the heading (title and a rule) and the
// result's members; json: the result; quiet: nothing.
CliResult call_and_show (const OutputFormat& format, std::string_view method, json::Value params,
                         std::string_view title, int rule_width);

// A listing request. An answer that is not an array shows nothing at all;
// otherwise each element becomes a Row (see print_table) under the heading in
// human form, the answer is printed as it came in json form, and the number of
// rows in quiet form. An empty listing in human form shows empty_text when
// one is given, else the table's "No items found.".
template<class Row>
CliResult
call_and_list (const OutputFormat& format, std::string_view method, json::Value params, std::string_view title,
               int rule_width, std::string_view empty_text = "")
{
  auto result = call_app (method, std::move (params));
  if (!result)
    return result.error();
  if (!result->is_array())
    return {};

  // json shows the answer, the other forms its rows: only what is shown is held
  std::vector<Row> rows;
  if (format != OutputFormat::Json)
    {
      rows.reserve (result->size());
      for (const auto& element : *result)
        rows.push_back (Row::from_json (element));
      json::dismantle (*result);
    }
  print_heading (format, title, rule_width);
  if (format == OutputFormat::Human && rows.empty() && !empty_text.empty())
    write_out (empty_text);
  else
    print_table (format, rows, *result);
  return {};
}
