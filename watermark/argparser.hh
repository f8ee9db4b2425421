// The command-line parser: a list of the arguments from which every
// recognised option, and the command word, is removed. What is left at the
// end must be exactly the command's positional arguments. Bad values end the
// process with status 1 and a message.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// at least two characters starting with '-': so "-" alone (standard input or
// output) is never an option, and a negative number is one
bool  is_option (const std::string& arg);
// the whole text as a number (strtol base 0 / strtof), or the end of the process
int   atoi_or_die (const std::string& text);
float atof_or_die (const std::string& text);

class ArgParser
{
  std::vector<std::string> m_args;      // not yet recognised, in command-line order
  std::string              m_command;   // empty until parse_cmd succeeds
public:
  ArgParser (int argc, char **argv);

  static bool starts_with (const std::string& s, const std::string& start);

  // the first argument, when it is cmd
  bool parse_cmd (const std::string& cmd);
  // a flag: the first argument that is exactly name
  bool parse_opt (const std::string& name);
  // Every value of a value option, in command-line order: "name value"
  // (whatever the value looks like) or "name=value". A name standing last,
  // with nothing after it, is left in the list.
  std::vector<std::string> parse_multi_opt (const std::string& name);
  // the last value of a value option
  bool parse_opt (const std::string& name, std::string& value);
  bool parse_opt (const std::string& name, int& value);
  bool parse_opt (const std::string& name, float& value);
  // exactly n arguments left, none of them an option
  bool parse_args (size_t n, std::vector<std::string>& out);

  std::string              command() const;
  std::vector<std::string> remaining_args() const;
};

// The command's positional arguments, named for the usage line; any option
// left, or another number of arguments, ends the process with a message.
std::vector<std::string> parse_positional (ArgParser& ap, const std::vector<std::string>& arg_names);

template<class... Names> std::vector<std::string>
parse_positional (ArgParser& ap, Names... names)
{
  return parse_positional (ap, std::vector<std::string> { names... });
}
