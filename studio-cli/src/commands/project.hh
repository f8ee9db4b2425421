// tolvane-cli project: create, list, show, change and delete projects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli.hh"
#include "json.hh"
#include "output.hh"

namespace commands::project {

struct ProjectCommands
{
  struct Create
  {
    std::string                name;
    std::optional<std::string> description;
  };
  struct List
  {
  };
  struct Get
  {
    int64_t id = 0;
  };
  struct Update
  {
    int64_t                    id = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;
  };
  struct Delete
  {
    int64_t id = 0;
    bool    force = false;
  };

  std::variant<Create, List, Get, Update, Delete> command;
};

// One row of the project listing.
struct ProjectRow
{
  int64_t     id = 0;
  std::string name;
  std::string description;  // the first 30 characters
  std::string created_at;   // the first 10 characters: the date of a timestamp

  static ProjectRow               from_json (const json::Value& element);
  static std::vector<std::string> headers();
  std::vector<std::string>        cells() const;
};

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);
CliResult run (ProjectCommands command, const OutputFormat& format);

}  // namespace commands::project
