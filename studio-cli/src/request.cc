/*
 * Sends a request to the application and shows its answer through the printing functions of
 * output.hh. call_app is the common first step and uses a new IpcClient for each request; when it
 * fails, the other functions return its error without printing an answer, leaving the report to
 * their caller.
 */
#include "request.hh"

#include <optional>

#include "client.hh"

Expected<json::Value, CliError>
call_app (std::string_view method, json::Value params)
{
  auto result = IpcClient().call (method, std::move (params));
  if (!result)
    return CliError::from (result.error());
  return std::move (*result);
}

CliResult
call_and_report (const OutputFormat& format, std::string_view method, json::Value params, std::string_view message)
{
  auto result = call_app (method, std::move (params));
  if (!result)
    return result.error();
  print_outcome (format, *result, message);
  return {};
}

CliResult
confirm_and_report (const OutputFormat& format, bool force, std::string_view warning, std::string_view method,
                    json::Value params, std::string_view message, Confirm kind)
{
  // The confirmation comes before the request, so a refused command sends nothing.
  if (auto confirmed = confirm_destructive (format, force, warning, kind); !confirmed)
    return confirmed;
  return call_and_report (format, method, std::move (params), message);
}

CliResult
call_and_report_created (const OutputFormat& format, std::string_view method, json::Value params,
                         std::string_view message, std::string_view suffix)
{
  auto result = call_app (method, std::move (params));
  if (!result)
    return result.error();

  // An answer {"id": 7} gives "(ID: 7)" in human form and "7" in quiet form. Without an integer
  // id, quiet stays unset and prints nothing.
  std::optional<int64_t>     id = json::find_int (*result, "id");
  std::optional<std::string> quiet;
  if (id)
    quiet = std::to_string (*id);
  print_outcome (format, *result,
                 std::string (message) + " (ID: " + std::to_string (id.value_or (0)) + ")" + std::string (suffix),
                 quiet);
  return {};
}

CliResult
call_and_show (const OutputFormat& format, std::string_view method, json::Value params, std::string_view title,
               int rule_width)
{
  auto result = call_app (method, std::move (params));
  if (!result)
    return result.error();
  // Both calls check the format themselves, so the heading appears in human form only.
  print_heading (format, title, rule_width);
  print_value (format, *result);
  return {};
}
