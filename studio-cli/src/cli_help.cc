/*
 * Lays out the help and usage text of one command, the last of a chain that starts at the top
 * command. help_text turns subcommand names into such a chain and passes it to help_for, which
 * writes the about text, the usage line and the tables of commands and options. Table rows go
 * through append_rows, which lines up the right-hand column of one table at a time. A chain must
 * hold at least one command, as its last entry is read unchecked.
 */
#include "cli_help.hh"

#include <algorithm>

#include "text.hh"

namespace cli {

namespace {

// help_for adds the blank line after the about text itself, so newlines at the end of the text
// would widen the gap.
std::string
trim_newlines (std::string text)
{
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// These two serve display only; the parser recognizes the built-in names by itself.
const Option HELP_OPTION = flag ('h', "help", "Print help");
const Option VERSION_OPTION = flag ('V', "version", "Print version");

std::string
option_left (const Option& o)
{
  // Four spaces are as wide as "-x, ", so long names start in the same column with or without a
  // short form.
  std::string left = o.short_name() ? std::string ("-") + o.short_name() + ", " : std::string ("    ");
  return left + o.display();
}

std::string
option_right (const Option& o)
{
  std::string right = o.help();
  if (o.default_text() && o.kind() != Kind::Flag)
    right += " [default: " + *o.default_text() + "]";
  if (!o.choice_list().empty())
    {
      right += " [possible values: ";
      for (size_t i = 0; i < o.choice_list().size(); i++)
        right += (i ? ", " : "") + o.choice_list()[i].value;
      right += "]";
    }
  return right;
}

void
append_rows (std::string& out, const std::vector<std::pair<std::string, std::string>>& rows)
{
  // The widest left text sets the column, and two spaces follow it: with widths 12 and 7 the
  // shorter row gets 12 - 7 + 2 = 7 spaces. The subtraction can't wrap because width is the
  // maximum.
  size_t width = 0;
  for (const auto& [left, right] : rows)
    width = std::max (width, char_count (left));
  for (const auto& [left, right] : rows)
    {
      std::string line = "  " + left;
      // A row without a right text gets no padding, which avoids trailing blanks.
      if (!right.empty())
        line += std::string (width - char_count (left) + 2, ' ') + right;
      out += line + "\n";
    }
}

}  // namespace

std::string
usage_line (const std::vector<const Command *>& chain)
{
  std::string usage;
  for (const Command *cmd : chain)
    usage += (usage.empty() ? "" : " ") + cmd->name();
  const Command& cmd = *chain.back();
  usage += " [OPTIONS]";
  // Only the last command's required options are listed, not those of the commands above it.
  for (const auto& o : cmd.options())
    if (o.is_required())
      usage += " " + o.display();
  if (!cmd.subcommands().empty())
    usage += " <COMMAND>";
  return usage;
}

std::string
help_for (const std::vector<const Command *>& chain, bool long_help)
{
  const Command& top = *chain.front();
  const Command& cmd = *chain.back();

  std::string about = long_help && !cmd.long_about_text().empty() ? cmd.long_about_text() : cmd.about();
  std::string out;
  if (!about.empty())
    out += trim_newlines (about) + "\n\n";
  out += "Usage: " + usage_line (chain) + "\n";

  if (!cmd.subcommands().empty())
    {
      std::vector<std::pair<std::string, std::string>> rows;
      for (const auto& sub : cmd.subcommands())
        rows.emplace_back (sub.name(), sub.about());
      rows.emplace_back ("help", "Print this message or the help of the given subcommand(s)");
      out += "\nCommands:\n";
      append_rows (out, rows);
    }

  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<const Option *> choice_options;
  // Held by value because global_at returns a new option fitted to this level. The long help
  // further down reads the same list.
  std::vector<Option> offered;
  for (const auto& o : cmd.options())
    offered.push_back (o);
  for (const auto& g : top.global_options())
    if (auto o = global_at (cmd, g))
      offered.push_back (*o);
  for (const auto& o : offered)
    rows.emplace_back (option_left (o), option_right (o));
  bool has_long = !cmd.long_about_text().empty();
  rows.emplace_back (option_left (HELP_OPTION),
                     has_long ? (long_help ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')")
                              : "Print help");
  // Same condition as in the parser, which accepts the version option at the top level only.
  if (chain.size() == 1 && !top.version_text().empty())
    rows.emplace_back (option_left (VERSION_OPTION), VERSION_OPTION.help());
  out += "\nOptions:\n";
  append_rows (out, rows);

  if (long_help)
    for (const auto& o : offered)
      {
        // One choice with a help text is enough to list all choices of the option. Without any,
        // the bracketed list in the option's row already names them.
        bool any_help = false;
        for (const auto& c : o.choice_list())
          any_help = any_help || !c.help.empty();
        if (!any_help)
          continue;
        out += "\nPossible values for " + o.display() + ":\n";
        std::vector<std::pair<std::string, std::string>> value_rows;
        for (const auto& c : o.choice_list())
          value_rows.emplace_back ("- " + c.value + ":", c.help);
        append_rows (out, value_rows);
      }
  return out;
}

std::string
help_text (const Command& top, const std::vector<std::string>& path, bool long_help)
{
  std::vector<const Command *> chain { &top };
  for (const auto& name : path)
    {
      // An unknown name ends the walk without an error, and the help is that of the deepest
      // command found.
      const Command *sub = chain.back()->find_subcommand (name);
      if (!sub)
        break;
      chain.push_back (sub);
    }
  return help_for (chain, long_help);
}

}  // namespace cli
