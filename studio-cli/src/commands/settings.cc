#include "commands/settings.hh"

namespace commands::settings {

void
define (cli::Command&)
{
}

CliResult
dispatch (const cli::Matches&, const OutputFormat&)
{
  return CliError { "not implemented yet", 1 };
}

}  // namespace commands::settings
