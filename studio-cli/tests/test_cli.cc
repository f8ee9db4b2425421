// The command-line engine on a small tree shaped like tolvane-cli's: statuses
// of help, version and usage errors, the global option's placement, options
// that take -f over, hyphen-led values, repeated options and strict numbers.
#include <cmath>
#include <gtest/gtest.h>

#include "cli.hh"
#include "cli_parser.hh"

using namespace cli;

namespace {

// Builds the command tree that the tests below parse against. Several subcommands give -f a
// meaning of their own, to set it against the global --format, and the options cover the value
// types. Changing a name, default or help text here changes the expected messages below.
Command
sample_tree()
{
  Command top ("tool", "A sample tool");
  // The long text is what --help and help print, while -h prints the short one. The version is set
  // on the top command alone, so project -V is an error.
  top.long_about ("\nA sample tool, at length.\n").version ("2.0.1");
  // The validator returns nothing for a good value and otherwise a message, which the parser
  // appends to its own: "invalid value 'xml' for '--format <FORMAT>': Invalid format: xml". JSON
  // is accepted as well, to show that the value is kept as typed.
  top.global_option (text ('f', "format", "FORMAT", "Output format").default_value ("human").validator (
    [] (const std::string& value) -> std::optional<std::string> {
      if (value == "human" || value == "json" || value == "quiet" || value == "JSON")
        return std::nullopt;
      return "Invalid format: " + value;
    }));

  top.subcommand (Command ("status", "Show status"));
  // In delete, -f is the short form of --force, so it hides the global -f there; --format still
  // reaches the global option.
  top.subcommand (Command ("project", "Projects")
                    .subcommand (Command ("create", "Create a project")
                                   .option (text ('n', "name", "NAME", "Project name").required())
                                   .option (text ('d', "description", "DESCRIPTION", "Description")))
                    .subcommand (Command ("get", "Get a project").option (i64 ('i', "id", "ID", "Project ID").required()))
                    .subcommand (Command ("delete", "Delete a project")
                                   .option (i64 ('i', "id", "ID", "Project ID").required())
                                   .option (flag ('f', "force", "Skip confirmation"))));
  // The audio command defines both -f and --format again, so after audio neither of them sets the
  // global format. A short name of 0 gives an option with a long form alone.
  top.subcommand (Command ("export", "Export")
                    .subcommand (Command ("audio", "Export audio")
                                   .option (text ('f', "format", "FORMAT", "Audio format").default_value ("mp3"))
                                   .option (u32 ('b', "bitrate", "BITRATE", "Bitrate"))
                                   .option (f32 (0, "target-lufs", "TARGET_LUFS", "Target LUFS"))));
  // A choice lists its main value first and then its aliases; a match through an alias is reported
  // as the main value.
  top.subcommand (Command ("tts", "Speech")
                    .subcommand (Command ("generate", "Generate")
                                   .option (f32 ('s', "speed", "SPEED", "Speed").default_value ("1.0"))
                                   .option (choice ('q', "quality", "QUALITY", "Quality",
                                                    { { "fast", { "draft" }, "" },
                                                      { "standard", { "expressive", "balanced", "final" }, "" },
                                                      { "multilingual", { "premium" }, "" } })
                                              .default_value ("standard"))
                                   .option (u64 ('d', "duration", "DURATION", "Milliseconds"))
                                   .option (text ('o', "output", "OUTPUT", "Output"))));
  top.subcommand (Command ("timeline", "Timelines")
                    .subcommand (Command ("save", "Save").option (path ('f', "file", "FILE", "Tracks file").required())));
  top.subcommand (Command ("settings", "Settings")
                    .subcommand (Command ("set-consent", "Consent").option (flag (0, "enabled", "Enable"))));
  // Without subcommands to ask for, this command must run instead of demanding one.
  top.subcommand (Command ("later", "A group whose subcommands are not defined yet"));
  return top;
}

ParseOutcome
run (const std::vector<std::string>& args)
{
  // The tree is built on the first call and shared by later ones, so a parse must not depend on
  // what an earlier one did.
  static const Command top = sample_tree();
  return parse (top, args);
}

// The matches of the deepest command of a successful parse.
Matches
leaf (const ParseOutcome& outcome)
{
  // Requires that matches is set, so a caller whose parse may have failed must check the action
  // first.
  Matches m = *outcome.matches;
  while (auto sub = m.subcommand())
    m = *sub;
  return m;
}

}  // namespace

