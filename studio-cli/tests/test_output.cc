// The output layer: tables, value rendering, OK and error lines, headings,
// the --force confirmation, the colour rule and the output format.
// Colours are forced on for this whole program, so the escape sequences show.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_app.hh"
#include "json_reader.hh"
#include "output.hh"

using fake::TempDir;

namespace {

// The constant is initialised along with the other namespace-scope objects, before the tests
// start, so CLICOLOR_FORCE is in the environment by the time they run. The last argument of setenv
// lets it replace a value inherited from the shell, and the comma operator then gives the constant
// the value true. Without this the expected strings below would not match, because capture sends
// the output to a regular file and not to a terminal.
const bool colours_forced = (setenv ("CLICOLOR_FORCE", "1", 1), true);

// What fn writes to the file descriptor fd (1 or 2).
std::string
capture (int fd, const std::function<void()>& fn)
{
  // Text still waiting in the stdio buffers belongs to whatever ran before. It has to leave for
  // the old destination now, or it would end up in the captured file.
  fflush (stdout);
  fflush (stderr);
  TempDir     dir;
  std::string path = dir.path() + "/captured";
  // Opened for reading as well as writing, since the same descriptor is read back after fn has
  // run.
  int         file = open (path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The duplicate keeps the original destination open while dup2 points fd at the file. It is what
  // lets the stream be put back afterwards.
  int         saved = dup (fd);
  dup2 (file, fd);
  fn();
  // This second flush must come before fd is restored. Output that fn left in a stdio buffer would
  // otherwise go to the original stream and be missing from the captured text.
  fflush (stdout);
  fflush (stderr);
  dup2 (saved, fd);
  close (saved);

  std::string text;
  // After dup2 both descriptors share one file offset, which stands behind the last byte written.
  // Reading without going back to the start would find nothing.
  lseek (file, 0, SEEK_SET);
  char    buffer[4096];
  ssize_t n;
  // The loop ends on 0 at the end of the file and on a negative result. The count is passed to
  // append, so NUL bytes in the output are kept.
  while ((n = read (file, buffer, sizeof buffer)) > 0)
    text.append (buffer, n);
  close (file);
  return text;
}

// Captures one stream only: what fn writes to standard error is not part of the result. A test
// that expects complete silence has to check err_of as well.
std::string
out_of (const std::function<void()>& fn)
{
  return capture (1, fn);
}

std::string
err_of (const std::function<void()>& fn)
{
  return capture (2, fn);
}

// The expected texts are put together from this: ESC and "[" open a colour sequence, and ESC with
// "[0m" ends it.
const std::string ESC = "\x1b";

// The smallest row type that print_table is tested with: static column titles, and cells in the
// same number and order as those titles.
struct NameRow
{
  int64_t     id;
  std::string name;

  static std::vector<std::string> headers() { return { "ID", "Name" }; }
  std::vector<std::string>        cells() const { return { std::to_string (id), name }; }
};

}  // namespace

TEST (Output, ColoursAreOnInThisProgram)
{
  ASSERT_TRUE (colours_forced);
  EXPECT_TRUE (colors_enabled());
  // With both a colour and an emphasis, the emphasis code comes first, as in 1;31. With just one
  // of them there is a single code and no separator.
  EXPECT_EQ (paint ("Error:", Color::Red, Emphasis::Bold), ESC + "[1;31mError:" + ESC + "[0m");
  EXPECT_EQ (paint ("x", Color::BrightBlue), ESC + "[94mx" + ESC + "[0m");
  EXPECT_EQ (paint ("x", Emphasis::Dimmed), ESC + "[2mx" + ESC + "[0m");
}

TEST (Output, ColourRule)
{
  // The three texts stand for CLICOLOR_FORCE, NO_COLOR and CLICOLOR. A null pointer means unset,
  // which differs from set to the empty text. The last two fields are whether the output is a
  // terminal and the answer expected.
  struct Case { const char *force; const char *no_color; const char *clicolor; bool tty; bool on; };
  // The rows fix an order of precedence. A force value other than "0" wins; then NO_COLOR, if set
  // to whatever text, turns colours off; then CLICOLOR "0" does; otherwise the terminal decides.
  // For example "0", "1", null on a terminal falls past the first step and is switched off by the
  // second.
  const Case cases[] = {
    { nullptr, nullptr, nullptr, true, true },
    { nullptr, nullptr, nullptr, false, false },
    { nullptr, "", nullptr, true, false },        // NO_COLOR set to the empty text
    { nullptr, "0", nullptr, true, false },
    { "1", "1", nullptr, false, true },           // forced even when piped and NO_COLOR set
    { "", nullptr, nullptr, false, true },        // anything but 0 forces
    { "0", nullptr, nullptr, true, true },        // 0: the terminal decides
    { "0", nullptr, nullptr, false, false },
    { "0", "1", nullptr, true, false },
    { nullptr, nullptr, "0", true, false },
    { nullptr, nullptr, "1", true, true },
    { nullptr, nullptr, "1", false, false },
    { "1", nullptr, "0", false, true },
  };
  // decide_colors takes the values as arguments, so the rule is tested without touching the
  // environment. The message swaps null for "-" because a null char pointer must not be streamed.
  for (const auto& c : cases)
    EXPECT_EQ (decide_colors (c.force, c.no_color, c.clicolor, c.tty), c.on)
      << (c.force ? c.force : "-") << " " << (c.no_color ? c.no_color : "-") << " "
      << (c.clicolor ? c.clicolor : "-") << " " << c.tty;
}

TEST (Output, FormatFromText)
{
  for (const char *text : { "JSON", "json", "Json" })
    EXPECT_EQ (*OutputFormat::from_str (text), OutputFormat::Json);
  EXPECT_EQ (*OutputFormat::from_str ("Quiet"), OutputFormat::Quiet);
  EXPECT_EQ (*OutputFormat::from_str ("hUmAn"), OutputFormat::Human);
  // The match ignores case but covers the whole text: blanks are not trimmed, and a longer word
  // that starts with a valid name is refused.
  for (const char *text : { "xml", "", " json", "jsonx" })
    EXPECT_FALSE (OutputFormat::from_str (text)) << text;
  // The message repeats the text as it was typed, here in capitals, not in a lowered form.
  EXPECT_EQ (OutputFormat::from_str ("XML").error(), "Invalid format: XML. Use 'human', 'json', or 'quiet'");
}

TEST (Output, TableLayout)
{
  // A column is as wide as its widest cell or title plus one space on either side: "Interview" has
  // 9 characters, hence 11 dashes. The text ends without a line break, which print_table adds.
  EXPECT_EQ (render_table ({ "ID", "Name" }, { { "1", "Morning" }, { "12", "Interview" } }),
             "+----+-----------+\n"
             "| ID | Name      |\n"
             "+----+-----------+\n"
             "| 1  | Morning   |\n"
             "+----+-----------+\n"
             "| 12 | Interview |\n"
             "+----+-----------+");

  // a line break makes the row two lines high; the shorter cell gets a blank line
  EXPECT_EQ (render_table ({ "A", "B" }, { { "x\nlonger", "y" } }),
             "+--------+---+\n"
             "| A      | B |\n"
             "+--------+---+\n"
             "| x      | y |\n"
             "| longer |   |\n"
             "+--------+---+");

  // padding follows the visible width: wide characters count two, combining
  // marks and colour sequences nothing
  std::string ready = ESC + "[32mREADY" + ESC + "[0m";
  // The coloured cell holds 14 bytes but shows 5 columns, so it needs no padding under "State".
  // The two wide characters fill the 4 columns of "Name", while e with its combining accent takes
  // one and gets three blanks of padding.
  EXPECT_EQ (render_table ({ "Name", "State" }, { { "日本", ready }, { "e\xCC\x81", "no" } }),
             "+------+-------+\n"
             "| Name | State |\n"
             "+------+-------+\n"
             "| 日本 | " + ready + " |\n"
             "+------+-------+\n"
             "| e\xCC\x81    | no    |\n"
             "+------+-------+");
}

TEST (Output, PrintTableByFormat)
{
  std::vector<NameRow> rows { { 1, "Morning" } };
  // The result has a member that the rows lack, so the output tells which of the two a format is
  // built from.
  json::Value          result = json::Value::array ({ { { "id", 1 }, { "name", "Morning" }, { "extra", true } } });

  EXPECT_EQ (out_of ([&] { print_table (OutputFormat::Human, rows, result); }),
             render_table ({ "ID", "Name" }, { { "1", "Morning" } }) + "\n");
  // JSON comes from the result and not from the rows: "extra" is there, and the keys are sorted
  // although id was given first.
  EXPECT_EQ (out_of ([&] { print_table (OutputFormat::Json, rows, result); }),
             "[\n  {\n    \"extra\": true,\n    \"id\": 1,\n    \"name\": \"Morning\"\n  }\n]\n");
  // The 1 is the number of entries, not the id, which happens to be 1 too. The empty list below
  // gives 0 in the same form.
  EXPECT_EQ (out_of ([&] { print_table (OutputFormat::Quiet, rows, result); }), "1\n");

  std::vector<NameRow> none;
  // With no rows the human form replaces the whole table, titles included, by one dimmed line.
  EXPECT_EQ (out_of ([&] { print_table (OutputFormat::Human, none, json::Value::array()); }),
             ESC + "[2mNo items found." + ESC + "[0m\n");
  EXPECT_EQ (out_of ([&] { print_table (OutputFormat::Json, none, json::Value::array()); }), "[]\n");
  EXPECT_EQ (out_of ([&] { print_table (OutputFormat::Quiet, none, json::Value::array()); }), "0\n");
}

TEST (Output, FormatValue)
{
  auto parsed = [] (const char *text) { return json::parse (text).value(); };
  const std::string t = ESC + "[32mtrue" + ESC + "[0m";
  const std::string f = ESC + "[31mfalse" + ESC + "[0m";
  const std::string n = ESC + "[2mnull" + ESC + "[0m";
  auto num = [&] (const char *text) { return ESC + "[36m" + text + ESC + "[0m"; };

  struct Case { const char *json; std::string text; };
  // Members come out sorted by key, strings lose their quotes even when nested, and an empty key
  // leaves just the colon. The number 1e2 is a floating-point value and shows as 100.0. In the raw
  // literals the backslashes are JSON escapes that the parser resolves; in the expected column
  // they are C++ escapes for the same characters.
  const Case cases[] = {
    { R"({"b": 1, "a": [true, null]})", "{a: [" + t + ", " + n + "], b: " + num ("1") + "}" },
    { R"({"name": "Ana"})", "{name: Ana}" },
    { R"({"": false})", "{: " + f + "}" },
    { R"([[1, 2], []])", "[[" + num ("1") + ", " + num ("2") + "], []]" },
    { R"({})", "{}" },
    { R"("say \"hi\"\nnow")", "say \"hi\"\nnow" },
    { R"(1e2)", num ("100.0") },
    { R"(-3)", num ("-3") },
  };
  for (const auto& c : cases)
    EXPECT_EQ (format_value (parsed (c.json)), c.text) << c.json;
}

