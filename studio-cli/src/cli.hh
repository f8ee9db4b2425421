// The command tree of a small declarative command-line parser: commands with
// subcommands, named options (no positional arguments), global options
// accepted at every level, and the matches a parse gives. The parsing itself
// is in cli_parser.hh, the help texts in cli_help.hh.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

enum class Kind { Flag, Text, Path, I64, U64, U32, F32, Choice };

// One value of a choice option: its name, the other words that select it, and a help text.
struct Choice
{
  std::string              value;
  std::vector<std::string> aliases;
  std::string              help;
};

class Option
{
public:
  Option (Kind kind, char short_name, std::string long_name, std::string value_name, std::string help);

  Option& required();
  Option& default_value (std::string text);  // parsed like a given value
  Option& choices (std::vector<Choice> values);
  Option& id (std::string id);               // defaults to the long name with '-' as '_'
  // An extra check of a text value; returns the reason when the value is refused.
  Option& validator (std::function<std::optional<std::string> (const std::string&)> check);

  Kind                       kind() const        { return m_kind; }
  char                       short_name() const  { return m_short; }
  const std::string&         long_name() const   { return m_long; }
  const std::string&         value_name() const  { return m_value_name; }
  const std::string&         help() const        { return m_help; }
  const std::string&         id() const          { return m_id; }
  bool                       is_required() const { return m_required; }
  const std::optional<std::string>& default_text() const { return m_default; }
  const std::vector<Choice>& choice_list() const { return m_choices; }
  const std::function<std::optional<std::string> (const std::string&)>& check() const { return m_check; }

  // "--name <NAME>", or "--force" for a flag (as usage and messages show it)
  std::string display() const;
private:
  Kind                       m_kind;
  char                       m_short;
  std::string                m_long;
  std::string                m_value_name;
  std::string                m_help;
  std::string                m_id;
  bool                       m_required = false;
  std::optional<std::string> m_default;
  std::vector<Choice>        m_choices;
  std::function<std::optional<std::string> (const std::string&)> m_check;
};

// Option makers; short_name 0 means the option has only its long form.
Option flag (char short_name, std::string long_name, std::string help);
Option text (char short_name, std::string long_name, std::string value_name, std::string help);
Option path (char short_name, std::string long_name, std::string value_name, std::string help);
Option i64 (char short_name, std::string long_name, std::string value_name, std::string help);
Option u64 (char short_name, std::string long_name, std::string value_name, std::string help);
Option u32 (char short_name, std::string long_name, std::string value_name, std::string help);
Option f32 (char short_name, std::string long_name, std::string value_name, std::string help);
Option choice (char short_name, std::string long_name, std::string value_name, std::string help,
               std::vector<Choice> values);

class Command
{
public:
  Command (std::string name, std::string about);

  Command& long_about (std::string text);     // shown by --help and the help subcommand
  Command& option (Option option);
  Command& subcommand (Command command);
  Command& global_option (Option option);     // on the top level: accepted at every level
  Command& version (std::string text);        // on the top level: -V, --version

  const std::string&          name() const        { return m_name; }
  const std::string&          about() const       { return m_about; }
  const std::string&          long_about_text() const { return m_long_about; }
  const std::vector<Option>&  options() const     { return m_options; }
  const std::vector<Command>& subcommands() const { return m_subcommands; }
  const std::vector<Option>&  global_options() const { return m_globals; }
  const std::string&          version_text() const { return m_version; }

  const Command *find_subcommand (std::string_view name) const;
  Command       *find_subcommand (std::string_view name);
private:
  std::string          m_name;
  std::string          m_about;
  std::string          m_long_about;
  std::vector<Option>  m_options;
  std::vector<Command> m_subcommands;
  std::vector<Option>  m_globals;
  std::string          m_version;
};

using Value = std::variant<bool, std::string, int64_t, uint64_t, float>;

struct Level
{
  std::string                  name;
  std::map<std::string, Value> values;  // given on the command line, or defaults
};

// The parsed options of one command level, with the way down to the chosen subcommand.
class Matches
{
public:
  Matches (std::shared_ptr<const std::vector<Level>> levels, size_t index);

  const std::string& name() const;
  // The chosen subcommand's name ("" when none) and its matches.
  std::string              subcommand_name() const;
  std::optional<Matches>   subcommand() const;

  bool                       flag (std::string_view id) const;
  std::optional<std::string> text (std::string_view id) const;  // text, path and choice options
  std::optional<int64_t>     i64 (std::string_view id) const;
  std::optional<uint64_t>    u64 (std::string_view id) const;   // u64 and u32 options
  std::optional<float>       f32 (std::string_view id) const;
private:
  const Value *find (std::string_view id) const;

  std::shared_ptr<const std::vector<Level>> m_levels;
  size_t                                    m_index;
};

// A global option as one command level offers it: not at all when the level
// defines an option of the same long name, without its short form when the
// level uses that letter itself.
std::optional<Option> global_at (const Command& cmd, const Option& global);

}  // namespace cli
