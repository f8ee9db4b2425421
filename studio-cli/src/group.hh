// What the command groups share in their command-line part: the subcommand
// table that a group's `define` and `dispatch` are made from, and the options
// that several groups define alike.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli.hh"
#include "errors.hh"
#include "output.hh"

// One row of a group's subcommand table: the subcommand's command line (name,
// help text, options) and the reading of its matches into the group's command
// value, so that each subcommand is named in one place.
template<class Commands>
struct Subcommand
{
  // The group's variant of one struct per subcommand (Commands::command).
  using Variant = decltype (Commands::command);
  using Read = std::function<Variant (const cli::Matches&)>;

  Subcommand (cli::Command command, Read read) : command (std::move (command)), read (std::move (read)) {}
  // A subcommand without options of its own: always this value.
  Subcommand (cli::Command command, Variant value) :
    command (std::move (command)),
    read ([value = std::move (value)] (const cli::Matches&) { return value; })
  {
  }

  cli::Command command;
  Read         read;
};

template<class Commands>
using Subcommands = std::vector<Subcommand<Commands>>;

// The `define` and `dispatch` of main.cc's table for a group with a
// Commands type: a struct that holds the chosen subcommand's value in
// `command` and lists its subcommands in `static Subcommands<Commands>
// subcommands()`, and whose namespace has `CliResult run (Commands, const
// OutputFormat&)`.

// Adds the group's subcommands, in table order (the help order).
template<class Commands>
void
define_group (cli::Command& group)
{
  for (auto& row : Commands::subcommands())
    group.subcommand (std::move (row.command));
}

// Reads the chosen subcommand's matches into the group's command value and
// runs it.
template<class Commands>
CliResult
dispatch_group (const cli::Matches& matches, const OutputFormat& format)
{
  const std::string name = matches.subcommand_name();
  for (const auto& row : Commands::subcommands())
    if (row.command.name() == name)
      return run (Commands { row.read (*matches.subcommand()) }, format);  // the group's own run, found by its type
  // the parser accepts no other subcommand
  return CliError { "the subcommand '" + name + "' wasn't recognized", exit_status::USAGE };
}

// The required "-i, --id <ID>" of the item a subcommand acts on.
cli::Option id_option (std::string help);

// The "-f, --force" that skips the confirmation of a deletion (confirm_destructive).
cli::Option force_option();