TEST (Output, PrintValue)
{
  auto value = json::parse (R"(["x", {"b": 2, "a": null}])").value();
  // A top-level array takes one line per element, led by its index. An object inside it stays on
  // that line, and its keys are not coloured.
  EXPECT_EQ (out_of ([&] { print_value (OutputFormat::Human, value); }),
             "[0] x\n[1] {a: " + ESC + "[2mnull" + ESC + "[0m, b: " + ESC + "[36m2" + ESC + "[0m}\n");

  // A top-level object takes one line per member, sorted, so a comes before z. Here, unlike in
  // nested objects, the keys are painted bright blue.
  auto object = json::parse (R"({"z": 1, "a": [true, false]})").value();
  std::string key_a = ESC + "[94ma" + ESC + "[0m";
  std::string key_z = ESC + "[94mz" + ESC + "[0m";
  EXPECT_EQ (out_of ([&] { print_value (OutputFormat::Human, object); }),
             key_a + ": [" + ESC + "[32mtrue" + ESC + "[0m, " + ESC + "[31mfalse" + ESC + "[0m]\n" + key_z + ": "
               + ESC + "[36m1" + ESC + "[0m\n");

  // An empty object or array prints nothing, not even a line break, whereas a plain text below
  // gets a line of its own.
  EXPECT_EQ (out_of ([&] { print_value (OutputFormat::Human, json::Value::object()); }), "");
  EXPECT_EQ (out_of ([&] { print_value (OutputFormat::Human, json::Value::array()); }), "");
  EXPECT_EQ (out_of ([&] { print_value (OutputFormat::Human, json::Value ("plain")); }), "plain\n");
  EXPECT_EQ (out_of ([&] { print_value (OutputFormat::Json, object); }),
             "{\n  \"a\": [\n    true,\n    false\n  ],\n  \"z\": 1\n}\n");
  EXPECT_EQ (out_of ([&] { print_value (OutputFormat::Quiet, object); }), "");
}