// Help that was asked for goes to standard output with status 0; help shown because a subcommand
// is missing goes to standard error with status 2, like the usage errors.
TEST (Cli, ExitStatusesAndStreams)
{
  enum Stream { OUT, ERR };
  struct Case { std::vector<std::string> args; int status; Stream stream; const char *contains; };
  // A command with nothing after it prints its help, but once it was given an option the result is
  // an error: "-f json project" shows the help of project, whereas "project -f json" reports the
  // missing subcommand. The texts are fragments, so the rest of the output may change freely.
  const Case cases[] = {
    { {}, 2, ERR, "Usage: tool [OPTIONS] <COMMAND>" },                       // help on stderr
    { { "project" }, 2, ERR, "Commands:\n  create" },                          // the group's help
    { { "-f", "json", "project" }, 2, ERR, "Usage: tool project" },
    { { "project", "-f", "json" }, 2, ERR, "error: 'tool project' requires a subcommand" },
    { { "-f", "json" }, 2, ERR, "requires a subcommand" },
    { { "--version" }, 0, OUT, "tool 2.0.1\n" },
    { { "-V" }, 0, OUT, "tool 2.0.1\n" },
    { { "-h" }, 0, OUT, "A sample tool\n" },
    { { "--help" }, 0, OUT, "A sample tool, at length." },
    { { "help" }, 0, OUT, "A sample tool, at length." },
    { { "help", "project", "create" }, 0, OUT, "Usage: tool project create [OPTIONS] --name <NAME>" },
    { { "project", "help", "get" }, 0, OUT, "Usage: tool project get [OPTIONS] --id <ID>" },
    { { "project", "create", "-h" }, 0, OUT, "-n, --name <NAME>" },            // help wins over a missing option
    { { "help", "nope" }, 2, ERR, "unrecognized subcommand 'nope'" },
    { { "nope" }, 2, ERR, "unrecognized subcommand 'nope'" },
    { { "status", "extra" }, 2, ERR, "unexpected argument 'extra' found" },
    { { "status", "--bogus" }, 2, ERR, "unexpected argument '--bogus' found" },
    { { "status", "-x" }, 2, ERR, "unexpected argument '-x' found" },
    { { "status", "--", "x" }, 2, ERR, "unexpected argument 'x' found" },
    { { "project", "-V" }, 2, ERR, "unexpected argument '-V' found" },           // version only on top
    { { "project", "create" }, 2, ERR, "the following required arguments were not provided:\n  --name <NAME>" },
    { { "project", "create", "--name" }, 2, ERR, "a value is required for '--name <NAME>' but none was supplied" },
    { { "project", "create", "--name", "-d" }, 2, ERR, "a value is required for '--name <NAME>'" },
    { { "-f", "xml", "status" }, 2, ERR, "invalid value 'xml' for '--format <FORMAT>': Invalid format: xml" },
    { { "-f", "json", "-f", "quiet", "status" }, 2, ERR,
      "the argument '--format <FORMAT>' cannot be used multiple times" },
    { { "project", "get", "--id", "5", "--id", "6" }, 2, ERR, "cannot be used multiple times" },
    { { "project", "get", "-i", "5", "--id=5" }, 2, ERR, "cannot be used multiple times" },
    { { "project", "delete", "-i", "3", "-f", "-f" }, 2, ERR, "'--force' cannot be used multiple times" },
    { { "project", "delete", "-i", "3", "-f", "json" }, 2, ERR, "unexpected argument 'json' found" },
    { { "settings", "set-consent", "--enabled=true" }, 2, ERR,
      "unexpected value 'true' for '--enabled' found; no more were expected" },
    { { "settings", "set-consent", "--enabled", "false" }, 2, ERR, "unexpected argument 'false' found" },
    { { "project", "create", "--name", "\xff" }, 2, ERR, "invalid UTF-8 was detected" },
    { { "tts", "generate", "-q", "Standard" }, 2, ERR,
      "invalid value 'Standard' for '--quality <QUALITY>'\n  [possible values: fast, standard, multilingual]" },
  };
  for (const auto& c : cases)
    {
      // No row here may lead to running a command, so the action is Exit even where the status is
      // 0.
      ParseOutcome outcome = run (c.args);
      std::string  joined;
      for (const auto& a : c.args)
        joined += a + " ";
      EXPECT_EQ (outcome.action, ParseOutcome::Action::Exit) << joined;
      EXPECT_EQ (outcome.status, c.status) << joined;
      // The other stream must be empty, which catches a message that is printed twice or on the
      // wrong side.
      const std::string& printed = c.stream == OUT ? outcome.out : outcome.err;
      const std::string& other = c.stream == OUT ? outcome.err : outcome.out;
      EXPECT_NE (printed.find (c.contains), std::string::npos) << joined << "\n" << printed;
      EXPECT_EQ (other, "") << joined;
    }
}

