#include "commands/platform.hh"

#include <type_traits>

#include "request.hh"
#include "text.hh"

namespace commands::platform {

PlatformRow
PlatformRow::from_json (const json::Value& element)
{
  return { json::member_string (element, "platform"), json::member_string (element, "status", "unknown"),
           json::member_string (element, "account_name", "-"),
           truncate_chars (json::member_string (element, "connected_at", "-"), 19) };
}

std::vector<std::string>
PlatformRow::headers()
{
  return { "Platform", "Status", "Account", "Connected" };
}

std::vector<std::string>
PlatformRow::cells() const
{
  return { platform, status, account_name, connected_at };
}

void
define (cli::Command& group)
{
  auto platform = [] {
    return cli::text ('p', "platform", "PLATFORM", "Platform name (spotify, buzzsprout, transistor)").required();
  };
  group.subcommand (cli::Command ("list", "List connected platforms"));
  group.subcommand (cli::Command ("get", "Get platform connection details").option (platform()));
  group.subcommand (cli::Command ("disconnect", "Disconnect a platform")
                      .option (platform())
                      .option (cli::flag ('f', "force", "Skip confirmation")));
}

CliResult
dispatch (const cli::Matches& matches, const OutputFormat& format)
{
  const std::string name = matches.subcommand_name();
  const cli::Matches sub = *matches.subcommand();
  if (name == "list")
    return run ({ PlatformCommands::List {} }, format);
  if (name == "get")
    return run ({ PlatformCommands::Get { *sub.text ("platform") } }, format);
  return run ({ PlatformCommands::Disconnect { *sub.text ("platform"), sub.flag ("force") } }, format);
}

namespace {

CliResult
list (const OutputFormat& format)
{
  auto result = call_app ("platform.list", json::Value::object());
  if (!result)
    return result.error();
  if (!result->is_array())
    return {};

  std::vector<PlatformRow> rows;
  for (const auto& element : *result)
    rows.push_back (PlatformRow::from_json (element));
  if (format != OutputFormat::Human)
    {
      print_table (format, rows, *result);
      return {};
    }
  print_heading (format, "Platform Connections", 60);
  if (rows.empty())
    // connecting happens in the application, so say where
    write_out (paint ("No platforms connected.", Emphasis::Dimmed) + "\n\n"
               + paint ("Connect platforms in Tolvane: Settings > Platforms", Emphasis::Dimmed) + "\n");
  else
    print_table (format, rows, *result);
  return {};
}

CliResult
disconnect (const PlatformCommands::Disconnect& cmd, const OutputFormat& format)
{
  if (auto confirmed = confirm_destructive (format, cmd.force,
                                            "Warning: This will disconnect " + cmd.platform
                                              + " and remove stored credentials.",
                                            Confirm::Disconnection);
      !confirmed)
    return confirmed;
  return call_and_report (format, "platform.disconnect", { { "platform", cmd.platform } },
                          "Disconnected from " + cmd.platform);
}

}  // namespace

CliResult
run (PlatformCommands command, const OutputFormat& format)
{
  return std::visit (
    [&] (const auto& cmd) -> CliResult {
      using T = std::decay_t<decltype (cmd)>;
      if constexpr (std::is_same_v<T, PlatformCommands::List>)
        return list (format);
      else if constexpr (std::is_same_v<T, PlatformCommands::Get>)
        return call_and_show (format, "platform.get", { { "platform", cmd.platform } }, "Platform Connection", 40);
      else
        return disconnect (cmd, format);
    },
    command.command);
}

}  // namespace commands::platform
