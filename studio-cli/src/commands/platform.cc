/*
 * Turns a parsed platform subcommand into a request to the application and prints what comes back.
 * The matches of a command line become one alternative of the command variant, and the public run
 * at the end visits it to reach the overload for that type. The overloads supply the request name,
 * parameters and wording, while shared helpers do the calling and printing. PlatformRow picks the
 * listing's columns out of the answer.
 */
#include "commands/platform.hh"

#include "request.hh"
#include "text.hh"

namespace commands::platform {

Subcommands<PlatformCommands>
PlatformCommands::subcommands()
{
  auto platform = [] {
    return cli::text ('p', "platform", "PLATFORM", "Platform name (spotify, buzzsprout, transistor)").required();
  };
  // The values are dereferenced without a check, which holds because platform() marks its option
  // as required.
  return {
    { cli::Command ("list", "List connected platforms"), List {} },
    { cli::Command ("get", "Get platform connection details").option (platform()),
      [] (const cli::Matches& m) { return Get { *m.text ("platform") }; } },
    { cli::Command ("disconnect", "Disconnect a platform").option (platform()).option (force_option()),
      [] (const cli::Matches& m) { return Disconnect { *m.text ("platform"), m.flag ("force") }; } },
  };
}

PlatformRow
PlatformRow::from_json (const json::Value& element)
{
  // Nineteen characters are exactly YYYY-MM-DDTHH:MM:SS, so fractions of a second and the zone are
  // cut off.
  return { json::member_string (element, "platform"), json::member_string (element, "status", "unknown"),
           json::member_string (element, "account_name", "-"),
           truncate_chars (json::member_string (element, "connected_at", "-"), 19) };
}

namespace {

CliResult
run (const PlatformCommands::List&, const OutputFormat& format)
{
  // connecting happens in the application, so say where
  return call_and_list<PlatformRow> (format, "platform.list", json::Value::object(), "Platform Connections", 60,
                                     paint ("No platforms connected.", Emphasis::Dimmed) + "\n\n"
                                       + paint ("Connect platforms in Tolvane: Settings > Platforms", Emphasis::Dimmed)
                                       + "\n");
}

CliResult
run (const PlatformCommands::Get& cmd, const OutputFormat& format)
{
  return call_and_show (format, "platform.get", { { "platform", cmd.platform } }, "Platform Connection", 40);
}

CliResult
run (const PlatformCommands::Disconnect& cmd, const OutputFormat& format)
{
  // The helper gets the force flag with the warning, and Confirm::Disconnection in place of the
  // default that project delete relies on.
  return confirm_and_report (format, cmd.force,
                             "Warning: This will disconnect " + cmd.platform + " and remove stored credentials.",
                             "platform.disconnect", { { "platform", cmd.platform } }, "Disconnected from " + cmd.platform,
                             Confirm::Disconnection);
}

}  // namespace

CliResult
run (PlatformCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::platform