// The global format may stand at any level of the command line, unless a subcommand has claimed
// the name for itself.
TEST (Cli, GlobalFormatPlacement)
{
  struct Case { std::vector<std::string> args; const char *format; };
  // With two values at different levels the deeper one wins, but giving the option twice at one
  // level is an error, as tested above. In the last row quiet stands, because the -f after audio
  // belongs to the audio format.
  const Case cases[] = {
    { { "status" }, "human" },
    { { "status", "-f", "json" }, "json" },
    { { "-f", "JSON", "status" }, "JSON" },                          // the value as typed
    { { "-f", "json", "status", "--format", "quiet" }, "quiet" },    // the deepest wins
    { { "--format=quiet", "project", "-f", "json", "get", "-i", "1" }, "json" },
    { { "project", "get", "-i", "1", "-fquiet" }, "quiet" },
    { { "project", "delete", "-i", "3", "--format", "json" }, "json" }, // -f is --force here
    { { "project", "-f", "json", "delete", "-i", "3", "-f" }, "json" },
    { { "export", "audio", "-f", "wav" }, "human" },                // -f and --format are the audio format
    { { "-f", "json", "export", "audio", "--format", "wav" }, "json" },
    { { "export", "-f", "quiet", "audio", "-f", "json" }, "quiet" },
  };
  for (const auto& c : cases)
    {
      ParseOutcome outcome = run (c.args);
      // An assertion, not an expectation, so that the test stops before it reads the globals of a
      // failed parse.
      ASSERT_EQ (outcome.action, ParseOutcome::Action::Run) << outcome.err;
      EXPECT_EQ (outcome.globals["format"], c.format) << outcome.err;
    }

  // Checks the other side of the split: -f must set the flag of delete, and --format must leave it
  // unset.
  Matches deleted = leaf (run ({ "project", "delete", "-i", "3", "-f" }));
  EXPECT_TRUE (deleted.flag ("force"));
  EXPECT_FALSE (leaf (run ({ "project", "delete", "-i", "3", "--format", "json" })).flag ("force"));

  // Two options named format can be set in one run: the global one becomes json, while the deepest
  // command holds wav.
  EXPECT_EQ (leaf (run ({ "-f", "json", "export", "audio", "--format", "wav" })).text ("format"), "wav");
  EXPECT_EQ (leaf (run ({ "export", "audio" })).text ("format"), "mp3");
}

TEST (Cli, HyphenValuesNeedAnEqualsSign)
{
  // The value may follow an equals sign or be attached to the short name. In -i=-5 the equals sign
  // is not part of the value.
  EXPECT_EQ (leaf (run ({ "project", "get", "--id=-5" })).i64 ("id"), -5);
  EXPECT_EQ (leaf (run ({ "project", "get", "-i=-5" })).i64 ("id"), -5);
  EXPECT_EQ (leaf (run ({ "project", "get", "-i-5" })).i64 ("id"), -5);
  // The option is declared as target-lufs but looked up as target_lufs: hyphens in the long name
  // become underscores.
  EXPECT_EQ (leaf (run ({ "export", "audio", "--target-lufs=-16.5" })).f32 ("target_lufs"), -16.5f);
  EXPECT_EQ (leaf (run ({ "project", "create", "--name", "-" })).text ("name"), "-");  // a lone hyphen is a value

  // As a separate argument, a text with a leading hyphen is read as an option, even where a number
  // is expected. The error then carries a tip on how to pass it.
  for (auto args : { std::vector<std::string> { "project", "get", "--id", "-5" },
                     std::vector<std::string> { "export", "audio", "--target-lufs", "-16" },
                     std::vector<std::string> { "tts", "generate", "-d", "-5" } })
    {
      ParseOutcome outcome = run (args);
      EXPECT_EQ (outcome.status, 2);
      EXPECT_NE (outcome.err.find ("unexpected argument '-"), std::string::npos) << outcome.err;
      EXPECT_NE (outcome.err.find ("tip: to pass"), std::string::npos) << outcome.err;
    }
}

