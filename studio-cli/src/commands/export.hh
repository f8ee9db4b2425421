// tolvane-cli export. (Placeholder until the group is built.) "export" is a C++
// keyword, hence the namespace commands::export_.
#pragma once

#include "cli.hh"
#include "output.hh"

namespace commands::export_ {

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);

}  // namespace commands::export_
