// tolvane-cli mastering: show, change and reset the application's mastering
// configuration.
#pragma once

#include <optional>
#include <variant>

#include "group.hh"
#include "json.hh"
#include "output.hh"

namespace commands::mastering {

// The parsed `mastering` subcommand.
struct MasteringCommands
{
  struct Get
  {
  };
  // An option that was not given stays empty.
  struct Set
  {
    std::optional<bool>  enabled;
    std::optional<float> target_lufs;
    std::optional<float> peak_ceiling;
    std::optional<bool>  de_esser;
    std::optional<float> de_esser_freq;
    std::optional<float> de_esser_threshold;
    std::optional<bool>  eq;
    std::optional<bool>  limiter;
    std::optional<float> limiter_threshold;
  };
  struct Reset
  {
  };

  std::variant<Get, Set, Reset> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<MasteringCommands> subcommands();
};

// The configuration that reset saves.
json::Value reset_config();

// The configuration that set saves: the options over the fetched configuration
// over the defaults, every number in single precision, exactly the known members.
json::Value merge_config (const MasteringCommands::Set& options, const json::Value& fetched);

CliResult run (MasteringCommands command, const OutputFormat& format);

}  // namespace commands::mastering