TEST (Output, OkAndErrorLines)
{
  EXPECT_EQ (out_of ([] { print_ok (OutputFormat::Human, "Deleted project 3"); }),
             ESC + "[1;32mOK" + ESC + "[0m Deleted project 3\n");
  // The message passes through the JSON writer, so the quotes in it come out escaped.
  EXPECT_EQ (out_of ([] { print_ok (OutputFormat::Json, "Deleted \"3\""); }),
             "{\n  \"message\": \"Deleted \\\"3\\\"\",\n  \"success\": true\n}\n");
  EXPECT_EQ (out_of ([] { print_ok (OutputFormat::Quiet, "x"); }), "");

  CliError error = CliError::invalid_args ("Deletion cancelled. Use --force to confirm.");
  EXPECT_EQ (err_of ([&] { print_error (OutputFormat::Human, error); }),
             ESC + "[1;31mError:" + ESC + "[0m Deletion cancelled. Use --force to confirm.\n");
  EXPECT_EQ (err_of ([&] { print_error (OutputFormat::Json, error); }),
             "{\n"
             "  \"error\": {\n"
             "    \"code\": 3,\n"
             "    \"message\": \"Deletion cancelled. Use --force to confirm.\"\n"
             "  }\n"
             "}\n");
  EXPECT_EQ (err_of ([&] { print_error (OutputFormat::Quiet, error); }), "");
  // nothing of an error goes to standard output
  EXPECT_EQ (out_of ([&] { print_error (OutputFormat::Json, error); }), "");

  // a message that carries bytes of a raw path still prints as JSON
  CliError raw_path = CliError::not_found ("Audio file: /tmp/\xff.wav");
  // The byte 0xFF can't occur in UTF-8, so the JSON form shows U+FFFD, the bytes EF BF BD, in its
  // place. The words "not found" and the code 4 come from CliError::not_found.
  EXPECT_EQ (err_of ([&] { print_error (OutputFormat::Json, raw_path); }),
             "{\n  \"error\": {\n    \"code\": 4,\n    \"message\": \"Audio file: /tmp/\xEF\xBF\xBD.wav not found\"\n  }\n}\n");
}

