// tolvane-cli script: requests, content files, the order list, the listings,
// the script view and generation, end to end against the fake application.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_fixture.hh"
#include "commands/script.hh"

using namespace fake;
using commands::script::SegmentRow;

TEST (Script, CreateSendsContentAlwaysAndReportsTheId)
{
  // The human column is compared on a plain run and the quiet column on a second run against the
  // same application.
  struct Case { json::Value result; std::string human, quiet; };
  // The title in the message is the one typed, since it appears even when the reply has none. The
  // id counts only as a JSON integer: "17" and 17.0 are treated like a missing id, which shows as
  // 0 in the human form and as no output at all in quiet, so a calling program never reads a
  // made-up id.
  const Case cases[] = {
    { { { "id", 17 }, { "title", "Intro" } }, "OK Created script 'Intro' (ID: 17)\n", "17\n" },
    { { { "title", "Intro" } }, "OK Created script 'Intro' (ID: 0)\n", "" },
    { { { "id", "17" } }, "OK Created script 'Intro' (ID: 0)\n", "" },
    { { { "id", 17.0 } }, "OK Created script 'Intro' (ID: 0)\n", "" },
    { json::Value::array(), "OK Created script 'Intro' (ID: 0)\n", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("script.create", Reply::result (c.result));
      auto run = run_cli ({ "script", "create", "-p", "3", "-t", "Intro" }, app.env());
      EXPECT_EQ (run.status, 0) << run.err;
      EXPECT_EQ (run.out, c.human);
      // Content is sent as an empty text although no option gave it, unlike update, which leaves
      // out what was not given. The comparison comes before the second run, while one request has
      // been made.
      EXPECT_EQ (app.requests(),
                 std::vector<std::string> { request ("script.create", R"({"content":"","project_id":3,"title":"Intro"})") });

      // The format option is accepted before the subcommand as well as after it, as in the json
      // run below.
      run = run_cli ({ "-f", "quiet", "script", "create", "--project", "3", "--title", "Intro" }, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, c.quiet);
      EXPECT_EQ (run.err, "");
    }

  FakeApp app;
  app.on ("script.create", Reply::result ({ { "id", 17 }, { "title", "Intro" } }));
  auto run = run_cli ({ "script", "create", "-p", "3", "-t", "Intro", "-f", "json" }, app.env());
  EXPECT_EQ (run.out, "{\n  \"id\": 17,\n  \"title\": \"Intro\"\n}\n");
}

TEST (Script, ContentFiles)
{
  TempDir dir;
  // The text has a three-byte dash and a final newline. Both must arrive unchanged, so the content
  // is neither trimmed nor re-encoded.
  std::string text_file = write_file (dir.path() + "/script.txt", "[Host]: Hallo, Welt \xE2\x80\x94 ok\n");
  std::string bad_utf8 = write_file (dir.path() + "/bad.txt", "caf\xE9\n");
  std::string missing = dir.path() + "/missing.txt";

  struct Case { std::vector<std::string> args; const char *method; std::string params; };
  // Update sends the id plus just the options that were given. An empty -c is still a given option
  // and sends "content":"", which differs from leaving it out. In the raw strings \n is the
  // two-character JSON escape, whereas the dash stands as itself because the request does not
  // escape it.
  const Case sent[] = {
    // the file wins over --content
    { { "script", "create", "-p", "1", "-t", "T", "-c", "inline", "--content-file", text_file }, "script.create",
      R"({"content":"[Host]: Hallo, Welt — ok\n","project_id":1,"title":"T"})" },
    { { "script", "create", "-p", "1", "-t", "T", "-c", "inline" }, "script.create",
      R"({"content":"inline","project_id":1,"title":"T"})" },
    { { "script", "update", "-i", "9", "--content-file", text_file, "--content", "inline" }, "script.update",
      R"({"content":"[Host]: Hallo, Welt — ok\n","id":9})" },
    { { "script", "update", "-i", "9" }, "script.update", R"({"id":9})" },
    { { "script", "update", "-i", "9", "-c", "" }, "script.update", R"({"content":"","id":9})" },
    { { "script", "update", "-i", "9", "-t", "New" }, "script.update", R"({"id":9,"title":"New"})" },
  };
  for (const auto& c : sent)
    {
      FakeApp app;
      app.on (c.method, Reply::result (json::Value::object()));
      auto run = run_cli (c.args, app.env());
      EXPECT_EQ (run.status, 0) << run.err;
      EXPECT_EQ (app.requests(), std::vector<std::string> { request (c.method, c.params) });
    }

  struct Refused { std::string file; std::string message; };
  // A path that does not exist, bytes that are not UTF-8 and a directory each fail at reading,
  // with the system's own message for the first and the last.
  const Refused refused[] = {
    { missing, "Failed to read file: No such file or directory (os error 2)" },
    { bad_utf8, "Failed to read file: stream did not contain valid UTF-8" },
    { dir.path(), "Failed to read file: Is a directory (os error 21)" },
  };
  for (const auto& r : refused)
    for (const std::string sub : { "create", "update" })
      {
        FakeApp app;
        // An inline text is supplied too, to show that an unreadable file is an error and not a
        // reason to fall back on --content.
        std::vector<std::string> args = { "script", sub, "-c", "inline", "--content-file", r.file };
        // Each subcommand gets its own required options. Without them the run would end as a usage
        // error with status 2 and never reach the file.
        if (sub == "create")
          args.insert (args.end(), { "-p", "1", "-t", "T" });
        else
          args.insert (args.end(), { "-i", "1" });
        auto run = run_cli (args, app.env());
        EXPECT_EQ (run.status, 3);
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (run.err, "Error: " + r.message + "\n");
        // The file is read before the connection is made, so a failed read cannot leave a
        // half-finished change in the application.
        EXPECT_EQ (app.connection_count(), 0u);
      }
}

TEST (Script, UpdateDeleteReorderMessages)
{
  struct Case { std::vector<std::string> args; const char *method; std::string human; };
  // An empty method marks a command line that must be refused. A negative id has to be joined with
  // an equals sign: "-i -5" is a usage error, while "-i=-5" sends -5.
  const Case cases[] = {
    { { "update", "-i", "9" }, "script.update", "OK Updated script 9\n" },
    { { "delete", "-i", "-5" }, "", "" },  // hyphen-led value as a separate word: usage error below
    { { "delete", "-i=-5", "--force" }, "script.delete", "OK Deleted script -5\n" },
    { { "reorder", "-p", "2", "-o", "3,1" }, "script.reorder", "OK Scripts reordered successfully\n" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      std::vector<std::string> args = concat ({ "script" }, c.args);
      if (!*c.method)
        {
          EXPECT_EQ (run_cli (args, app.env()).status, 2);
          EXPECT_EQ (app.connection_count(), 0u);
          continue;
        }
      app.on (c.method, Reply::result ({ { "ok", true } }));
      auto run = run_cli (args, coloured (app));
      EXPECT_EQ (run.status, 0) << run.err;
      // Cuts the leading "OK " off, because in the coloured form the OK is wrapped in escape
      // sequences. "OK Updated script 9" becomes "Updated script 9" and is joined to the painted
      // OK below.
      std::string plain = c.human.substr (3);
      EXPECT_EQ (run.out, ESC + "[1;32mOK" + ESC + "[0m " + plain);

      // The option goes in at the very front, which puts the format name at index 1. The quiet run
      // below overwrites that element, so the two steps depend on this position.
      args.insert (args.begin(), { "-f", "json" });
      run = run_cli (args, app.env());
      EXPECT_EQ (run.out, "{\n  \"ok\": true\n}\n");
      args[1] = "quiet";
      run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, "");
    }
}

TEST (Script, DeleteNeedsConfirmationInHumanForm)
{
  {
    FakeApp app;
    // Without --force the human form sends nothing: it prints the warning, the hint and the error
    // on the error output and ends with status 3. There is no prompt to answer.
    auto run = run_cli ({ "script", "delete", "-i", "4" }, coloured (app));
    EXPECT_EQ (run.status, 3);
    EXPECT_EQ (run.out, "");
    EXPECT_EQ (run.err, ESC + "[33mWarning: This will permanently delete the script and all generated audio." + ESC + "[0m\n"
                          "Use --force to confirm deletion.\n"
                        + ESC + "[1;31mError:" + ESC + "[0m Deletion cancelled. Use --force to confirm.\n");
    EXPECT_EQ (app.connection_count(), 0u);
  }
  {
    // refused before any contact, so also without an application
    TempDir home;
    // Status 3 rather than 2 shows that the refusal comes before the search for a running
    // application.
    auto run = run_cli ({ "script", "delete", "-i", "4" }, { { "HOME", home.path() } });
    EXPECT_EQ (run.status, 3);
  }

  // -f after delete is --force; the output format there is --format or -f before delete
  const std::vector<std::string> confirmed[] = {
    { "script", "delete", "-i", "4", "-f" },
    { "script", "delete", "-i", "4", "--force" },
    { "script", "delete", "-i", "4", "--format", "json" },
    { "script", "-f", "json", "delete", "-i", "4" },
    { "-f", "quiet", "script", "delete", "-i", "4" },
  };
  for (const auto& args : confirmed)
    {
      FakeApp app;
      app.on ("script.delete", Reply::result ({ { "deleted", true } }));
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0) << run.err;
      // Each accepted spelling leads to the same request, and the force flag is not passed on to
      // the application.
      EXPECT_EQ (app.requests(), std::vector<std::string> { request ("script.delete", R"({"id":4})") });
    }
}

