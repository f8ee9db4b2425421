// tolvane-cli script: the scripts of a project, the generation of their audio
// and the listing of their segments.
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

namespace commands::script {

// The parsed `script` subcommand.
struct ScriptCommands
{
  struct Create
  {
    int64_t                    project;
    std::string                title;
    std::optional<std::string> content;
    std::optional<std::string> content_file;
  };
  struct List
  {
    int64_t project;
  };
  struct Get
  {
    int64_t id;
  };
  struct Update
  {
    int64_t                    id;
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::string> content_file;
  };
  struct Delete
  {
    int64_t id;
    bool    force;
  };
  struct Reorder
  {
    int64_t     project;
    std::string order;
  };
  struct Generate
  {
    int64_t     id;
    std::string voice;
    float       speed;
  };
  struct Segments
  {
    int64_t id;
  };

  std::variant<Create, List, Get, Update, Delete, Reorder, Generate, Segments> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<ScriptCommands> subcommands();
};

// One row of the script listing.
struct ScriptRow
{
  int64_t     id = 0;
  std::string title;
  int32_t     order = 0;
  std::string updated;

  static ScriptRow                from_json (const json::Value& element);
  static std::vector<std::string> headers() { return { "ID", "Title", "Order", "Updated" }; }
  std::vector<std::string>        cells() const { return { std::to_string (id), title, std::to_string (order), updated }; }
};

// One row of the segment listing.
struct SegmentRow
{
  int64_t                id = 0;
  std::string            speaker;
  std::string            text;
  std::optional<int64_t> duration_ms;
  bool                   has_audio = false;

  static SegmentRow               from_json (const json::Value& element);
  static std::vector<std::string> headers();
  std::vector<std::string>        cells() const;
};

// The IDs of a comma-separated order list; pieces that are not integers are skipped.
std::vector<int64_t> parse_order (std::string_view text);

// A segment text for the table: whole up to 40 bytes, else cut to at most 37
// bytes on a character boundary and followed by "...".
std::string shorten_segment_text (std::string_view text);

CliResult run (ScriptCommands command, const OutputFormat& format);

}  // namespace commands::script
