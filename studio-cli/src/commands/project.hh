// tolvane-cli project: create, list, show, change and delete projects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "group.hh"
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

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<ProjectCommands> subcommands();
};

// One row of the project listing.
struct ProjectRow
{
  int64_t     id = 0;
  std::string name;
  std::string description;  // the first 30 characters
  std::string created_at;   // the first 10 characters: the date of a timestamp

  static ProjectRow               from_json (const json::Value& element);
  static std::vector<std::string> headers() { return { "ID", "Name", "Description", "Created" }; }
  std::vector<std::string>        cells() const { return { std::to_string (id), name, description, created_at }; }
};

CliResult run (ProjectCommands command, const OutputFormat& format);

}  // namespace commands::project
