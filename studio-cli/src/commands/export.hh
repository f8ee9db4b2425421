// tolvane-cli export: audio export, compiling scripts and projects into one
// file, and the output profiles. "export" is a C++ keyword, hence the
// namespace commands::export_.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "group.hh"
#include "json.hh"
#include "output.hh"

namespace commands::export_ {

// The parsed `export` subcommand.
struct ExportCommands
{
  struct Audio
  {
    std::string             input;
    std::string             output;
    std::string             format;
    std::optional<uint32_t> bitrate;
    bool                    normalize;
    std::optional<float>    target_lufs;
  };
  struct WithProfile
  {
    std::string input;
    std::string output;
    std::string profile;
  };
  struct Mp3
  {
    std::string input;
    std::string output;
    uint32_t    bitrate;
  };
  struct CompileScript
  {
    int64_t script;
  };
  struct CompileProject
  {
    int64_t project;
  };
  struct Profiles
  {
  };
  struct Profile
  {
    std::string id;
  };

  std::variant<Audio, WithProfile, Mp3, CompileScript, CompileProject, Profiles, Profile> command;

  // Each subcommand's command line, and how its matches become a value.
  static Subcommands<ExportCommands> subcommands();
};

// One row of the output profile listing.
struct ProfileRow
{
  std::string id, name, category, format, bitrate, lufs;

  static ProfileRow               from_json (const json::Value& element);
  static std::vector<std::string> headers() { return { "ID", "Name", "Category", "Format", "Bitrate", "LUFS" }; }
  std::vector<std::string>        cells() const { return { id, name, category, format, bitrate, lufs }; }
};

CliResult run (ExportCommands command, const OutputFormat& format);

}  // namespace commands::export_
