// tolvane-cli script. (Placeholder until the group is built.)
#pragma once

#include "cli.hh"
#include "output.hh"

namespace commands::script {

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);

}  // namespace commands::script
