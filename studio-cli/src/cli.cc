/*
 * Builds a command tree through chained setter calls and gives typed read access to what a parse
 * found. The setters return the object itself, and a Command takes options and subcommands by
 * value, so a child must be complete before it is handed to its parent. Matches objects are views:
 * they share one list of levels, top command first, and differ only in the index they look at.
 * Help and parsing both ask global_at how a global option of the top command appears at a given
 * command.
 */
#include "cli.hh"

namespace cli {

// ---------------------------------------------------------------- definitions

Option::Option (Kind kind, char short_name, std::string long_name, std::string value_name, std::string help) :
  m_kind (kind),
  m_short (short_name),
  m_long (std::move (long_name)),
  m_value_name (std::move (value_name)),
  m_help (std::move (help))
{
  // The id is the key under which a value is stored and looked up: "dry-run" becomes "dry_run"
  // unless id() sets another one.
  m_id = m_long;
  std::replace (m_id.begin(), m_id.end(), '-', '_');
}

Option&
Option::required()
{
  m_required = true;
  return *this;
}

Option&
Option::default_value (std::string text)
{
  // Kept as text and not checked here, so a default that the option's own conversion refuses only
  // shows up in a parse that needs it.
  m_default = std::move (text);
  return *this;
}

Option&
Option::choices (std::vector<Choice> values)
{
  m_choices = std::move (values);
  return *this;
}

Option&
Option::id (std::string id)
{
  m_id = std::move (id);
  return *this;
}

// Only text and path options run this check; the other kinds are judged by their conversion. An
// empty result accepts the value.
Option&
Option::validator (std::function<std::optional<std::string> (const std::string&)> check)
{
  m_check = std::move (check);
  return *this;
}

std::string
Option::display() const
{
  // A flag has an empty value name, which would otherwise show up as "<>".
  if (m_kind == Kind::Flag)
    return "--" + m_long;
  return "--" + m_long + " <" + m_value_name + ">";
}

Option
flag (char short_name, std::string long_name, std::string help)
{
  return Option (Kind::Flag, short_name, std::move (long_name), "", std::move (help));
}

Option
text (char short_name, std::string long_name, std::string value_name, std::string help)
{
  return Option (Kind::Text, short_name, std::move (long_name), std::move (value_name), std::move (help));
}

Option
path (char short_name, std::string long_name, std::string value_name, std::string help)
{
  return Option (Kind::Path, short_name, std::move (long_name), std::move (value_name), std::move (help));
}

Option
i64 (char short_name, std::string long_name, std::string value_name, std::string help)
{
  return Option (Kind::I64, short_name, std::move (long_name), std::move (value_name), std::move (help));
}

Option
u64 (char short_name, std::string long_name, std::string value_name, std::string help)
{
  return Option (Kind::U64, short_name, std::move (long_name), std::move (value_name), std::move (help));
}

Option
u32 (char short_name, std::string long_name, std::string value_name, std::string help)
{
  return Option (Kind::U32, short_name, std::move (long_name), std::move (value_name), std::move (help));
}

Option
f32 (char short_name, std::string long_name, std::string value_name, std::string help)
{
  return Option (Kind::F32, short_name, std::move (long_name), std::move (value_name), std::move (help));
}

Option
choice (char short_name, std::string long_name, std::string value_name, std::string help, std::vector<Choice> values)
{
  // A named local is needed because choices() returns a reference: returning that result directly
  // would copy the option instead of moving it.
  Option option (Kind::Choice, short_name, std::move (long_name), std::move (value_name), std::move (help));
  option.choices (std::move (values));
  return option;
}

Command::Command (std::string name, std::string about) :
  m_name (std::move (name)),
  m_about (std::move (about))
{
}

Command&
Command::long_about (std::string text)
{
  m_long_about = std::move (text);
  return *this;
}

Command&
Command::option (Option option)
{
  m_options.push_back (std::move (option));
  return *this;
}

Command&
Command::subcommand (Command command)
{
  // The command moves in with its whole subtree. Growing the vector may relocate its elements,
  // which invalidates pointers that find_subcommand gave out before.
  m_subcommands.push_back (std::move (command));
  return *this;
}

Command&
Command::global_option (Option option)
{
  // Parsing and help read this list from the top command only, so a global option added to a
  // subcommand has no effect.
  m_globals.push_back (std::move (option));
  return *this;
}

Command&
Command::version (std::string text)
{
  m_version = std::move (text);
  return *this;
}

// The first exact match wins, and null means there is none. The pointer leads into this command's
// own vector, so the command must outlive it.
const Command *
Command::find_subcommand (std::string_view name) const
{
  for (const auto& sub : m_subcommands)
    if (sub.name() == name)
      return &sub;
  return nullptr;
}

Command *
Command::find_subcommand (std::string_view name)
{
  for (auto& sub : m_subcommands)
    if (sub.name() == name)
      return &sub;
  return nullptr;
}

// ---------------------------------------------------------------- matches

Matches::Matches (std::shared_ptr<const std::vector<Level>> levels, size_t index) :
  m_levels (std::move (levels)),
  m_index (index)
{
}

// The reference points into the shared levels and stays valid while some Matches object still
// holds them.
const std::string&
Matches::name() const
{
  return (*m_levels)[m_index].name;
}

std::string
Matches::subcommand_name() const
{
  if (m_index + 1 < m_levels->size())
    return (*m_levels)[m_index + 1].name;
  return "";
}

// Steps down by sharing the same levels and adding 1 to the index. With levels app, set, name,
// index 1 leads to index 2, and index 2 leads to nothing.
std::optional<Matches>
Matches::subcommand() const
{
  if (m_index + 1 < m_levels->size())
    return Matches (m_levels, m_index + 1);
  return std::nullopt;
}

const Value *
Matches::find (std::string_view id) const
{
  const auto& values = (*m_levels)[m_index].values;
  // The map compares plain std::string keys, so the view has to become a string first.
  auto it = values.find (std::string (id));
  return it == values.end() ? nullptr : &it->second;
}

// An id that is absent or holds another type reads as false, so a misspelled id looks just like a
// flag that was not given.
bool
Matches::flag (std::string_view id) const
{
  const Value *value = find (id);
  return value && std::holds_alternative<bool> (*value) && std::get<bool> (*value);
}

// A missing id and a value of another type both give nullopt, here and in the number getters
// below. Nothing is converted: an i64 option read through u64() gives nullopt.
std::optional<std::string>
Matches::text (std::string_view id) const
{
  const Value *value = find (id);
  if (value && std::holds_alternative<std::string> (*value))
    return std::get<std::string> (*value);
  return std::nullopt;
}

std::optional<int64_t>
Matches::i64 (std::string_view id) const
{
  const Value *value = find (id);
  if (value && std::holds_alternative<int64_t> (*value))
    return std::get<int64_t> (*value);
  return std::nullopt;
}

std::optional<uint64_t>
Matches::u64 (std::string_view id) const
{
  const Value *value = find (id);
  if (value && std::holds_alternative<uint64_t> (*value))
    return std::get<uint64_t> (*value);
  return std::nullopt;
}

std::optional<float>
Matches::f32 (std::string_view id) const
{
  const Value *value = find (id);
  if (value && std::holds_alternative<float> (*value))
    return std::get<float> (*value);
  return std::nullopt;
}

// ---------------------------------------------------------------- global options

namespace {

bool
has_own_long (const Command& cmd, std::string_view name)
{
  for (const auto& o : cmd.options())
    if (o.long_name() == name)
      return true;
  return false;
}

// Must not be called with 0, which marks an option without a short form: two such options would
// seem to clash.
bool
has_own_short (const Command& cmd, char c)
{
  for (const auto& o : cmd.options())
    if (o.short_name() == c)
      return true;
  return false;
}

}  // namespace

std::optional<Option>
global_at (const Command& cmd, const Option& global)
{
  if (has_own_long (cmd, global.long_name()))
    return std::nullopt;
  Option offered = global;
  // There is no setter for the short form, so the option is built anew with 0. The constructor
  // derives the id from the long name, hence the explicit id() call.
  if (global.short_name() && has_own_short (cmd, global.short_name()))
    offered = Option (global.kind(), 0, global.long_name(), global.value_name(), global.help()).id (global.id());
  // A rebuilt option has lost its default, check and choices, so they are put back. On a plain
  // copy these lines change nothing.
  if (global.default_text())
    offered.default_value (*global.default_text());
  if (global.check())
    offered.validator (global.check());
  offered.choices (global.choice_list());
  return offered;
}

}  // namespace cli
