#include "commands/calendar.hh"

namespace commands::calendar {

void
define (cli::Command&)
{
}

CliResult
dispatch (const cli::Matches&, const OutputFormat&)
{
  return CliError { "not implemented yet", 1 };
}

}  // namespace commands::calendar
