// Parsing a command line against a command tree (cli.hh), with help and
// version output, and usage errors.
//
// Rules it enforces:
//  - a value that begins with a hyphen is taken only when attached with "="
//    (--id=-5, -i=-5); as a separate word it is an option and the line fails;
//  - an option given twice on one command level is an error;
//  - integers are strict decimal (optional sign, digits, no overflow);
//  - text values must be valid UTF-8, path values are taken as raw bytes;
//  - a global option may be given on several levels: the deepest wins;
//  - a subcommand that defines an option with the global option's short or
//    long name takes that name over from the global option.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hh"

namespace cli {

struct ParseOutcome
{
  enum class Action { Run, Exit };

  Action      action = Action::Exit;
  int         status = 0;     // the exit status when action is Exit
  std::string out;            // to print on standard output
  std::string err;            // to print on standard error
  std::optional<Matches> matches;                  // the top level when action is Run
  std::map<std::string, std::string> globals;      // global option ids: the deepest given value
};

// Parses args (without the program name) against the top-level command.
ParseOutcome parse (const Command& top, const std::vector<std::string>& args);

// Strict conversions as the parser uses them; on failure the reason.
std::optional<std::string> parse_i64 (std::string_view text, int64_t& out);
std::optional<std::string> parse_u64 (std::string_view text, uint64_t max, uint64_t& out);
std::optional<std::string> parse_f32 (std::string_view text, float& out);

}  // namespace cli
