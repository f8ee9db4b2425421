#include "commands/speaker.hh"

namespace commands::speaker {

void
define (cli::Command&)
{
}

CliResult
dispatch (const cli::Matches&, const OutputFormat&)
{
  return CliError { "not implemented yet", 1 };
}

}  // namespace commands::speaker
