// tolvane-cli status: whether the application runs, its version and engine.
#pragma once

#include <string>
#include <string_view>

#include "cli.hh"
#include "output.hh"

namespace commands::status {

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);
CliResult run (const OutputFormat& format);

// The name the status view shows for an engine identifier.
std::string engine_display_name (std::string_view engine);

}  // namespace commands::status
