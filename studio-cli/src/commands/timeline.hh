// tolvane-cli timeline. (Placeholder until the group is built.)
#pragma once

#include "cli.hh"
#include "output.hh"

namespace commands::timeline {

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);

}  // namespace commands::timeline
