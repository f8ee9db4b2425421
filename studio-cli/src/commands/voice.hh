// tolvane-cli voice: voice listings (library and built-in voices merged),
// voice details, and voice cloning.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "group.hh"
#include "json.hh"
#include "output.hh"

namespace commands::voice {

struct VoiceCommands
{
  struct List
  {
    std::optional<std::string> gender;
    std::string                source;
    std::optional<std::string> engine;
    std::optional<std::string> category;
  };
  struct Get
  {
    std::string id;
  };
  struct Search
  {
    std::string query;
  };
  struct CloneList {};
  struct Clone
  {
    std::string                audio;
    std::string                name;
    bool                       consent_confirmed = false;
    std::optional<std::string> notes;
  };
  struct CloneDelete
  {
    std::string slug;
  };

  std::variant<List, Get, Search, CloneList, Clone, CloneDelete> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<VoiceCommands> subcommands();
};

// One line of a voice listing.
struct VoiceRow
{
  std::string id, name, gender, source, description;

  // The row of one voice object, its source defaulting to source_fallback.
  static VoiceRow from_voice (const json::Value& voice, std::string_view source_fallback);
  // The row of a listed voice, or none when a gender filter is given and the
  // voice's gender does not contain it (compared in lower case).
  static std::optional<VoiceRow> from_json (const json::Value& voice, const std::optional<std::string>& gender_filter);

  static std::vector<std::string> headers() { return { "ID", "Name", "Gender", "Source", "Description" }; }
  std::vector<std::string>        cells() const { return { id, name, gender, source, description }; }
  json::Value                     to_json() const;
};

// One line of the cloned-voice listing.
struct ClonedVoiceRow
{
  std::string slug, name, created;

  static ClonedVoiceRow           from_json (const json::Value& element);
  static std::vector<std::string> headers() { return { "Slug", "Name", "Created" }; }
  std::vector<std::string>        cells() const { return { slug, name, created }; }
};

CliResult run (VoiceCommands command, const OutputFormat& format);

}  // namespace commands::voice
