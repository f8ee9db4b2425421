// tolvane-cli timeline: show, save (from a JSON file) and delete the
// multi-track timeline of a script.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "cli.hh"
#include "output.hh"

namespace commands::timeline {

struct TimelineCommands
{
  struct Get
  {
    int64_t script_id = 0;
  };
  struct Save
  {
    int64_t     script_id = 0;
    std::string file;
  };
  struct Delete
  {
    int64_t script_id = 0;
    bool    force = false;
  };

  std::variant<Get, Save, Delete> command;
};

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);
CliResult run (TimelineCommands command, const OutputFormat& format);

}  // namespace commands::timeline
