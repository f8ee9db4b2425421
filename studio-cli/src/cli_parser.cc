/*
 * Turns a list of argument words into an outcome: values to run with, help or version text, or an
 * error with status 2. Parser::run reads the words from left to right and enters a subcommand when
 * a plain word names one, so an option is looked up at the level reached so far. take_value finds
 * an option's text, store refuses repeats and convert makes the typed value. Required options,
 * defaults and globals are handled after the last word. A conversion returns the reason for a
 * failure, or nothing on success.
 */
#include "cli_parser.hh"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <set>

#include "cli_help.hh"
#include "text.hh"

namespace cli {

// ---------------------------------------------------------------- conversions

namespace {

// Writes out on success only. The first problem from the left is reported, so an overflow hides a
// bad character further on.
std::optional<std::string>
parse_magnitude (std::string_view digits, uint64_t& out)
{
  if (digits.empty())
    return std::string ("invalid digit found in string");
  uint64_t value = 0;
  for (char c : digits)
    {
      if (c < '0' || c > '9')
        return std::string ("invalid digit found in string");
      // Tests before multiplying, so value can't wrap. For 18446744073709551615 the last step
      // compares 1844674407370955161 with (UINT64_MAX - 5) / 10, which is equal and passes; a
      // final 6 lowers the limit by one and is refused.
      if (value > (UINT64_MAX - uint64_t (c - '0')) / 10)
        return std::string ("overflow");
      value = value * 10 + uint64_t (c - '0');
    }
  out = value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string>
parse_i64 (std::string_view text, int64_t& out)
{
  if (text.empty())
    return std::string ("cannot parse integer from empty string");
  bool negative = text[0] == '-';
  // A lone sign leaves no digits, which parse_magnitude refuses.
  std::string_view digits = (text[0] == '-' || text[0] == '+') ? text.substr (1) : text;
  uint64_t magnitude;
  if (auto err = parse_magnitude (digits, magnitude))
    {
      // "overflow" is an internal marker, compared by its exact text here and in parse_u64, and is
      // reworded before a user sees it.
      if (*err != "overflow")
        return err;
      return std::string (negative ? "number too small to fit in target type" : "number too large to fit in target type");
    }
  if (negative)
    {
      // The negative side reaches one further: a magnitude of 9223372036854775808 gives INT64_MIN
      // here but is too large as a positive number.
      if (magnitude > uint64_t (INT64_MAX) + 1)
        return std::string ("number too small to fit in target type");
      // Negating as unsigned avoids signed overflow for INT64_MIN. A magnitude of 5 becomes 2^64 -
      // 5, which converts to -5.
      out = int64_t (0 - magnitude);
    }
  else
    {
      if (magnitude > uint64_t (INT64_MAX))
        return std::string ("number too large to fit in target type");
      out = int64_t (magnitude);
    }
  return std::nullopt;
}

// max narrows the range for smaller types: with UINT32_MAX, "4294967295" passes and "4294967296"
// is too large. A minus is not read as a sign, so even "-0" fails as an invalid digit.
std::optional<std::string>
parse_u64 (std::string_view text, uint64_t max, uint64_t& out)
{
  if (text.empty())
    return std::string ("cannot parse integer from empty string");
  std::string_view digits = text[0] == '+' ? text.substr (1) : text;
  uint64_t magnitude;
  if (auto err = parse_magnitude (digits, magnitude))
    return *err == "overflow" ? std::string ("number too large to fit in target type") : *err;
  if (magnitude > max)
    return std::string ("number too large to fit in target type");
  out = magnitude;
  return std::nullopt;
}

// The syntax is checked by hand because strtof would also accept leading blanks, hexadecimal
// numbers and trailing text.
std::optional<std::string>
parse_f32 (std::string_view text, float& out)
{
  const std::string invalid = "invalid float literal";
  size_t pos = 0;
  bool   negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
    negative = text[pos++] == '-';

  // Lowers ASCII letters only, so "INF", "Infinity" and "NaN" match whatever the locale.
  std::string word;
  for (size_t i = pos; i < text.size(); i++)
    word += char (text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]);
  if (word == "inf" || word == "infinity")
    {
      out = negative ? -INFINITY : INFINITY;
      return std::nullopt;
    }
  if (word == "nan")
    {
      out = negative ? -NAN : NAN;
      return std::nullopt;
    }

  auto is_digit = [&] (size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  // Counts the digits on both sides of the point, so "5." and ".5" pass but "." does not.
  size_t digits = 0;
  while (is_digit (pos))
    pos++, digits++;
  if (pos < text.size() && text[pos] == '.')
    {
      pos++;
      while (is_digit (pos))
        pos++, digits++;
    }
  if (digits == 0)
    return invalid;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E'))
    {
      pos++;
      if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        pos++;
      // An exponent mark needs at least one digit: "1e" and "1e+" are refused.
      if (!is_digit (pos))
        return invalid;
      while (is_digit (pos))
        pos++;
    }
  if (pos != text.size())
    return invalid;

  // strtof needs a terminating null character, which a string_view does not promise.
  std::string copy (text);
  out = strtof (copy.c_str(), nullptr);  // correctly rounded; out of range gives infinity or zero
  return std::nullopt;
}

// ---------------------------------------------------------------- parsing

namespace {

// The state of one parse. The four vectors grow together in enter(), one entry per level, so an
// index means the same command in each of them and back() is the current one. The command tree and
// the arguments are held by reference and must outlive the parser.
class Parser
{
public:
  Parser (const Command& top, const std::vector<std::string>& args) :
    m_top (top),
    m_args (args)
  {
    enter (top);
  }

  ParseOutcome run();

private:
  // At most one of the three is set; with none set, the name is unknown at this level.
  struct Found
  {
    std::optional<Option> option;  // a copy: globals are adjusted per level
    bool help = false;
    bool version = false;
  };

  void
  enter (const Command& cmd)
  {
    m_chain.push_back (&cmd);
    m_levels.push_back (Level { cmd.name(), {} });
    m_given.emplace_back();
    m_had_args.push_back (false);
  }

  const Command& current() const { return *m_chain.back(); }

  // The order decides who wins: the level's own options, then the globals as this level offers
  // them, then the built-in help and version. A command with its own "help" option therefore
  // replaces the built-in one.
  Found
  find_long (std::string_view name) const
  {
    for (const auto& o : current().options())
      if (o.long_name() == name)
        return Found { o };
    for (const auto& g : m_top.global_options())
      if (g.long_name() == name)
        if (auto o = global_at (current(), g))
          return Found { *o };
    if (name == "help")
      return Found { std::nullopt, true };
    if (name == "version" && m_chain.size() == 1 && !m_top.version_text().empty())
      return Found { std::nullopt, false, true };
    return Found {};
  }

  Found
  find_short (char c) const
  {
    for (const auto& o : current().options())
      if (o.short_name() == c)
        return Found { o };
    // The letter is compared again on the adjusted option, since global_at may have removed it.
    for (const auto& g : m_top.global_options())
      if (g.short_name() == c)
        if (auto o = global_at (current(), g); o && o->short_name() == c)
          return Found { *o };
    if (c == 'h')
      return Found { std::nullopt, true };
    if (c == 'V' && m_chain.size() == 1 && !m_top.version_text().empty())
      return Found { std::nullopt, false, true };
    return Found {};
  }

  // The usage line is that of the deepest command entered so far.
  ParseOutcome
  error (const std::string& message) const
  {
    ParseOutcome outcome;
    outcome.status = 2;
    outcome.err = "error: " + message + "\n\nUsage: " + usage_line (m_chain)
                  + "\n\nFor more information, try '--help'.\n";
    return outcome;
  }

  ParseOutcome
  help (bool long_help) const
  {
    ParseOutcome outcome;
    outcome.out = help_for (m_chain, long_help);
    return outcome;
  }

  // Whether the word names an option of this level (or is the "--" marker).
  bool
  is_option_word (const std::string& word) const
  {
    if (word == "--")
      return true;
    // Expects a word of at least two characters that starts with '-', which take_value makes sure
    // of. Without a '=' the count is huge, and substr simply takes the rest of the word.
    Found found = word.compare (0, 2, "--") == 0 ? find_long (word.substr (2, word.find ('=') - 2)) : find_short (word[1]);
    return found.option || found.help || found.version;
  }

  // Each returns the outcome that ends the parse, or nothing to go on.
  std::optional<ParseOutcome> store (const Option& option, const std::string& raw);
  // i is the index of the option's word and moves on by one when the next word is used as the
  // value.
  std::optional<ParseOutcome> take_value (const Option& option, std::optional<std::string> attached, size_t& i);
  std::optional<ParseOutcome> help_subcommand (size_t i);

  const Command&                  m_top;
  const std::vector<std::string>& m_args;
  std::vector<const Command *>    m_chain;
  std::vector<Level>              m_levels;
  // Ids given on the command line, kept apart from m_levels so that defaults filled in later don't
  // count as given.
  std::vector<std::set<std::string>> m_given;
  std::vector<bool>               m_had_args;
};

// Used for given words and for the defaults of a level's own options. Writes out only on success.
std::optional<std::string>
convert (const Option& option, const std::string& raw, Value& out)
{
  // A file name may hold bytes that are not valid UTF-8, so a path is passed on as it is.
  if (option.kind() != Kind::Path && !is_valid_utf8 (raw))
    return std::string ("invalid UTF-8 was detected");

  auto invalid = [&] (const std::string& reason) {
    return "invalid value '" + utf8_lossy (raw) + "' for '" + option.display() + "': " + reason;
  };
  switch (option.kind())
    {
    case Kind::Flag:
      // raw is ignored, as being present is all a flag says.
      out = true;
      return std::nullopt;
    case Kind::Text:
    case Kind::Path:
      if (option.check())
        if (auto reason = option.check() (raw))
          return invalid (*reason);
      out = raw;
      return std::nullopt;
    case Kind::I64:
      {
        int64_t value;
        if (auto reason = parse_i64 (raw, value))
          return invalid (*reason);
        out = value;
        return std::nullopt;
      }
    case Kind::U64:
    case Kind::U32:
      {
        uint64_t value;
        if (auto reason = parse_u64 (raw, option.kind() == Kind::U32 ? UINT32_MAX : UINT64_MAX, value))
          return invalid (*reason);
        out = value;
        return std::nullopt;
      }
    case Kind::F32:
      {
        float value;
        if (auto reason = parse_f32 (raw, value))
          return invalid (*reason);
        out = value;
        return std::nullopt;
      }
    case Kind::Choice:
      for (const auto& c : option.choice_list())
        {
          if (c.value == raw || std::find (c.aliases.begin(), c.aliases.end(), raw) != c.aliases.end())
            {
              // An alias is stored as the main value of its choice, so callers have one spelling
              // to compare with.
              out = c.value;
              return std::nullopt;
            }
        }
      {
        std::string values;
        for (size_t i = 0; i < option.choice_list().size(); i++)
          values += (i ? ", " : "") + option.choice_list()[i].value;
        // raw has passed the UTF-8 check above, so it can be shown unchanged.
        return "invalid value '" + raw + "' for '" + option.display() + "'\n  [possible values: " + values + "]";
      }
    }
  return std::nullopt;
}

std::optional<ParseOutcome>
Parser::store (const Option& option, const std::string& raw)
{
  // Repeats are found by id, so "-n a --name b" is refused when both are one option. The sets are
  // kept per level, so a global option may be given once at each level.
  if (!m_given.back().insert (option.id()).second)
    return error ("the argument '" + option.display() + "' cannot be used multiple times");
  Value value;
  if (auto message = convert (option, raw, value))
    return error (*message);
  m_levels.back().values[option.id()] = std::move (value);
  return std::nullopt;
}

std::optional<ParseOutcome>
Parser::take_value (const Option& option, std::optional<std::string> attached, size_t& i)
{
  // An attached value is taken as it stands, even when it is empty or starts with '-'.
  if (attached)
    return store (option, *attached);
  if (i + 1 >= m_args.size())
    return error ("a value is required for '" + option.display() + "' but none was supplied");

  const std::string& next = m_args[i + 1];
  // A single "-" and an empty word are let through as values.
  if (next.size() > 1 && next[0] == '-')
    {
      // a hyphen-led word is an option, never a value: negative numbers go with '='
      if (is_option_word (next))
        return error ("a value is required for '" + option.display() + "' but none was supplied");
      // With "--gain -3" and no option named 3, the tip suggests '--gain=-3'.
      std::string shown = utf8_lossy (next);
      return error ("unexpected argument '" + shown + "' found\n\n  tip: to pass '" + shown + "' as a value, use '--"
                    + option.long_name() + "=" + shown + "'");
    }
  i++;
  return store (option, next);
}

// Enters each remaining word as a subcommand, so the chain ends at the command whose help is
// wanted. With no words left, it is the long help of the current level.
std::optional<ParseOutcome>
Parser::help_subcommand (size_t i)
{
  for (; i < m_args.size(); i++)
    {
      const Command *sub = current().find_subcommand (m_args[i]);
      if (!sub)
        return error ("unrecognized subcommand '" + utf8_lossy (m_args[i]) + "'");
      enter (*sub);
    }
  return help (true);
}

ParseOutcome
Parser::run()
{
  // There are no positional arguments, so "--" itself is accepted but a word after it is an error.
  bool escaped = false;
  for (size_t i = 0; i < m_args.size(); i++)
    {
      const std::string& arg = m_args[i];
      // Set before the word is handled: a subcommand's name counts for its parent, while the level
      // it opens starts at false.
      m_had_args.back() = true;

      if (escaped)
        return error ("unexpected argument '" + utf8_lossy (arg) + "' found");
      if (arg == "--")
        {
          escaped = true;
          continue;
        }
      if (arg.compare (0, 2, "--") == 0)
        {
          // Only the first '=' splits the word: "--set=a=b" has the name "set" and the value
          // "a=b". "--set=" attaches an empty value, which is not the same as none.
          size_t eq = arg.find ('=');
          std::string name = arg.substr (2, eq == std::string::npos ? std::string::npos : eq - 2);
          std::optional<std::string> attached;
          if (eq != std::string::npos)
            attached = arg.substr (eq + 1);

          Found found = find_long (name);
          // Help ends the parse at once, so later words and missing required options don't matter,
          // but an error in an earlier word comes first.
          if (found.help && !attached)
            return help (true);
          if (found.version && !attached)
            {
              ParseOutcome outcome;
              outcome.out = m_top.name() + " " + m_top.version_text() + "\n";
              return outcome;
            }
          if (!found.option)
            {
              if (found.help || found.version)
                return error ("unexpected value '" + utf8_lossy (*attached) + "' for '--" + name
                              + "' found; no more were expected");
              return error ("unexpected argument '--" + utf8_lossy (name) + "' found");
            }
          // Refers into found, which lives until the end of this turn of the loop.
          const Option& option = *found.option;
          if (option.kind() == Kind::Flag)
            {
              if (attached)
                return error ("unexpected value '" + utf8_lossy (*attached) + "' for '" + option.display()
                              + "' found; no more were expected");
              if (auto failed = store (option, ""))
                return *failed;
              continue;
            }
          if (auto failed = take_value (option, attached, i))
            return *failed;
          continue;
        }
      if (arg.size() > 1 && arg[0] == '-')
        {
          // Letters can be joined: in "-vn5", where v is a flag and n takes a value, v is stored
          // first and n then gets "5". "-n5" and "-n=5" mean the same.
          for (size_t j = 1; j < arg.size(); j++)
            {
              Found found = find_short (arg[j]);
              if (found.help)
                return help (false);
              if (found.version)
                {
                  ParseOutcome outcome;
                  outcome.out = m_top.name() + " " + m_top.version_text() + "\n";
                  return outcome;
                }
              if (!found.option)
                return error ("unexpected argument '-" + utf8_lossy (arg.substr (j, 1)) + "' found");
              const Option& option = *found.option;
              if (option.kind() == Kind::Flag)
                {
                  if (j + 1 < arg.size() && arg[j + 1] == '=')
                    return error ("unexpected value '" + utf8_lossy (arg.substr (j + 2)) + "' for '"
                                  + option.display() + "' found; no more were expected");
                  if (auto failed = store (option, ""))
                    return *failed;
                  continue;
                }
              std::optional<std::string> attached;
              if (j + 1 < arg.size())
                attached = arg.substr (arg[j + 1] == '=' ? j + 2 : j + 1);
              if (auto failed = take_value (option, attached, i))
                return *failed;
              // The value used up the rest of this word, or the next word when no letters were
              // left.
              break;
            }
          continue;
        }

      // a plain word: the name of a subcommand
      if (current().subcommands().empty())
        return error ("unexpected argument '" + utf8_lossy (arg) + "' found");
      // Looked up before the built-in "help", so a command may define a help subcommand of its
      // own.
      if (const Command *sub = current().find_subcommand (arg))
        {
          enter (*sub);
          continue;
        }
      if (arg == "help")
        {
          if (auto outcome = help_subcommand (i + 1))
            return *outcome;
        }
      return error ("unrecognized subcommand '" + utf8_lossy (arg) + "'");
    }

  const Command& last = current();
  if (!last.subcommands().empty())
    {
      // A command that needs a subcommand and got no words at all answers with its short help as
      // the error text. If anything was given, the error below names what is missing.
      if (!m_had_args.back())
        {
          ParseOutcome outcome;
          outcome.status = 2;
          outcome.err = help_for (m_chain, false);
          return outcome;
        }
      std::string names;
      for (const auto& sub : last.subcommands())
        names += sub.name() + ", ";
      std::string path;
      for (const Command *cmd : m_chain)
        path += (path.empty() ? "" : " ") + cmd->name();
      return error ("'" + path + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "help]");
    }

  // required options and defaults, level by level
  for (size_t l = 0; l < m_chain.size(); l++)
    {
      // Missing options of one level are gathered into one message, and an outer level is reported
      // before a deeper one.
      std::string missing;
      for (const auto& o : m_chain[l]->options())
        {
          if (m_given[l].count (o.id()))
            continue;
          if (o.is_required())
            missing += "\n  " + o.display();
          else if (o.default_text())
            {
              Value value;
              // The default is converted like a given value, so a number ends up typed. One that
              // fails is a mistake in the command definition, hence the assert; with NDEBUG
              // nothing else reads the result.
              [[maybe_unused]] auto failed = convert (o, *o.default_text(), value);
              assert (!failed);
              m_levels[l].values[o.id()] = std::move (value);
            }
          else if (o.kind() == Kind::Flag)
            m_levels[l].values[o.id()] = false;
        }
      if (!missing.empty())
        return error ("the following required arguments were not provided:" + missing);
    }

  ParseOutcome outcome;
  outcome.action = ParseOutcome::Action::Run;
  // The deepest level that was given a global wins: "app --log a run --log b" yields "b". This has
  // to come before m_levels is moved away below.
  for (const auto& g : m_top.global_options())
    {
      // The test sees l before it is decremented, so the body runs from the last level down to 0
      // without wrapping. global_at rules out a level whose own option has the same long name, as
      // the value stored there belongs to that option.
      for (size_t l = m_chain.size(); l-- > 0;)
        if (m_given[l].count (g.id()) && global_at (*m_chain[l], g))
          {
            // std::get throws on any other type, so a global option must be of a kind stored as a
            // string: text, path or choice.
            outcome.globals[g.id()] = std::get<std::string> (m_levels[l].values[g.id()]);
            break;
          }
      // Unlike the defaults of a level's own options, this text is passed on without conversion.
      if (!outcome.globals.count (g.id()) && g.default_text())
        outcome.globals[g.id()] = *g.default_text();
    }
  // Moving the levels into shared storage lets Matches outlive the parser. It also leaves the
  // parser without its levels, so run() can be called only once.
  auto levels = std::make_shared<const std::vector<Level>> (std::move (m_levels));
  outcome.matches = Matches (levels, 0);
  return outcome;
}

}  // namespace

// args must not include the program name, as its first word is already read as an option or a
// subcommand.
ParseOutcome
parse (const Command& top, const std::vector<std::string>& args)
{
  Parser parser (top, args);
  return parser.run();
}

}  // namespace cli
