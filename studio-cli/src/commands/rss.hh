// tolvane-cli rss generate: asks the application to write a podcast RSS feed
// from the channel options and an optional JSON file of episodes.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "group.hh"
#include "output.hh"

namespace commands::rss {

struct RssCommands
{
  struct Generate
  {
    std::string                title;
    std::string                description;
    std::string                link;
    std::string                author;
    std::string                output;  // a path, as typed (raw bytes)
    std::optional<std::string> owner_name;
    std::optional<std::string> owner_email;
    std::optional<std::string> image_url;
    std::string                category = "Technology";
    bool                       explicit_ = false;  // --explicit
    std::optional<std::string> episodes_file;
  };

  std::variant<Generate> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<RssCommands> subcommands();
};

CliResult run (RssCommands command, const OutputFormat& format);

}  // namespace commands::rss
