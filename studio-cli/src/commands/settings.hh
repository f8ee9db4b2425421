// tolvane-cli settings: crash-reporting consent of the application.
#pragma once

#include <variant>

#include "group.hh"
#include "output.hh"

namespace commands::settings {

struct SettingsCommands
{
  struct GetConsent
  {
  };
  struct SetConsent
  {
    bool enabled = false;  // the flag's presence: without it consent is turned off
  };

  std::variant<GetConsent, SetConsent> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<SettingsCommands> subcommands();
};

CliResult run (SettingsCommands command, const OutputFormat& format);

}  // namespace commands::settings
