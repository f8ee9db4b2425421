// tolvane-cli calendar: the content calendar (entries of a project with a
// title, status and publication time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "group.hh"
#include "json.hh"
#include "output.hh"

namespace commands::calendar {

struct CalendarCommands
{
  struct Create
  {
    int64_t                    project = 0;
    std::optional<int64_t>     script;
    std::string                title;
    std::optional<std::string> description;
  };
  struct List
  {
    std::optional<std::string> status;
    std::optional<int64_t>     project;
  };
  struct Get
  {
    int64_t id = 0;
  };
  struct Update
  {
    int64_t                    id = 0;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> status;
  };
  struct Schedule
  {
    int64_t     id = 0;
    std::string time;
  };
  struct Delete
  {
    int64_t id = 0;
    bool    force = false;
  };

  std::variant<Create, List, Get, Update, Schedule, Delete> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<CalendarCommands> subcommands();
};

// One row of the calendar listing.
struct CalendarRow
{
  int64_t     id = 0;
  std::string title;         // the first 30 characters
  std::string status;        // "draft" when absent
  std::string scheduled_at;  // the first 19 characters, "-" when absent
  int64_t     project_id = 0;

  static CalendarRow              from_json (const json::Value& element);
  static std::vector<std::string> headers() { return { "ID", "Title", "Status", "Scheduled", "Project" }; }
  std::vector<std::string>        cells() const
  {
    return { std::to_string (id), title, status, scheduled_at, std::to_string (project_id) };
  }
};

// Whether text is an RFC 3339 date-time: a real calendar date, "T", a time of
// day with optional fractional seconds, and "Z" or a numeric offset. Lower-case
// "t" and "z" are accepted, as the RFC allows; a missing offset is not.
bool is_rfc3339_date_time (std::string_view text);

CliResult run (CalendarCommands command, const OutputFormat& format);

}  // namespace commands::calendar
