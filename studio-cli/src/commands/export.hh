// tolvane-cli export: audio export, compiling scripts and projects into one
// file, and the output profiles. "export" is a C++ keyword, hence the
// namespace commands::export_.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli.hh"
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

  std::variant<Audio, WithProfile, Mp3, CompileScript, CompileProject, Profiles, Profile> value;
};

// One row of the output profile listing.
struct ProfileRow
{
  std::string id, name, category, format, bitrate, lufs;

  static ProfileRow               from_json (const json::Value& element);
  static std::vector<std::string> headers();
  std::vector<std::string>        cells() const;
};

void      define (cli::Command& group);
CliResult dispatch (const cli::Matches& matches, const OutputFormat& format);
CliResult run (ExportCommands command, const OutputFormat& format);

}  // namespace commands::export_
