/*
 * Reads and changes the application's crash-reporting consent. The parsed subcommand becomes a
 * GetConsent or SetConsent value, and the public run() picks the overload that sends the matching
 * request. No copy of the consent is held here, so get-consent asks the application each time.
 */
#include "commands/settings.hh"

#include "request.hh"

namespace commands::settings {

// get-consent has no options to read, so a ready value stands where set-consent has a function
// that reads its matches.
Subcommands<SettingsCommands>
SettingsCommands::subcommands()
{
  return {
    { cli::Command ("get-consent", "Get crash reporting (Sentry) consent status"), GetConsent {} },
    { cli::Command ("set-consent", "Set crash reporting (Sentry) consent")
        .option (cli::flag (0, "enabled", "Enable or disable crash reporting (true/false)")),
      [] (const cli::Matches& m) { return SetConsent { m.flag ("enabled") }; } },
  };
}

namespace {

CliResult
run (const SettingsCommands::GetConsent&, const OutputFormat& format)
{
  auto result = call_app ("settings.get_sentry_consent", json::Value::object());
  if (!result)
    return result.error();
  // The other formats get the reply itself; the human view reduces it to the sentry_consent flag.
  if (format != OutputFormat::Human)
    {
      print_value (format, *result);
      return {};
    }
  bool consent = json::member_bool (*result, "sentry_consent");
  print_heading (format, "Crash Reporting Settings", 40);
  write_out ("Crash reporting: " + (consent ? paint ("Enabled", Color::Green) : paint ("Disabled", Color::Red)) + "\n");
  return {};
}

CliResult
run (const SettingsCommands::SetConsent& cmd, const OutputFormat& format)
{
  // the word reflects what was asked for, not the application's answer
  return call_and_report (format, "settings.set_sentry_consent", { { "enabled", cmd.enabled } },
                          std::string ("Crash reporting ") + (cmd.enabled ? "enabled" : "disabled"));
}

}  // namespace

CliResult
run (SettingsCommands command, const OutputFormat& format)
{
  // to the overload for the chosen subcommand
  return std::visit ([&] (const auto& cmd) { return run (cmd, format); }, command.command);
}

}  // namespace commands::settings
