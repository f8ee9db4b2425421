// tolvane-cli speaker: the speakers of a script (create, list, update, delete).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "group.hh"
#include "json.hh"
#include "output.hh"

namespace commands::speaker {

struct SpeakerCommands
{
  struct Create
  {
    int64_t     script = 0;
    std::string name;
    std::string voice;  // "odalie" unless given
    std::string color;  // "#6366f1" unless given
  };
  struct List
  {
    int64_t script = 0;
  };
  struct Update
  {
    int64_t                    id = 0;
    std::optional<std::string> voice;
    std::optional<std::string> blend;
  };
  struct Delete
  {
    int64_t id = 0;
  };

  std::variant<Create, List, Update, Delete> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<SpeakerCommands> subcommands();
};

// One row of the speaker listing.
struct SpeakerRow
{
  int64_t     id = 0;
  std::string name;
  std::string voice_id;
  std::string color;
  int32_t     order_index = 0;

  static SpeakerRow               from_json (const json::Value& element);
  static std::vector<std::string> headers() { return { "ID", "Name", "Voice", "Color", "Order" }; }
  std::vector<std::string>        cells() const
  {
    return { std::to_string (id), name, voice_id, color, std::to_string (order_index) };
  }
};

CliResult run (SpeakerCommands command, const OutputFormat& format);

}  // namespace commands::speaker