TEST (Cli, StrictIntegers)
{
  struct Case { const char *text; bool ok; int64_t value; };
  // The first pair of limits is the range of a signed 64-bit integer, and the next two texts lie
  // one step outside it. A plus sign is allowed, but spaces, hexadecimal, fractions and exponents
  // are refused, not cut off at the first bad character.
  const Case cases[] = {
    { "5", true, 5 },
    { "+5", true, 5 },
    { "-9223372036854775808", true, INT64_MIN },
    { "9223372036854775807", true, INT64_MAX },
    { "9223372036854775808", false, 0 },
    { "-9223372036854775809", false, 0 },
    { "0x10", false, 0 },
    { " 5", false, 0 },
    { "5 ", false, 0 },
    { "1.5", false, 0 },
    { "1e3", false, 0 },
    { "", false, 0 },
    { "-", false, 0 },
    { "abc", false, 0 },
  };
  for (const auto& c : cases)
    {
      // The equals sign hands the text to the number check even when it is empty or starts with a
      // hyphen.
      ParseOutcome outcome = run ({ "project", "get", std::string ("--id=") + c.text });
      if (c.ok)
        {
          ASSERT_EQ (outcome.action, ParseOutcome::Action::Run) << c.text << outcome.err;
          EXPECT_EQ (leaf (outcome).i64 ("id"), c.value);
        }
      else
        {
          EXPECT_EQ (outcome.status, 2) << c.text;
          // The fragment ends at the opening quote, since the quoted text differs from row to row.
          EXPECT_NE (outcome.err.find ("invalid value '"), std::string::npos) << outcome.err;
        }
    }

  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value; one more must fail
  // instead of wrapping round to 0. A negative number is refused as well, even with the equals
  // sign.
  EXPECT_EQ (leaf (run ({ "tts", "generate", "-d", "18446744073709551615" })).u64 ("duration"), UINT64_MAX);
  EXPECT_EQ (run ({ "tts", "generate", "-d", "18446744073709551616" }).status, 2);
  EXPECT_EQ (run ({ "tts", "generate", "--duration=-5" }).status, 2);
  // The bitrate is read through the 64-bit accessor, yet its declaration limits it to 32 bits:
  // 4294967295 is 2^32 - 1, and the next number is an error.
  EXPECT_EQ (leaf (run ({ "export", "audio", "-b", "4294967295" })).u64 ("bitrate"), 4294967295u);
  EXPECT_EQ (run ({ "export", "audio", "-b", "4294967296" }).status, 2);
}

