// tolvane-cli tts. (Placeholder until the group is built.)
#pragma once

#include "cli.hh"
#include "output.hh"

namespace commands::tts {

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);

}  // namespace commands::tts
