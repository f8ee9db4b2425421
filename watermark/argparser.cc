/*
 * Takes a command line apart by elimination: the constructor keeps the arguments after argv[0],
 * and the parse calls erase what they recognise from that one list. parse_cmd looks at the front
 * entry only, so an option standing before the command word has to be taken out first. The value
 * overloads of parse_opt all go through parse_multi_opt. parse_positional comes last, because an
 * option still in the list then ends the process.
 */
#include "argparser.hh"
#include "utils.hh"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

bool
is_option (const std::string& arg)
{
  return arg.size() >= 2 && arg[0] == '-';
}

int
atoi_or_die (const std::string& text)
{
  const char *begin = text.c_str();
  char       *end   = nullptr;

  // strtol sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  // Base 0 goes by the prefix: "0x10" gives 16 and "010" gives 8. For "12k", end stops at the k
  // and the text is refused.
  long value = strtol (begin, &end, 0);
  // a value that does not fit an int would silently become another number
  if (end != begin + text.size() || errno == ERANGE || value < INT_MIN || value > INT_MAX)
    {
      error ("quiltone: error during string->int conversion: %s\n", text.c_str());
      exit (1);
    }
  return value;
}

float
atof_or_die (const std::string& text)
{
  const char *begin = text.c_str();
  char       *end   = nullptr;

  float value = strtof (begin, &end);
  // nan and inf (also from overflow) have no meaning for any option
  if (end != begin + text.size() || !std::isfinite (value))
    {
      error ("quiltone: error during string->float conversion: %s\n", text.c_str());
      exit (1);
    }
  return value;
}

ArgParser::ArgParser (int argc, char **argv)
{
  for (int i = 1; i < argc; i++)
    m_args.push_back (argv[i]);
}

bool
ArgParser::starts_with (const std::string& s, const std::string& start)
{
  return s.compare (0, start.size(), start) == 0;
}

bool
ArgParser::parse_cmd (const std::string& cmd)
{
  if (m_args.empty() || m_args[0] != cmd)
    return false;

  m_args.erase (m_args.begin());
  m_command = cmd;
  return true;
}

bool
ArgParser::parse_opt (const std::string& name)
{
  for (auto it = m_args.begin(); it != m_args.end(); it++)
    {
      if (*it == name)
        {
          // erase invalidates the iterator, so the search has to stop here; a second copy of the
          // flag stays in the list.
          m_args.erase (it);
          return true;
        }
    }
  return false;
}

std::vector<std::string>
ArgParser::parse_multi_opt (const std::string& name)
{
  std::vector<std::string> values;
  const std::string        name_eq = name + "=";

  size_t i = 0;
  while (i < m_args.size())
    {
      // After an erase i stays put, because the next argument has moved into its place: with name
      // "--key", the list "--key a --key=b x" gives a and b and leaves x.
      if (m_args[i] == name && i + 1 < m_args.size())
        {
          values.push_back (m_args[i + 1]);
          m_args.erase (m_args.begin() + i, m_args.begin() + i + 2);
        }
      else if (starts_with (m_args[i], name_eq))
        {
          values.push_back (m_args[i].substr (name_eq.size()));
          m_args.erase (m_args.begin() + i);
        }
      else
        {
          i++;
        }
    }
  return values;
}

bool
ArgParser::parse_opt (const std::string& name, std::string& value)
{
  std::vector<std::string> values = parse_multi_opt (name);
  if (values.empty())
    return false;

  // Earlier values are dropped, though they were erased from the list too; without the option,
  // value keeps what the caller put there.
  value = values.back();
  return true;
}

bool
ArgParser::parse_opt (const std::string& name, int& value)
{
  std::string text;
  if (!parse_opt (name, text))
    return false;

  value = atoi_or_die (text);
  return true;
}

bool
ArgParser::parse_opt (const std::string& name, float& value)
{
  std::string text;
  if (!parse_opt (name, text))
    return false;

  value = atof_or_die (text);
  return true;
}

bool
ArgParser::parse_args (size_t n, std::vector<std::string>& out)
{
  if (m_args.size() != n)
    return false;
  for (const auto& arg : m_args)
    if (is_option (arg))
      return false;

  out = m_args;
  return true;
}

std::string
ArgParser::command() const
{
  return m_command;
}

std::vector<std::string>
ArgParser::remaining_args() const
{
  return m_args;
}

std::vector<std::string>
parse_positional (ArgParser& ap, const std::vector<std::string>& arg_names)
{
  std::vector<std::string> args;
  if (ap.parse_args (arg_names.size(), args))
    return args;

  // A leftover option is looked for first, so that it is named in the message; a wrong count alone
  // leads to the usage line.
  const std::string command = ap.command();
  for (const auto& arg : ap.remaining_args())
    {
      if (is_option (arg))
        {
          error ("quiltone: unsupported option '%s' for command '%s' (use quiltone -h)\n", arg.c_str(),
                 command.c_str());
          exit (1);
        }
    }

  std::string usage = "usage: quiltone " + command + " [options...]";
  for (const auto& name : arg_names)
    usage += " <" + name + ">";

  error ("quiltone: error parsing arguments for command '%s' (use quiltone -h)\n\n", command.c_str());
  error ("%s\n", usage.c_str());
  exit (1);
}
