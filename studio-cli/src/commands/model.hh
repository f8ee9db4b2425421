// tolvane-cli model: the speech engines of the application (listing, state,
// model download, switching), and the names users, the application and the
// display give them.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "expected.hh"
#include "group.hh"
#include "output.hh"

namespace commands::model {

struct ModelCommands
{
  struct List {};
  struct Status {};
  struct Download
  {
    std::string model;
  };
  struct Switch
  {
    std::string engine;
    std::string provider;
    std::string quant;
  };

  std::variant<List, Status, Download, Switch> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<ModelCommands> subcommands();
};

// What the user typed, lower-cased (full Unicode mapping), to the canonical
// value sent to the application; else the message to show, quoting the text as typed.
Expected<std::string_view, ErrorText> normalize_engine_name (std::string_view name);
Expected<std::string_view, ErrorText> normalize_provider_name (std::string_view name);
Expected<std::string_view, ErrorText> normalize_quant_profile (std::string_view name);

// "Fast", "Expressive", "Multilingual" or "Unknown"; exact, case-sensitive match.
std::string_view friendly_engine_name (std::string_view engine);

// One line of the engine table; ready and active carry their colours.
struct EngineRow
{
  std::string engine, language, size, ready, active;

  static std::vector<std::string> headers() { return { "Engine", "Language", "Size", "Ready", "Active" }; }
  std::vector<std::string>        cells() const { return { engine, language, size, ready, active }; }
};

// The three rows, always in the same order, from a model.list result.
std::vector<EngineRow> engine_rows (const json::Value& result);

CliResult run (ModelCommands command, const OutputFormat& format);

}  // namespace commands::model
