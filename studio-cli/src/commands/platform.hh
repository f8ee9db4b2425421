// tolvane-cli platform: the application's connections to publishing platforms
// (list, show, disconnect).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "group.hh"
#include "json.hh"
#include "output.hh"

namespace commands::platform {

struct PlatformCommands
{
  struct List
  {
  };
  struct Get
  {
    std::string platform;
  };
  struct Disconnect
  {
    std::string platform;
    bool        force = false;
  };

  std::variant<List, Get, Disconnect> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<PlatformCommands> subcommands();
};

// One row of the connection listing.
struct PlatformRow
{
  std::string platform;
  std::string status;        // "unknown" when absent
  std::string account_name;  // "-" when absent
  std::string connected_at;  // the first 19 characters, "-" when absent

  static PlatformRow              from_json (const json::Value& element);
  static std::vector<std::string> headers() { return { "Platform", "Status", "Account", "Connected" }; }
  std::vector<std::string>        cells() const { return { platform, status, account_name, connected_at }; }
};

CliResult run (PlatformCommands command, const OutputFormat& format);

}  // namespace commands::platform
