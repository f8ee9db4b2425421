// tolvane-cli calendar. (Placeholder until the group is built.)
#pragma once

#include "cli.hh"
#include "output.hh"

namespace commands::calendar {

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);

}  // namespace commands::calendar