TEST (Output, OutcomeByFormat)
{
  // A braced list of name and value pairs becomes an object, as the JSON rows below show. Where
  // the tests want a list they call json::Value::array.
  const json::Value result = { { "id", 3 } };
  // The quiet text has three states: a text is printed with a line break, an empty text prints the
  // line break alone, and no value prints nothing. The other two formats leave it aside.
  struct Case { OutputFormat format; std::optional<std::string> quiet; std::string out; };
  const Case cases[] = {
    { OutputFormat::Human, "3", ESC + "[1;32mOK" + ESC + "[0m Created project 'Pod'\n" },
    { OutputFormat::Json, "3", "{\n  \"id\": 3\n}\n" },
    { OutputFormat::Json, std::nullopt, "{\n  \"id\": 3\n}\n" },
    { OutputFormat::Quiet, "3", "3\n" },
    { OutputFormat::Quiet, "", "\n" },
    { OutputFormat::Quiet, std::nullopt, "" },
  };
  for (const auto& c : cases)
    EXPECT_EQ (out_of ([&] { print_outcome (c.format, result, "Created project 'Pod'", c.quiet); }), c.out)
      << int (c.format) << " " << c.quiet.value_or ("(none)");
}

TEST (Output, HeadingAndRule)
{
  // The line character is three bytes long in UTF-8, so a rule of 40 characters holds 120 bytes.
  // The width passed to rule counts characters.
  std::string rule40;
  for (int i = 0; i < 40; i++)
    rule40 += "\xE2\x94\x80";
  EXPECT_EQ (rule (40), rule40);
  EXPECT_EQ (out_of ([] { print_heading (OutputFormat::Human, "Tolvane Status", 40); }),
             ESC + "[1;94mTolvane Status" + ESC + "[0m\n" + rule40 + "\n");
  // Colour and emphasis can be passed after the width. With Emphasis::None just the colour code 94
  // is left, where the call above gives 1;94.
  EXPECT_EQ (out_of ([] { print_heading (OutputFormat::Human, "Generating...", 3, Color::BrightBlue, Emphasis::None); }),
             ESC + "[94mGenerating..." + ESC + "[0m\n\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\n");
  EXPECT_EQ (out_of ([] { print_heading (OutputFormat::Json, "T", 40); }), "");
  EXPECT_EQ (out_of ([] { print_heading (OutputFormat::Quiet, "T", 40); }), "");
}

