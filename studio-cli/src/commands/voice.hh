// tolvane-cli voice. (Placeholder until the group is built.)
#pragma once

#include "cli.hh"
#include "output.hh"

namespace commands::voice {

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);

}  // namespace commands::voice