TEST (Cli, FloatsChoicesAndDefaults)
{
  struct Case { const char *text; bool ok; float value; };
  // A number too large for a float is no error: 1e40 becomes infinity. Digits may be missing on
  // one side of the point but not on both, and an exponent needs digits. Hexadecimal floats and a
  // decimal comma are refused.
  const Case cases[] = {
    { "1", true, 1.0f },
    { "0.8", true, 0.8f },
    { "1e0", true, 1.0f },
    { "1.", true, 1.0f },
    { ".5", true, 0.5f },
    { "+2.5E1", true, 25.0f },
    { "5", true, 5.0f },
    { "inf", true, INFINITY },
    { "-Infinity", true, -INFINITY },
    { "1e40", true, INFINITY },
    { "abc", false, 0 },
    { "1e", false, 0 },
    { ".", false, 0 },
    { "0x1p3", false, 0 },
    { "1,5", false, 0 },
  };
  for (const auto& c : cases)
    {
      ParseOutcome outcome = run ({ "tts", "generate", std::string ("--speed=") + c.text });
      if (c.ok)
        {
          ASSERT_EQ (outcome.action, ParseOutcome::Action::Run) << c.text << outcome.err;
          // The exact comparison is meant: 0.8 must give the same float as the literal 0.8f.
          EXPECT_EQ (leaf (outcome).f32 ("speed"), c.value) << c.text;
        }
      else
        EXPECT_EQ (outcome.status, 2) << c.text;
    }
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE (std::isnan (*leaf (run ({ "tts", "generate", "-s", "NaN" })).f32 ("speed")));

  // With no options typed, those with a default still have a value, and the others have none. An
  // absent duration can thus be told from a duration of 0.
  Matches defaults = leaf (run ({ "tts", "generate" }));
  EXPECT_EQ (defaults.f32 ("speed"), 1.0f);
  EXPECT_EQ (defaults.text ("quality"), "standard");
  EXPECT_FALSE (defaults.u64 ("duration"));
  EXPECT_FALSE (defaults.text ("output"));

  // An alias comes back as its main value: draft gives fast, final gives standard and premium
  // gives multilingual. Code that reads the option needs to know just the main names.
  EXPECT_EQ (leaf (run ({ "tts", "generate", "-q", "draft" })).text ("quality"), "fast");
  EXPECT_EQ (leaf (run ({ "tts", "generate", "-q", "final" })).text ("quality"), "standard");
  EXPECT_EQ (leaf (run ({ "tts", "generate", "--quality=premium" })).text ("quality"), "multilingual");
  EXPECT_FALSE (leaf (run ({ "settings", "set-consent" })).flag ("enabled"));
  EXPECT_TRUE (leaf (run ({ "settings", "set-consent", "--enabled" })).flag ("enabled"));
}

TEST (Cli, TextAndPathValues)
{
  // An empty text counts as supplied, so it satisfies a required option.
  EXPECT_EQ (leaf (run ({ "project", "create", "--name", "" })).text ("name"), "");
  EXPECT_EQ (leaf (run ({ "project", "create", "-n", " Pod " })).text ("name"), " Pod ");
  // The argument is split at its first equals sign, so later ones belong to the value.
  EXPECT_EQ (leaf (run ({ "project", "create", "--name=a=b" })).text ("name"), "a=b");
  // An option that was not typed has no value, which differs from the empty text above.
  EXPECT_FALSE (leaf (run ({ "project", "create", "-n", "x" })).text ("description"));
  // paths are raw bytes; texts must be UTF-8
  EXPECT_EQ (leaf (run ({ "timeline", "save", "-f", "tracks-\xff.json" })).text ("file"), "tracks-\xff.json");
  // The parser passes a lone hyphen on as an ordinary value and gives it no special meaning.
  EXPECT_EQ (leaf (run ({ "timeline", "save", "-f", "-" })).text ("file"), "-");
}

// Matches are nested like the commands: the top level leads to project, and that to get, which
// holds the id. A caller has to descend level by level, because the option is looked up where it
// was declared.
TEST (Cli, WalkingTheMatches)
{
  ParseOutcome outcome = run ({ "project", "get", "-i", "7" });
  ASSERT_EQ (outcome.action, ParseOutcome::Action::Run);
  Matches top = *outcome.matches;
  EXPECT_EQ (top.subcommand_name(), "project");
  Matches group = *top.subcommand();
  EXPECT_EQ (group.name(), "project");
  EXPECT_EQ (group.subcommand_name(), "get");
  EXPECT_EQ (group.subcommand()->i64 ("id"), 7);
  // An empty name marks the end of the chain.
  EXPECT_EQ (group.subcommand()->subcommand_name(), "");

  // a group without subcommands runs by itself
  ParseOutcome later = run ({ "later" });
  // Unlike project, which exits with status 2 when it stands alone, this one parses successfully
  // and appears as the chosen subcommand.
  ASSERT_EQ (later.action, ParseOutcome::Action::Run);
  EXPECT_EQ (later.matches->subcommand_name(), "later");
}
