// tolvane-cli speaker: the speakers of a script (create, list, update, delete).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli.hh"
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
  static std::vector<std::string> headers();
  std::vector<std::string>        cells() const;
};

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);
CliResult run (SpeakerCommands command, const OutputFormat& format);

}  // namespace commands::speaker
