#include "commands/settings.hh"

#include <type_traits>

#include "request.hh"

namespace commands::settings {

void
define (cli::Command& group)
{
  group.subcommand (cli::Command ("get-consent", "Get crash reporting (Sentry) consent status"));
  group.subcommand (cli::Command ("set-consent", "Set crash reporting (Sentry) consent")
                      .option (cli::flag (0, "enabled", "Enable or disable crash reporting (true/false)")));
}

CliResult
dispatch (const cli::Matches& matches, const OutputFormat& format)
{
  if (matches.subcommand_name() == "get-consent")
    return run ({ SettingsCommands::GetConsent {} }, format);
  return run ({ SettingsCommands::SetConsent { matches.subcommand()->flag ("enabled") } }, format);
}

namespace {

CliResult
get_consent (const OutputFormat& format)
{
  auto result = call_app ("settings.get_sentry_consent", json::Value::object());
  if (!result)
    return result.error();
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
set_consent (const SettingsCommands::SetConsent& cmd, const OutputFormat& format)
{
  // the word reflects what was asked for, not the application's answer
  return call_and_report (format, "settings.set_sentry_consent", { { "enabled", cmd.enabled } },
                          std::string ("Crash reporting ") + (cmd.enabled ? "enabled" : "disabled"));
}

}  // namespace

CliResult
run (SettingsCommands command, const OutputFormat& format)
{
  return std::visit (
    [&] (const auto& cmd) -> CliResult {
      using T = std::decay_t<decltype (cmd)>;
      if constexpr (std::is_same_v<T, SettingsCommands::GetConsent>)
        return get_consent (format);
      else
        return set_consent (cmd, format);
    },
    command.command);
}

}  // namespace commands::settings
