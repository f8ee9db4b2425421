// tolvane-cli timeline: show, save (from a JSON file) and delete the
// multi-track timeline of a script.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "group.hh"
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

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<TimelineCommands> subcommands();
};

CliResult run (TimelineCommands command, const OutputFormat& format);

}  // namespace commands::timeline
