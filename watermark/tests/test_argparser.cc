// The argument parser on its own: which arguments an option takes out of
// the list and what it leaves for the command and its positionals.
#include "argparser.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testutil::Args;
using testutil::parser;

TEST (ArgParser, ValueOptionTakesEveryFormInCommandLineOrder)
{
  struct Case { Args args; Args values; Args left; };
  const Case cases[] = {
    { { "--key", "a", "x", "--key=b" },        { "a", "b" },   { "x" } },
    { { "--key=", "x" },                       { "" },         { "x" } },
    { { "--key", "--key", "x" },               { "--key" },    { "x" } },     // the value may look like an option
    { { "--key", "-5" },                       { "-5" },       {} },
    { { "x", "--key" },                        {},             { "x", "--key" } },   // nothing after it: not taken
    { { "--keyx=1", "--ke", "2", "-key=3" },   {},             { "--keyx=1", "--ke", "2", "-key=3" } },
  };
  for (const auto& c : cases)
    {
      ArgParser ap = parser (c.args);
      EXPECT_EQ (ap.parse_multi_opt ("--key"), c.values) << testing::PrintToString (c.args);
      EXPECT_EQ (ap.remaining_args(), c.left) << testing::PrintToString (c.args);
    }

  // the single-value form keeps the last value
  ArgParser ap = parser ({ "--name", "a", "--name=b", "x" });
  std::string name;
  EXPECT_TRUE (ap.parse_opt ("--name", name));
  EXPECT_EQ (name, "b");
  EXPECT_FALSE (ap.parse_opt ("--name", name));
  EXPECT_EQ (name, "b");
}

TEST (ArgParser, FlagTakesOneExactWordAtATime)
{
  ArgParser ap = parser ({ "--linear=1", "--linear", "x", "--linear" });
  EXPECT_TRUE (ap.parse_opt ("--linear"));
  EXPECT_EQ (ap.remaining_args(), (Args { "--linear=1", "x", "--linear" }));
  EXPECT_TRUE (ap.parse_opt ("--linear"));
  EXPECT_FALSE (ap.parse_opt ("--linear"));
  EXPECT_EQ (ap.remaining_args(), (Args { "--linear=1", "x" }));
}

TEST (ArgParser, CommandIsTheFirstArgumentLeft)
{
  ArgParser ap = parser ({ "--quiet", "get", "add" });
  EXPECT_FALSE (ap.parse_cmd ("get"));   // not first yet
  EXPECT_TRUE (ap.parse_opt ("--quiet"));
  EXPECT_FALSE (ap.parse_cmd ("add"));
  EXPECT_EQ (ap.command(), "");
  EXPECT_TRUE (ap.parse_cmd ("get"));
  EXPECT_EQ (ap.command(), "get");
  EXPECT_EQ (ap.remaining_args(), (Args { "add" }));
}

TEST (ArgParser, PositionalsAreExactlyTheArgumentsLeft)
{
  struct Case { Args args; size_t n; bool ok; };
  const Case cases[] = {
    { { "in.wav", "-" },      2, true },    // "-" is standard input or output, no option
    { { "in.wav", "-5" },     2, false },   // a negative number is an option
    { { "in.wav" },           2, false },
    { { "a", "b", "c" },      2, false },
    { {},                     0, true },
  };
  for (const auto& c : cases)
    {
      ArgParser ap = parser (c.args);
      Args out { "unchanged" };
      EXPECT_EQ (ap.parse_args (c.n, out), c.ok) << testing::PrintToString (c.args);
      EXPECT_EQ (out, c.ok ? c.args : Args { "unchanged" }) << testing::PrintToString (c.args);
    }
}