TEST (Output, ForceConfirmation)
{
  // Declared outside the lambda because err_of returns nothing but the printed text. This way both
  // the text and the returned result can be checked.
  CliResult result;
  std::string err = err_of ([&] {
    result = confirm_destructive (OutputFormat::Human, false, "Warning: This will permanently delete the project.");
  });
  ASSERT_FALSE (result);
  EXPECT_EQ (result.error().code, 3);
  EXPECT_EQ (result.error().message, "Deletion cancelled. Use --force to confirm.");
  // A refusal prints the warning and the hint. The "cancelled" message is not printed here but
  // travels in the returned error.
  EXPECT_EQ (err, ESC + "[33mWarning: This will permanently delete the project." + ESC + "[0m\n"
                    "Use --force to confirm deletion.\n");

  // The last argument changes the wording in both places, the printed hint and the error message.
  // Left out, it gives the wording for a deletion.
  err = err_of ([&] {
    result = confirm_destructive (OutputFormat::Human, false, "Warning: disconnect", Confirm::Disconnection);
  });
  ASSERT_FALSE (result);
  EXPECT_EQ (result.error().message, "Disconnection cancelled. Use --force to confirm.");
  EXPECT_NE (err.find ("Use --force to confirm disconnection.\n"), std::string::npos);

  // The three ways past the confirmation: force in human form, and the JSON and quiet forms even
  // without force.
  for (auto [format, force] : { std::pair (OutputFormat::Human, true), std::pair (OutputFormat::Json, false),
                                std::pair (OutputFormat::Quiet, false) })
    {
      // One capture covers one stream, so the call is made once for each and the texts are joined.
      // Both calls have the same arguments, so it doesn't matter which of them sets result last.
      std::string printed = err_of ([&] { result = confirm_destructive (format, force, "Warning"); })
                            + out_of ([&] { result = confirm_destructive (format, force, "Warning"); });
      EXPECT_TRUE (result);
      EXPECT_EQ (printed, "");
    }
}
