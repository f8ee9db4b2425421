// The help and usage texts of a command tree (cli.hh).
#pragma once

#include <string>
#include <vector>

#include "cli.hh"

namespace cli {

// Help texts, as -h (short) and --help (long) print them.
std::string help_text (const Command& top, const std::vector<std::string>& path, bool long_help);

// The help of the last command of the chain (the top-level command first).
std::string help_for (const std::vector<const Command *>& chain, bool long_help);

// "Usage: " follows this: the chain's names, "[OPTIONS]", the required
// options and "<COMMAND>" when the last command has subcommands.
std::string usage_line (const std::vector<const Command *>& chain);

}  // namespace cli
