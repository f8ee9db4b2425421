// tolvane-cli settings: crash-reporting consent of the application.
#pragma once

#include <variant>

#include "cli.hh"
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
};

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);
CliResult run (SettingsCommands command, const OutputFormat& format);

}  // namespace commands::settings