TEST (Script, OrderList)
{
  struct Case { std::string order; std::vector<int64_t> ids; };
  // Each piece between commas is trimmed and must then be a whole signed 64-bit number; other
  // pieces are dropped without an error. Order and duplicates are kept, so "4,4" stays two ids. In
  // "1 2,3" the inner space spoils the first piece and leaves 3, and the 25-digit number is
  // dropped because it overflows. The ideographic space is a literal of its own because a 9
  // straight after \x80 would be read as part of the hex escape.
  const Case cases[] = {
    { "3, 1 ,2", { 3, 1, 2 } },
    { "1,,2,", { 1, 2 } },
    { "1,x,2", { 1, 2 } },
    { "4,4", { 4, 4 } },
    { "+5", { 5 } },
    { "-7,\t8\n", { -7, 8 } },
    { "\xE3\x80\x80" "9\xC2\xA0", { 9 } },  // ideographic and no-break spaces are white space too
    { "1 2,3", { 3 } },
    { "0x10,+-1,--2,9223372036854775807", { INT64_MAX } },
    { "x", {} },
    { "", {} },
    { ",", {} },
    { "1234567890123456789012345", {} },
  };
  // The parser is called directly here; the runs below cover what the command does with its
  // result.
  for (const auto& c : cases)
    EXPECT_EQ (commands::script::parse_order (c.order), c.ids) << c.order;

  FakeApp app;
  app.on ("script.reorder", Reply::result (json::Value::object()));
  auto run = run_cli ({ "script", "reorder", "-p", "2", "--order", "3, 1 ,2" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (app.requests(), std::vector<std::string> { request ("script.reorder", R"({"project_id":2,"script_ids":[3,1,2]})") });

  // When no piece yields an id the list is empty, and the command refuses it before connecting
  // instead of sending an empty script_ids.
  for (const std::string order : { "x", "", ",", "1234567890123456789012345" })
    {
      FakeApp none;
      run = run_cli ({ "script", "reorder", "-p", "2", "--order=" + order }, none.env());
      EXPECT_EQ (run.status, 3) << order;
      EXPECT_EQ (run.err, "Error: Invalid order format. Use comma-separated IDs: '1,2,3'\n");
      EXPECT_EQ (none.connection_count(), 0u);
    }
}

TEST (Script, Listing)
{
  FakeApp app;
  // The rows cover the fallbacks: a null title is empty, and an absent order or an id of 7.0 reads
  // as 0. The order keeps its low 32 bits, so 4294967297, which is 2^32 + 1, shows as 1. The date
  // is cut after ten characters, not bytes: "été 2026-0" is ten characters but twelve bytes. An
  // element that is no object still gets a row of defaults.
  json::Value scripts = json::Value::array ({
    { { "id", 5 }, { "title", "Intro" }, { "order_index", 2 }, { "updated_at", "2026-02-15T10:00:00Z" }, { "extra", 1 } },
    { { "id", 6 }, { "title", nullptr }, { "updated_at", "\xC3\xA9t\xC3\xA9 2026-02-15" } },
    { { "id", 7.0 }, { "title", "Gro\xC3\x9F" }, { "order_index", 4294967297LL } },
    "not an object",
  });
  app.on ("script.list", Reply::result (scripts));
  auto run = run_cli ({ "script", "list", "-p", "3" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "Scripts in Project 3\n" + rule_line (60) + "\n"
                      "+----+-------+-------+------------+\n"
                      "| ID | Title | Order | Updated    |\n"
                      "+----+-------+-------+------------+\n"
                      "| 5  | Intro | 2     | 2026-02-15 |\n"
                      "+----+-------+-------+------------+\n"
                      "| 6  |       | 0     | \xC3\xA9t\xC3\xA9 2026-0 |\n"
                      "+----+-------+-------+------------+\n"
                      "| 0  | Gro\xC3\x9F  | 1     |            |\n"
                      "+----+-------+-------+------------+\n"
                      "| 0  |       | 0     |            |\n"
                      "+----+-------+-------+------------+\n");
  EXPECT_EQ (app.requests()[0], request ("script.list", R"({"project_id":3})"));

  // Quiet prints the number of elements in the reply, so the plain string counts as well and the
  // answer is 4.
  run = run_cli ({ "script", "list", "-p", "3", "-f", "quiet" }, app.env());
  EXPECT_EQ (run.out, "4\n");
  run = run_cli ({ "script", "list", "-p", "3", "-f", "json" }, app.env());
  // The json form prints the reply and not the table rows, so "extra", which has no column, is
  // still there.
  EXPECT_TRUE (run.out.starts_with ("[\n  {\n    \"extra\": 1,\n    \"id\": 5,\n")) << run.out;

  struct Case { json::Value result; std::string human, json, quiet; };
  // An empty list is a normal result with its own line. An object or a number prints nothing in
  // the three forms, not even the heading, yet ends with status 0.
  const Case cases[] = {
    { json::Value::array(), "Scripts in Project 3\n" + rule_line (60) + "\nNo items found.\n", "[]\n", "0\n" },
    { json::Value::object(), "", "", "" },
    { nullptr, "", "", "" },  // a null result is refused by the client
    { 42, "", "", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp other;
      other.on ("script.list", Reply::result (c.result));
      auto human = run_cli ({ "script", "list", "-p", "3" }, other.env());
      auto json = run_cli ({ "script", "list", "-p", "3", "-f", "json" }, other.env());
      auto quiet = run_cli ({ "script", "list", "-p", "3", "-f", "quiet" }, other.env());
      EXPECT_EQ (human.out, c.human);
      EXPECT_EQ (json.out, c.json);
      EXPECT_EQ (quiet.out, c.quiet);
      // Null is the one reply here that counts as a failure; the other unexpected values leave the
      // status at 0.
      int status = c.result.is_null() ? 1 : 0;
      EXPECT_EQ (human.status, status);
      EXPECT_EQ (quiet.status, status);
    }
}

TEST (Script, View)
{
  struct Case { json::Value result; std::string body; };
  // Fields come out in sorted key order with their values as compact JSON, so texts keep their
  // quotes and escapes. A script_content that is a text is left out of that list and printed raw
  // under its own heading; as the number 5 it appears in neither place. A reply that is no object
  // leaves just the heading and the rule.
  const Case cases[] = {
    { { { "title", "A" }, { "id", 1 }, { "script_content", "Hello\n[Host]: Hi" } },
      "  id: 1\n  title: \"A\"\n\nContent:\n" + rule_line (40) + "\nHello\n[Host]: Hi\n" },
    { { { "title", "Say \"hi\"\n" }, { "meta", { { "z", 1.5 }, { "a", json::Value::array ({ 1, nullptr, true }) } } },
        { "n", 1e21 } },
      "  meta: {\"a\":[1,null,true],\"z\":1.5}\n  n: 1e21\n  title: \"Say \\\"hi\\\"\\n\"\n" },
    { { { "id", 1 }, { "script_content", 5 } }, "  id: 1\n" },
    { json::Value::array ({ 1 }), "" },
    { "text", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("script.get", Reply::result (c.result));
      auto run = run_cli ({ "script", "get", "-i", "1" }, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, "Script Details\n" + rule_line (40) + "\n" + c.body);
      EXPECT_EQ (app.requests(), std::vector<std::string> { request ("script.get", R"({"id":1})") });
    }

  FakeApp app;
  app.on ("script.get", Reply::result ({ { "id", 1 }, { "script_content", "Hello" } }));
  // In colour the heading, the field names and the "Content:" label are painted, while the values
  // and the script text stay plain.
  auto run = run_cli ({ "script", "get", "-i", "1" }, coloured (app));
  EXPECT_EQ (run.out, ESC + "[1;94mScript Details" + ESC + "[0m\n" + rule_line (40) + "\n  " + ESC + "[90mid" + ESC
                        + "[0m: 1\n\n" + ESC + "[90mContent:" + ESC + "[0m\n" + rule_line (40) + "\nHello\n");
  run = run_cli ({ "script", "get", "-i", "1", "-f", "json" }, app.env());
  EXPECT_EQ (run.out, "{\n  \"id\": 1,\n  \"script_content\": \"Hello\"\n}\n");
  // A script has no single value for quiet to print, so success shows in the status alone.
  run = run_cli ({ "script", "get", "-i", "1", "-f", "quiet" }, app.env());
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.status, 0);
}

TEST (Script, Generate)
{
  // The total of 7.25 is exactly representable in binary and so is a true tie, which rounds to the
  // even digit: 7.2, not 7.3. The empty second segment shows what missing fields become: index 0,
  // "?" for speaker and voice, and 0.0s.
  json::Value result = {
    { "segment_count", 3 }, { "total_duration_secs", 7.25 },
    { "segments", json::Value::array ({ { { "index", 2 }, { "speaker", "Host" }, { "voice_id", "odalie" }, { "duration_ms", 1500 } },
                                        json::Value::object() }) },
  };
  FakeApp app;
  app.on ("script.generate", Reply::result (result));
  auto run = run_cli ({ "script", "generate", "-i", "12" }, coloured (app));
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, ESC + "[94mGenerating TTS for script..." + ESC + "[0m\n" + rule_line (40) + "\n\n"
                      + ESC + "[1;32mOK" + ESC + "[0m Generated 3 segments (7.2s total audio)\n\n"
                      + ESC + "[90mSegments:" + ESC + "[0m\n"
                      "  " + ESC + "[90m#2" + ESC + "[0m [" + ESC + "[96mHost" + ESC + "[0m] odalie (1.5s)\n"
                      "  " + ESC + "[90m#0" + ESC + "[0m [" + ESC + "[96m?" + ESC + "[0m] ? (0.0s)\n");
  // The command line gave just the id, so this pins the defaults for speed and voice. The speed is
  // sent as 1.0, with its decimal point.
  EXPECT_EQ (app.requests(), std::vector<std::string> { request ("script.generate", R"({"id":12,"speed":1.0,"voice":"odalie"})") });

  run = run_cli ({ "-f", "quiet", "script", "generate", "-i", "12" }, app.env());
  EXPECT_EQ (run.out, "7.2\n");
  run = run_cli ({ "script", "generate", "-i", "12", "--format", "json" }, app.env());
  // The output has to begin with the brace: the "Generating" lines belong to the human form and
  // would make this output unparsable.
  EXPECT_TRUE (run.out.starts_with ("{\n  \"segment_count\": 3,\n  \"segments\": [\n")) << run.out;

  struct Case { json::Value result; std::string human_tail, quiet; };
  // The count comes from segment_count and not from the list, so it is 0 when that is missing or
  // is 2.0. "Segments:" is printed for a list, even an empty one, but not for an object. A total
  // of 12 is a number and gives 12.0; the text "7" is not, so the human form shows 0.0 and quiet
  // prints nothing.
  const Case cases[] = {
    { { { "segment_count", 1 }, { "total_duration_secs", 12 } }, "OK Generated 1 segments (12.0s total audio)\n", "12.0\n" },
    { { { "total_duration_secs", "7" }, { "segments", json::Value::array() } },
      "OK Generated 0 segments (0.0s total audio)\n\nSegments:\n", "" },
    { { { "segment_count", 2.0 }, { "segments", json::Value::object() } }, "OK Generated 0 segments (0.0s total audio)\n", "" },
    { json::Value::array(), "OK Generated 0 segments (0.0s total audio)\n", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp other;
      other.on ("script.generate", Reply::result (c.result));
      run = run_cli ({ "script", "generate", "-i", "12" }, other.env());
      EXPECT_EQ (run.out, "Generating TTS for script...\n" + rule_line (40) + "\n\n" + c.human_tail);
      run = run_cli ({ "script", "generate", "-i", "12", "-f", "quiet" }, other.env());
      EXPECT_EQ (run.out, c.quiet);
      EXPECT_EQ (run.status, 0);
    }
}

TEST (Script, GenerateParamsAndFailures)
{
  struct Case { std::vector<std::string> extra; std::string params; };
  // The speed is held in single precision and widened for the request, which turns 1.1 into
  // 1.100000023841858. JSON has no infinity or NaN, so both go out as null. Negative speeds and an
  // empty voice are passed on unchecked, the former joined with an equals sign as negative ids
  // are.
  const Case cases[] = {
    { { "-s", "1.1", "-v", "nova" }, R"({"id":1,"speed":1.100000023841858,"voice":"nova"})" },
    { { "--speed", "inf" }, R"({"id":1,"speed":null,"voice":"odalie"})" },
    { { "--speed=nan" }, R"({"id":1,"speed":null,"voice":"odalie"})" },
    { { "--speed=-0.5", "--voice", "" }, R"({"id":1,"speed":-0.5,"voice":""})" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("script.generate", Reply::result (json::Value::object()));
      std::vector<std::string> args = concat ({ "script", "generate", "-i", "1" }, c.extra);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0) << run.err;
      EXPECT_EQ (app.requests(), std::vector<std::string> { request ("script.generate", c.params) });
    }

  // the opening lines stay when the application fails
  FakeApp app;
  // The human form prints its opening lines before the request is answered. On an error they are
  // already out, so they stay on the standard output while the message goes to the error output.
  app.on ("script.generate", Reply::error (-32003, "TTS engine busy"));
  auto run = run_cli ({ "script", "generate", "-i", "1" }, app.env());
  EXPECT_EQ (run.status, 5);
  EXPECT_EQ (run.out, "Generating TTS for script...\n" + rule_line (40) + "\n");
  EXPECT_EQ (run.err, "Error: TTS engine busy\n");
}

TEST (Script, SegmentRows)
{
  // Forty bytes is the longest text shown whole. One more, as in forty + "z", gives 37 bytes and
  // three dots, which is forty again.
  std::string forty (40, 'a');
  // 36 + 3 + 2 makes 41 bytes but just 39 characters, and the text is still shortened, so the
  // limit counts bytes. The cut then moves back from 37 to 36 so as not to split the euro sign.
  std::string euro41 = std::string (36, 'b') + "\xE2\x82\xAC" + "cc";  // the cut at 37 bytes falls inside the euro sign
  struct Case { json::Value element; std::vector<std::string> cells; bool audio; };
  // Durations are milliseconds shown as seconds with one decimal, and ties go to the even digit:
  // 1250 gives 1.2s and 1750 gives 1.8s. A missing or floating duration shows "-". Audio is Yes
  // for a real true only; the number 1 counts as No.
  const Case cases[] = {
    { { { "id", 1 }, { "speaker_name", "Host" }, { "text", forty }, { "duration_ms", 2500 }, { "has_audio", true } },
      { "1", "Host", forty, "2.5s" }, true },
    { { { "text", forty + "z" }, { "duration_ms", 1250 } }, { "0", "?", std::string (37, 'a') + "...", "1.2s" }, false },
    { { { "text", euro41 }, { "duration_ms", 1750 } }, { "0", "?", std::string (36, 'b') + "...", "1.8s" }, false },
    { { { "text", "\xC3\xA9t\xC3\xA9" }, { "duration_ms", -1500 }, { "has_audio", 1 } },
      { "0", "?", "\xC3\xA9t\xC3\xA9", "-1.5s" }, false },
    { { { "speaker_name", 3 }, { "duration_ms", 2500.0 }, { "has_audio", false } }, { "0", "?", "", "-" }, false },
    { json::Value ("segment"), { "0", "?", "", "-" }, false },
  };
  for (const auto& c : cases)
    {
      std::vector<std::string> cells = c.cells;
      // The last cell is built with paint at run time, so the expectation follows whatever colour
      // setting this test process has, just as the row itself does.
      cells.push_back (c.audio ? paint ("Yes", Color::Green) : paint ("No", Color::Red));
      EXPECT_EQ (SegmentRow::from_json (c.element).cells(), cells) << c.element.dump();
    }
}

TEST (Script, SegmentListing)
{
  FakeApp app;
  app.on ("segment.list", Reply::result (json::Value::array ({
    { { "id", 1 }, { "speaker_name", "Host" }, { "text", "Hi" }, { "duration_ms", 2500 }, { "has_audio", true } },
    { { "id", 2 }, { "speaker_name", "Guest" }, { "text", "Hello" } },
  })));
  auto run = run_cli ({ "script", "segments", "-i", "8" }, coloured (app));
  EXPECT_EQ (run.status, 0);
  // Column widths ignore the escape sequences. "Audio" is five wide, so the painted Yes gets two
  // spaces of padding and No gets three, before the usual one ahead of the border; counting the
  // escape bytes would break the alignment.
  EXPECT_EQ (run.out, ESC + "[1;94mSegments in Script 8" + ESC + "[0m\n" + rule_line (80) + "\n"
                      "+----+---------+-------+----------+-------+\n"
                      "| ID | Speaker | Text  | Duration | Audio |\n"
                      "+----+---------+-------+----------+-------+\n"
                      "| 1  | Host    | Hi    | 2.5s     | " + ESC + "[32mYes" + ESC + "[0m   |\n"
                      "+----+---------+-------+----------+-------+\n"
                      "| 2  | Guest   | Hello | -        | " + ESC + "[31mNo" + ESC + "[0m    |\n"
                      "+----+---------+-------+----------+-------+\n");
  EXPECT_EQ (app.requests()[0], request ("segment.list", R"({"script_id":8})"));
  run = run_cli ({ "script", "segments", "-i", "8", "-f", "quiet" }, app.env());
  EXPECT_EQ (run.out, "2\n");

  struct Case { json::Value result; std::string human, json, quiet; };
  // The reply has to be the list itself. An object that holds the list under "segments" is not
  // unwrapped: it prints nothing in the three forms and still ends with status 0.
  const Case cases[] = {
    { json::Value::array(), "Segments in Script 8\n" + rule_line (80) + "\nNo items found.\n", "[]\n", "0\n" },
    { { { "segments", json::Value::array() } }, "", "", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp other;
      other.on ("segment.list", Reply::result (c.result));
      EXPECT_EQ (run_cli ({ "script", "segments", "-i", "8" }, other.env()).out, c.human);
      EXPECT_EQ (run_cli ({ "script", "segments", "-i", "8", "-f", "json" }, other.env()).out, c.json);
      auto quiet = run_cli ({ "script", "segments", "-i", "8", "-f", "quiet" }, other.env());
      EXPECT_EQ (quiet.out, c.quiet);
      EXPECT_EQ (quiet.status, 0);
    }
}

TEST (Script, UsageErrorsAndFailedRequests)
{
  // These cover a missing subcommand, an unknown one, values that are not numbers, required
  // options left out and an option given twice.
  const std::vector<std::vector<std::string>> usage = {
    { "script" },
    { "script", "get", "--id", "abc" },
    { "script", "get" },
    { "script", "generate", "-i", "1", "--speed", "fast" },
    { "script", "list", "-p", "1", "-p", "2" },
    { "script", "reorder", "-p", "1" },
    { "script", "create", "-t", "T" },
    { "script", "rename", "-i", "1" },
  };
  expect_usage_errors (usage);

  TempDir home;
  // A home directory without an application gives status 2 and the fixed line, the same as for the
  // other commands.
  auto run = run_cli ({ "script", "segments", "-i", "1" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);

  FakeApp app;
  app.on ("script.get", Reply::error (-32002, "Script 99 not found"));
  // In the json form the error is an object too, written to the error output so that the standard
  // output stays empty. Its code is the exit status 4 and not the application's -32002.
  run = run_cli ({ "script", "get", "-i", "99", "--format", "json" }, app.env());
  EXPECT_EQ (run.status, 4);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "{\n  \"error\": {\n    \"code\": 4,\n    \"message\": \"Script 99 not found\"\n  }\n}\n");
}
