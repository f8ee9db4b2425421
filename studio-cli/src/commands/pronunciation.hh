// tolvane-cli pronunciation: the application's pronunciation dictionary, and
// moving its entries to and from CSV files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "group.hh"
#include "json.hh"
#include "output.hh"

namespace commands::pronunciation {

// One parsed pronunciation command. A new subcommand needs a struct here, a place in the variant,
// an entry in subcommands() and a run overload; without the overload the std::visit in run does
// not compile.
struct PronunciationCommands
{
  struct List
  {
    std::optional<std::string> scope;
  };
  struct Add
  {
    std::string                word;
    std::string                pronunciation;
    // Holds "global" when the option is not given, so it needs no optional, unlike the filters of
    // list, search and export.
    std::string                scope;
    std::optional<std::string> context;
    std::string                language;
  };
  struct Update
  {
    int64_t                    id = 0;
    // An empty optional in these three means the option was not typed, which differs from an empty
    // text.
    std::optional<std::string> word;
    std::optional<std::string> pronunciation;
    std::optional<std::string> context;
  };
  struct Delete
  {
    int64_t id = 0;
  };
  struct DeleteScope
  {
    // Required with no default, so deleting a whole scope takes naming it.
    std::string scope;
    bool        force = false;
  };
  struct Search
  {
    std::string                query;
    std::optional<std::string> scope;
  };
  struct Import
  {
    std::string file;
    std::string scope;
  };
  struct Export
  {
    // The path as given, used unchanged to open the file.
    std::string                output;
    std::optional<std::string> scope;
  };

  std::variant<List, Add, Update, Delete, DeleteScope, Search, Import, Export> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<PronunciationCommands> subcommands();
};

// One line of a dictionary listing.
struct PronunciationRow
{
  int64_t     id = 0;
  std::string word, pronunciation, scope, language;

  static PronunciationRow         from_json (const json::Value& entry);
  static std::vector<std::string> headers() { return { "ID", "Word", "Pronunciation", "Scope", "Language" }; }
  // Must keep the order of headers(), since cells and titles are matched by position.
  std::vector<std::string>        cells() const { return { std::to_string (id), word, pronunciation, scope, language }; }
  json::Value                     to_json() const;
};

CliResult run (PronunciationCommands command, const OutputFormat& format);

}  // namespace commands::pronunciation
