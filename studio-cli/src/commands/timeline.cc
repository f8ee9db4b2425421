#include "commands/timeline.hh"

namespace commands::timeline {

void
define (cli::Command&)
{
}

CliResult
dispatch (const cli::Matches&, const OutputFormat&)
{
  return CliError { "not implemented yet", 1 };
}

}  // namespace commands::timeline
