#include "commands/pronunciation.hh"

namespace commands::pronunciation {

void
define (cli::Command&)
{
}

CliResult
dispatch (const cli::Matches&, const OutputFormat&)
{
  return CliError { "not implemented yet", 1 };
}

}  // namespace commands::pronunciation
