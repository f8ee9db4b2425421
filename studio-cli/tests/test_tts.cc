// tolvane-cli tts, end to end against the fake application: the params of
// every request, the three output forms, usage errors, failures, and batch
// synthesis with its local files, progress lines and summary, also when they
// cannot be written, and with an input that never ends.
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_fixture.hh"
#include "commands/tts.hh"

using namespace fake;

namespace {

// Links are followed, and a path that cannot be examined counts as no directory. The tests can
// thus use it both for a directory that must exist and for one that must not.
bool
is_directory (const std::string& path)
{
  struct stat st;
  return stat (path.c_str(), &st) == 0 && S_ISDIR (st.st_mode);
}

}  // namespace

// The params are compared as text, which also pins number forms such as 1.0 that a comparison of
// parsed values might let through. Options left out are sent as null, except for voice, quality
// and speed, which have defaults.
TEST (Tts, GenerateParams)
{
  struct Case { std::vector<std::string> extra; std::string params; };
  // Engine and quality names are translated before they are sent. "premium" becomes "multilingual"
  // as a quality but "chatterbox_multilingual" as an engine, and "final" and no quality at all
  // both give "standard". The speed is held in single precision, so 1.1 arrives as
  // 1.100000023841858. JSON has no NaN, so that speed goes out as null. An empty language stays an
  // empty string and does not turn into null.
  const Case cases[] = {
    { {},
      R"({"engine_override":null,"instruct":null,"language":null,"output":"o.wav","quality":"standard","speed":1.0,"text":"Hi","voice":"fenmoor_cast/ambrel_tosk"})" },
    { { "--engine", "expressive", "-q", "draft" },
      R"({"engine_override":"chatterbox_turbo","instruct":null,"language":null,"output":"o.wav","quality":"fast","speed":1.0,"text":"Hi","voice":"fenmoor_cast/ambrel_tosk"})" },
    { { "--engine", "chatterbox-turbo", "--quality", "final" },
      R"({"engine_override":"chatterbox_turbo","instruct":null,"language":null,"output":"o.wav","quality":"standard","speed":1.0,"text":"Hi","voice":"fenmoor_cast/ambrel_tosk"})" },
    { { "--engine", "pocket_tts", "-q", "premium", "-s", "1.1" },
      R"({"engine_override":"pocket","instruct":null,"language":null,"output":"o.wav","quality":"multilingual","speed":1.100000023841858,"text":"Hi","voice":"fenmoor_cast/ambrel_tosk"})" },
    { { "--engine", "premium", "-s", "nan", "-l", "Japanese", "-i", "Speak with \"excitement\"", "-v", "alba" },
      R"({"engine_override":"chatterbox_multilingual","instruct":"Speak with \"excitement\"","language":"Japanese","output":"o.wav","quality":"standard","speed":null,"text":"Hi","voice":"alba"})" },
    // the range in the help is not checked
    { { "--speed", "5", "--language", "" },
      R"({"engine_override":null,"instruct":null,"language":"","output":"o.wav","quality":"standard","speed":5.0,"text":"Hi","voice":"fenmoor_cast/ambrel_tosk"})" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("tts.generate", Reply::result ({ { "path", "o.wav" } }));
      std::vector<std::string> args = concat ({ "tts", "generate", "-t", "Hi", "-o", "o.wav" }, c.extra);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0) << run.err;
      // This has to be an ASSERT: the next line reads the first request, which must exist.
      ASSERT_EQ (app.methods(), std::vector<std::string> { "tts.generate" });
      EXPECT_EQ (params_text (app, 0), c.params);
    }
}

// Bad arguments must be caught before any connection is made. That is also why in.txt need not
// exist for the batch rows.
TEST (Tts, UsageErrorsSendNothing)
{
  // Durations are unsigned 64-bit integers: 18446744073709551616 is 2 to the 64th, one too many,
  // and a negative one is refused even when attached with "=". A flag such as --skip-existing
  // takes no value, and a format without a subcommand is still incomplete.
  const std::vector<std::vector<std::string>> cases = {
    { "tts" },
    { "tts", "-f", "json" },
    { "tts", "speak" },
    { "tts", "generate", "-t", "Hi" },
    { "tts", "generate", "-t", "Hi", "-o", "o.wav", "--engine", "Standard" },
    { "tts", "generate", "-t", "Hi", "-o", "o.wav", "--quality", "best" },
    { "tts", "generate", "-t", "Hi", "-o", "o.wav", "--speed", "abc" },
    { "tts", "generate", "-t", "Hi", "-o", "o.wav", "-s", "-1" },
    { "tts", "silence", "--duration", "-5" },
    { "tts", "silence", "--duration=-5" },
    { "tts", "silence", "-d", "18446744073709551616" },
    { "tts", "preview" },
    { "tts", "batch-file", "-i", "in.txt" },
    { "tts", "batch-file", "-i", "in.txt", "-o", "out", "--skip-existing=yes" },
    { "tts", "cancel", "--force" },
  };
  for (const auto& args : cases)
    {
      FakeApp app;
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 2) << args.back();
      EXPECT_EQ (run.out, "") << args.back();
      EXPECT_NE (run.err, "") << args.back();
      EXPECT_EQ (app.connection_count(), 0u) << args.back();
    }
}

// The path in the reply decides the form of the answer. If it is missing or not a string, human
// form falls back to a general sentence and quiet prints nothing, still with status 0.
TEST (Tts, GenerateOutputForms)
{
  struct Case { json::Value result; std::string human, quiet; };
  // 2.25 is exact in binary and so a true tie, going to the even 2.2. 0.35 is stored slightly
  // below its decimal value and goes down without being a tie. A duration given as a string counts
  // as 0.0.
  const Case cases[] = {
    { { { "path", "/tmp/a.wav" }, { "duration_secs", 2 } }, "OK Generated: /tmp/a.wav (2.0s)\n", "/tmp/a.wav\n" },
    // one decimal, the exact binary value rounded, ties to even
    { { { "path", "/tmp/a.wav" }, { "duration_secs", 0.35 } }, "OK Generated: /tmp/a.wav (0.3s)\n", "/tmp/a.wav\n" },
    { { { "path", "/tmp/a.wav" }, { "duration_secs", 2.25 } }, "OK Generated: /tmp/a.wav (2.2s)\n", "/tmp/a.wav\n" },
    { { { "path", "/tmp/a.wav" }, { "duration_secs", 2.26 } }, "OK Generated: /tmp/a.wav (2.3s)\n", "/tmp/a.wav\n" },
    { { { "path", "/tmp/a.wav" }, { "duration_secs", "2.5" } }, "OK Generated: /tmp/a.wav (0.0s)\n", "/tmp/a.wav\n" },
    { { { "path", "/tmp/a.wav" } }, "OK Generated: /tmp/a.wav (0.0s)\n", "/tmp/a.wav\n" },
    { { { "duration_secs", 2 } }, "OK Speech generated successfully\n", "" },
    { { { "path", 7 } }, "OK Speech generated successfully\n", "" },
    { json::Value::array ({ "/tmp/a.wav" }), "OK Speech generated successfully\n", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("tts.generate", Reply::result (c.result));
      auto human = run_cli ({ "tts", "generate", "-t", "Hi", "-o", "/tmp/a.wav" }, app.env());
      EXPECT_EQ (human.status, 0);
      EXPECT_EQ (human.out, c.human);
      auto quiet = run_cli ({ "tts", "generate", "-t", "Hi", "-o", "/tmp/a.wav", "-f", "quiet" }, app.env());
      EXPECT_EQ (quiet.status, 0);
      EXPECT_EQ (quiet.out, c.quiet);
      // Joining both error outputs lets one check cover the two runs.
      EXPECT_EQ (human.err + quiet.err, "");
    }
}

// One table drives the subcommands that send a single request. Each row runs twice against the
// same application, first in human form and then in quiet form, and both runs get the same reply.
TEST (Tts, SingleRequestSubcommands)
{
  // A row holds the arguments after "tts", the request they must produce, the reply to it, and the
  // output expected in human and in quiet form.
  struct Case
  {
    std::vector<std::string> args;
    std::string method, params;
    json::Value result;
    std::string human, quiet;
  };
  // Defaults differ from those of generate: voice design sends "English" where generate sends
  // null, and silence leaves "output" out when none is given. Preview takes its file from
  // "audio_path", not "path". The silence message without a path repeats the requested
  // milliseconds, up to the largest unsigned 64-bit value. For cancel and status just a JSON true
  // counts, so "initialized" as the string "true" means not initialized, and a variant sent along
  // with false is not shown.
  const Case cases[] = {
    { { "generate-voice-design", "-t", "Hi", "-d", "a deep, calm voice", "-o", "d.wav" }, "tts.generate_voice_design",
      R"({"language":"English","output":"d.wav","speed":1.0,"text":"Hi","voice_design":"a deep, calm voice"})",
      { { "path", "/out/d.wav" }, { "duration_secs", 1.25 } },
      "OK Generated with voice design: /out/d.wav (1.2s)\n", "/out/d.wav\n" },
    { { "generate-voice-design", "-t", "Hi", "-d", "x", "-o", "d.wav", "-l", "German", "-s", "0.75" },
      "tts.generate_voice_design",
      R"({"language":"German","output":"d.wav","speed":0.75,"text":"Hi","voice_design":"x"})",
      json::Value::object(), "OK Speech generated successfully\n", "" },
    { { "preview", "-v", "fenmoor_cast/bria" }, "tts.preview",
      R"({"text":"Hello, this is a voice preview.","voice":"fenmoor_cast/bria"})",
      { { "audio_path", "/cache/p.wav" }, { "duration_secs", 1.75 }, { "voice", "other" } },
      "OK Generated preview for voice: fenmoor_cast/bria (1.8s)\n", "/cache/p.wav\n" },
    // the voice asked for is named, whatever the result holds
    { { "preview", "-v", "alba", "-t", "Hey" }, "tts.preview", R"({"text":"Hey","voice":"alba"})",
      json::Value ("done"), "OK Generated preview for voice: alba (0.0s)\n", "" },
    { { "silence", "-d", "500" }, "tts.silence", R"({"duration_ms":500})", json::Value::object(),
      "OK Silence generated (500ms)\n", "" },
    { { "silence", "-d", "0", "-o", "s.wav" }, "tts.silence", R"({"duration_ms":0,"output":"s.wav"})",
      { { "path", "/out/s.wav" }, { "duration_secs", 0 } }, "OK Silence generated: /out/s.wav (0.0s)\n", "/out/s.wav\n" },
    { { "silence", "-d", "18446744073709551615" }, "tts.silence", R"({"duration_ms":18446744073709551615})",
      json::Value::object(), "OK Silence generated (18446744073709551615ms)\n", "" },
    { { "cancel" }, "tts.cancel", "{}", { { "cancelled", true } }, "OK TTS generation cancelled\n", "" },
    { { "cancel" }, "tts.cancel", "{}", { { "cancelled", false } }, "OK No active generation to cancel\n", "" },
    { { "cancel" }, "tts.cancel", "{}", json::Value::object(), "OK No active generation to cancel\n", "" },
    { { "cancel" }, "tts.cancel", "{}", json::Value::array ({ true }), "OK No active generation to cancel\n", "" },
    { { "status" }, "tts.status", "{}",
      { { "initialized", true }, { "model_variant", "0.6b" }, { "model_type", "chatterbox" } },
      "OK TTS Engine: 0.6b (chatterbox)\n", "ready\n" },
    { { "status" }, "tts.status", "{}", { { "initialized", true } }, "OK TTS Engine: unknown (unknown)\n", "ready\n" },
    { { "status" }, "tts.status", "{}", { { "initialized", false }, { "model_variant", "0.6b" } },
      "OK TTS Engine: not initialized\n", "not_ready\n" },
    { { "status" }, "tts.status", "{}", { { "initialized", "true" } }, "OK TTS Engine: not initialized\n", "not_ready\n" },
    { { "status" }, "tts.status", "{}", json::Value::object(), "OK TTS Engine: not initialized\n", "not_ready\n" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on (c.method, Reply::result (c.result));
      std::vector<std::string> args = concat ({ "tts" }, c.args);
      auto human = run_cli (args, app.env());
      EXPECT_EQ (human.status, 0) << c.args[0];
      EXPECT_EQ (human.out, c.human);
      EXPECT_EQ (human.err, "");
      // Checked before the quiet run, which adds a second request to the same list.
      ASSERT_EQ (app.methods(), std::vector<std::string> { c.method });
      EXPECT_EQ (params_text (app, 0), c.params);

      // The format goes at the very end, after the subcommand's own options.
      args.insert (args.end(), { "--format", "quiet" });
      auto quiet = run_cli (args, app.env());
      EXPECT_EQ (quiet.status, 0);
      EXPECT_EQ (quiet.out, c.quiet) << c.args[0];
    }
}

// The json form passes the result through whole, including members the subcommand does not know,
// so one reply and one expected text serve all six subcommands.
TEST (Tts, JsonFormPrintsTheWholeResult)
{
  // The members are out of order and the duration is written 1e0 on purpose of the comparison: the
  // output must have sorted keys at every level and show the number as 1.0, while the integer in
  // "z" stays 1.
  const char *raw = R"({"id":1,"jsonrpc":"2.0","result":{"path":"/a.wav","duration_secs":1e0,"z":[1,{"b":null,"a":true}]}})" "\n";
  const std::string pretty = "{\n  \"duration_secs\": 1.0,\n  \"path\": \"/a.wav\",\n  \"z\": [\n    1,\n    {\n"
                             "      \"a\": true,\n      \"b\": null\n    }\n  ]\n}\n";
  // Each pair is the method the application sees and the command line that calls it; the command
  // line uses hyphens where the method name has underscores.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
    { "tts.generate", { "generate", "-t", "Hi", "-o", "a.wav" } },
    { "tts.generate_voice_design", { "generate-voice-design", "-t", "Hi", "-d", "x", "-o", "a.wav" } },
    { "tts.preview", { "preview", "-v", "alba" } },
    { "tts.silence", { "silence", "-d", "5" } },
    { "tts.cancel", { "cancel" } },
    { "tts.status", { "status" } },
  };
  for (const auto& [method, sub] : cases)
    {
      FakeApp app;
      app.on (method, Reply::raw (raw));
      std::vector<std::string> args = concat ({ "-f", "json", "tts" }, sub);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0) << method;
      EXPECT_EQ (run.out, pretty) << method;
      EXPECT_EQ (run.err, "");
    }
}

// Two kinds of failure are told apart. Without a running application the status is 2 with a fixed
// line, while an error sent by the application gives its own message and a status taken from its
// code.
TEST (Tts, FailedRequests)
{
  const std::vector<std::vector<std::string>> subcommands = {
    { "generate", "-t", "Hi", "-o", "a.wav" }, { "generate-voice-design", "-t", "Hi", "-d", "x", "-o", "a.wav" },
    { "preview", "-v", "alba" }, { "silence", "-d", "5" }, { "cancel" }, { "status" },
  };
  TempDir home;
  for (const auto& sub : subcommands)
    {
      std::vector<std::string> args = concat ({ "tts" }, sub);
      // An empty HOME leaves no application to be found.
      auto run = run_cli (args, { { "HOME", home.path() } });
      EXPECT_EQ (run.status, 2) << sub[0];
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (run.err, NOT_RUNNING_LINE);

      // the application's own error: its message alone, its code mapped to the status
      FakeApp app;
      // Hyphens become underscores in the method name, so voice design needs its own case; the
      // other subcommands have the same name on both sides.
      app.on (sub[0] == "generate-voice-design" ? "tts.generate_voice_design" : "tts." + sub[0],
              Reply::error (-32003, "Engine busy"));
      args.insert (args.end(), { "--format", "json" });
      run = run_cli (args, app.env());
      // -32003 maps to status 5, and the JSON error below repeats that 5 and not the original
      // code.
      EXPECT_EQ (run.status, 5) << sub[0];
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (run.err, "{\n  \"error\": {\n    \"code\": 5,\n    \"message\": \"Engine busy\"\n  }\n}\n");
    }
}

// ---------------------------------------------------------------- batch synthesis

TEST (TtsBatch, KeptLinesAndFileNames)
{
  FakeApp    app;
  TempDir dir;
  app.on ("tts.generate", Reply::result ({ { "duration_secs", 1 } }));
  // blank lines, CR LF, tabs and other Unicode white space (ideographic space,
  // no-break space) are trimmed; a zero-width space is not white space
  std::string input = write_file (dir.path() + "/in.txt",
                                  "a\n\n  b  \r\n\t\n\u3000c\u00A0\r\n\u200Bd\r\n  \n# not a comment");
  std::string out = dir.path() + "/out";
  // After batch-file, -f is the output format, unlike after timeline save, where it names a file.
  auto run = run_cli ({ "tts", "batch-file", "-i", input, "-o", out, "-f", "quiet", "-l", "English", "-s", "1.5",
                        "-v", "alba" },
                      app.env());
  EXPECT_EQ (run.status, 0) << run.err;
  // Quiet prints the successes over the number of kept lines. The input has eight lines, three of
  // them blank, which leaves five.
  EXPECT_EQ (run.out, "5/5\n");
  EXPECT_TRUE (is_directory (out));

  // Files are numbered by kept line, not by line of the input: "c" stands on the fifth line of the
  // file but becomes line_0003. A leading "#" has no special meaning.
  const char *texts[] = { "a", "b", "c", "\u200Bd", "# not a comment" };
  // The loop reads five requests by index, so the count must hold before it starts.
  ASSERT_EQ (app.requests().size(), 5u);
  for (size_t i = 0; i < 5; i++)
    {
      // The fixed "line_000" is enough here because the numbers stay below 10. A batch request has
      // no engine or instruct member, where generate would send them as null.
      json::Value expected = { { "language", "English" }, { "output", out + "/line_000" + std::to_string (i + 1) + ".wav" },
                               { "quality", "standard" }, { "speed", 1.5 }, { "text", texts[i] }, { "voice", "alba" } };
      EXPECT_EQ (app.params (i), expected) << i;
    }
  EXPECT_EQ (app.methods(), std::vector<std::string> (5, "tts.generate"));
}

// Missing parent directories are created along with the last one.
TEST (TtsBatch, PrefixSpeedLanguageAndTrailingSlash)
{
  FakeApp       app;
  TempDir dir;
  app.on ("tts.generate", Reply::result (json::Value::object()));
  std::string input = write_file (dir.path() + "/in.txt", "one\ntwo");
  auto run = run_cli ({ "tts", "batch-file", "-i", input, "-o", dir.path() + "/a/b/", "-p", "take", "-s", "nan",
                        "-f", "quiet" },
                      app.env());
  EXPECT_EQ (run.status, 0) << run.err;
  EXPECT_TRUE (is_directory (dir.path() + "/a/b"));
  // Index 1 is the second line, hence take_0002. The trailing slash of the directory is kept,
  // which gives a double slash in the path; the system treats that as one. An absent language and
  // a speed of nan both become null.
  EXPECT_EQ (params_text (app, 1), R"({"language":null,"output":")" + dir.path()
                                     + R"(/a/b//take_0002.wav","quality":"standard","speed":null,"text":"two","voice":"fenmoor_cast/ambrel_tosk"})");
}

// The naming function is called directly, without a run. Four digits are a minimum width: 12 is
// padded to 0012, while 12345 is written in full and not cut. The slash is added without looking
// at what the directory ends in.
TEST (TtsBatch, OutputNames)
{
  using commands::tts::batch_output_name;
  EXPECT_EQ (batch_output_name ("out", "line", 1), "out/line_0001.wav");
  EXPECT_EQ (batch_output_name ("out", "line", 12), "out/line_0012.wav");
  EXPECT_EQ (batch_output_name ("out", "line", 12345), "out/line_12345.wav");
  EXPECT_EQ (batch_output_name ("out/", "take", 7), "out//take_0007.wav");
}

// The lines are sent in order and one failure does not stop the rest: the second reply is an error
// and the third line is still generated. One success is enough for status 0.
TEST (TtsBatch, HumanProgressAndSummary)
{
  FakeApp       app;
  TempDir dir;
  // One reply for each line of the input, in that order. The third has a duration that is not a
  // number, which prints as 0.0 and still counts as a success.
  app.on ("tts.generate", { Reply::result ({ { "duration_secs", 2.25 }, { "path", "/elsewhere.wav" } }),
                            Reply::error (-32003, "GPU busy"), Reply::result ({ { "duration_secs", "long" } }) });
  std::string input = write_file (dir.path() + "/in.txt", "first\nsecond\nthird\n");
  std::string out = dir.path() + "/out";
  auto run = run_cli ({ "tts", "batch-file", "--input", input, "--output-dir", out }, coloured (app));
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.err, "");
  // A failed line shows the code along with the message, as "RPC error (-32003): GPU busy",
  // whereas a single request shows the message alone. The failure stays within the progress lines,
  // so standard error is empty. With nothing skipped, the summary has no "Skipped" row.
  EXPECT_EQ (run.out, ESC + "[1;94mBatch TTS Generation" + ESC + "[0m\n" + rule_line (50) + "\n"
                        "  Input: " + input + "\n"
                        "  Output: " + out + "\n"
                        "  Voice: fenmoor_cast/ambrel_tosk\n"
                        "  Lines: 3\n"
                        "\n"
                        "  [1/3] Generating... " + ESC + "[32mOK" + ESC + "[0m (2.2s)\n"
                        "  [2/3] Generating... " + ESC + "[31mFAIL" + ESC + "[0m - RPC error (-32003): GPU busy\n"
                        "  [3/3] Generating... " + ESC + "[32mOK" + ESC + "[0m (0.0s)\n"
                        "\n" + ESC + "[1;94mSummary" + ESC + "[0m\n" + rule_line (30) + "\n"
                        "  Success: " + ESC + "[32m2" + ESC + "[0m\n"
                        "  Failed:  " + ESC + "[31m1" + ESC + "[0m\n");
}

// A reply that is not JSON fails its own line and not the batch. The path reported is the output
// name worked out for that line, not the "/elsewhere.wav" of the reply.
TEST (TtsBatch, JsonSummary)
{
  FakeApp       app;
  TempDir dir;
  app.on ("tts.generate", { Reply::result ({ { "duration_secs", 3 }, { "path", "/elsewhere.wav" } }),
                            Reply::raw ("not json\n") });
  std::string input = write_file (dir.path() + "/in.txt", "first\nsecond\n");
  std::string out = dir.path() + "/out";
  auto run = run_cli ({ "tts", "batch-file", "-i", input, "-o", out, "--format", "json" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.err, "");
  auto summary = json::parse (run.out);
  ASSERT_TRUE (summary) << run.out;
  // The error text is copied from the actual summary so that this comparison covers everything
  // else; its beginning is checked separately below.
  json::Value expected = {
    { "failed", 1 },
    { "results", json::Value::array ({ { { "duration_secs", 3.0 }, { "line", 1 }, { "path", out + "/line_0001.wav" },
                                         { "status", "success" } },
                                       { { "error", (*summary)["results"][1]["error"] }, { "line", 2 },
                                         { "status", "failed" } } }) },
    { "skipped", 0 },
    { "success", 1 },
    { "total", 2 },
  };
  EXPECT_EQ (*summary, expected);
  // the failure carries the client error's full text; the duration is always a floating number
  EXPECT_EQ ((*summary)["results"][1]["error"].get<std::string>().rfind ("Invalid response: ", 0), 0u);
  // The reply held the integer 3, so the printed text itself is searched for the form with a
  // decimal.
  EXPECT_NE (run.out.find ("\"duration_secs\": 3.0,"), std::string::npos);
}

// Three runs share one application and one directory, so the request counts add up from run to
// run. The order of the runs matters for the totals at the end.
TEST (TtsBatch, SkipExisting)
{
  FakeApp       app;
  TempDir dir;
  app.on ("tts.generate", Reply::result ({ { "duration_secs", 1.5 } }));
  std::string input = write_file (dir.path() + "/in.txt", "one\ntwo\nthree\n");
  std::string out = dir.path() + "/out";
  // The directory is made ahead of the run so that two of the three output names can already be
  // taken.
  mkdir (out.c_str(), 0777);
  write_file (out + "/line_0001.wav", "RIFF");
  mkdir ((out + "/line_0003.wav").c_str(), 0777);  // anything of that name counts

  auto run = run_cli ({ "tts", "batch-file", "-i", input, "-o", out, "--skip-existing" }, app.env());
  EXPECT_EQ (run.status, 0);
  // Skipped lines keep their place in the numbering: the one line generated is [2/3], not [1/1].
  // The summary gains a "Skipped" row and, without failures, has no "Failed" row.
  EXPECT_NE (run.out.find ("  Lines: 3\n\n  [SKIP] " + out + "/line_0001.wav\n  [2/3] Generating... OK (1.5s)\n  [SKIP] "
                           + out + "/line_0003.wav\n\nSummary\n" + rule_line (30) + "\n  Success: 1\n  Skipped: 2\n"),
             std::string::npos)
    << run.out;
  EXPECT_EQ (run.out.find ("Failed"), std::string::npos);
  // Checked now, while the list holds the first run's request alone.
  ASSERT_EQ (app.requests().size(), 1u);
  EXPECT_EQ (app.params (0)["text"], "two");

  // The fake application replies without writing a file, so line_0002.wav is still missing and the
  // second run skips the same two lines.
  run = run_cli ({ "tts", "batch-file", "-i", input, "-o", out, "--skip-existing", "-f", "json" }, app.env());
  auto summary = json::parse (run.out);
  ASSERT_TRUE (summary);
  EXPECT_EQ ((*summary)["total"], 3);
  EXPECT_EQ ((*summary)["skipped"], 2);
  EXPECT_EQ ((*summary)["success"], 1);
  // Skipped lines are counted but get no entry in "results", so an entry has to be matched by its
  // "line" and not by its position.
  ASSERT_EQ ((*summary)["results"].size(), 1u);
  EXPECT_EQ ((*summary)["results"][0]["line"], 2);

  // without the flag every line is requested
  run = run_cli ({ "tts", "batch-file", "-i", input, "-o", out, "-f", "quiet" }, app.env());
  EXPECT_EQ (run.out, "3/3\n");
  // One request from each of the first two runs and three from the last make five.
  EXPECT_EQ (app.requests().size(), 5u);
}

// No success is not an error in itself: with everything skipped nothing failed, and the status is
// 0. NothingSucceeded below has the other outcome.
TEST (TtsBatch, AllSkippedSucceeds)
{
  FakeApp       app;
  TempDir dir;
  std::string   input = write_file (dir.path() + "/in.txt", "one\n");
  // An empty file is enough to be skipped; its content is not looked at.
  write_file (dir.path() + "/line_0001.wav", "");
  auto run = run_cli ({ "tts", "batch-file", "-i", input, "-o", dir.path(), "--skip-existing" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_NE (run.out.find ("  Success: 0\n  Skipped: 1\n"), std::string::npos) << run.out;
  EXPECT_EQ (app.connection_count(), 0u);
}

// A batch in which lines failed and none succeeded ends with status 5, whatever made them fail.
// The summary is still written before the error.
TEST (TtsBatch, NothingSucceeded)
{
  // not running: every line fails with that text, and the batch with status 5 (not 2)
  TempDir home;
  std::string   input = write_file (home.path() + "/in.txt", "one\ntwo\n");
  std::string   out = home.path() + "/out";
  auto run = run_cli ({ "tts", "batch-file", "-i", input, "-o", out }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 5);
  EXPECT_NE (run.out.find ("  [1/2] Generating... FAIL - " + NOT_RUNNING + "\n  [2/2] Generating... FAIL - " + NOT_RUNNING
                           + "\n\nSummary\n" + rule_line (30) + "\n  Success: 0\n  Failed:  2\n"),
             std::string::npos)
    << run.out;
  EXPECT_EQ (run.err, "Error: All generations failed\n");

  run = run_cli ({ "tts", "batch-file", "-i", input, "-o", out, "-f", "quiet" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 5);
  EXPECT_EQ (run.out, "0/2\n");
  // Quiet drops the error line but still prints 0/2 on standard output.
  EXPECT_EQ (run.err, "");

  FakeApp app;
  app.on ("tts.generate", Reply::error (-32002, "Voice not found"));
  run = run_cli ({ "tts", "batch-file", "-i", input, "-o", out, "-f", "json" }, app.env());
  // A single request with code -32002 would end with status 4; in a batch the code survives just
  // in the text of each result.
  EXPECT_EQ (run.status, 5);
  auto summary = json::parse (run.out);
  ASSERT_TRUE (summary);
  EXPECT_EQ ((*summary)["results"][0]["error"], "RPC error (-32002): Voice not found");
  EXPECT_EQ ((*summary)["failed"], 2);
  // The summary on standard output and this error on standard error are two separate JSON
  // documents, so the streams have to be read apart.
  EXPECT_EQ (run.err, "{\n  \"error\": {\n    \"code\": 5,\n    \"message\": \"All generations failed\"\n  }\n}\n");
}

// These failures happen before anything is sent, and the table also fixes their order: the input
// is read, then the directory is created, then the lines are counted. An unreadable input
// therefore leaves no directory behind, but one without text does.
TEST (TtsBatch, LocalFailures)
{
  TempDir dir;
  std::string   blank = write_file (dir.path() + "/blank.txt", " \n\t\r\n\n");
  std::string   empty = write_file (dir.path() + "/empty.txt", "");
  std::string   invalid = write_file (dir.path() + "/latin1.txt", "caf\xE9\n");
  std::string   good = write_file (dir.path() + "/good.txt", "hello\n");
  std::string   a_file = write_file (dir.path() + "/plain", "x");

  struct Case { std::string input, out; int status; std::string message; bool dir_created; };
  // Reading problems give status 4, with the system's reason inside the "not found" sentence; an
  // input without text and a directory that cannot be made give status 3. The plain file is used
  // twice, as the output directory itself (error 17) and as its parent (error 20).
  const Case cases[] = {
    { dir.path() + "/missing.txt", dir.path() + "/o1", 4,
      "Input file " + dir.path() + "/missing.txt: No such file or directory (os error 2) not found", false },
    { invalid, dir.path() + "/o2", 4, "Input file " + invalid + ": stream did not contain valid UTF-8 not found", false },
    { dir.path(), dir.path() + "/o3", 4, "Input file " + dir.path() + ": Is a directory (os error 21) not found", false },
    { blank, dir.path() + "/o4", 3, "Input file contains no text lines", true },
    { empty, dir.path() + "/o5", 3, "Input file contains no text lines", true },
    { good, a_file, 3, "Cannot create output directory: File exists (os error 17)", false },
    { good, a_file + "/sub", 3, "Cannot create output directory: Not a directory (os error 20)", false },
    // an empty directory would put the files at the root of the file system
    { good, "", 3, "Cannot create output directory: No such file or directory (os error 2)", false },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      auto run = run_cli ({ "tts", "batch-file", "-i", c.input, "-o", c.out }, app.env());
      EXPECT_EQ (run.status, c.status) << c.message;
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (run.err, "Error: " + c.message + "\n");
      EXPECT_EQ (app.connection_count(), 0u);
      // The empty path and the plain file are left out, since neither is a directory the command
      // could have created.
      if (!c.out.empty() && c.out != a_file)
        {
          EXPECT_EQ (is_directory (c.out), c.dir_created) << c.out;
        }
    }
}

// Failing to write output ends the batch with status 1. How much work was done by then depends on
// the format, and the connection counts show it.
TEST (TtsBatch, OutputThatCannotBeWritten)
{
  TempDir     dir;
  std::string input = write_file (dir.path() + "/in.txt", "one\ntwo\nthree\n");
  for (const auto& output : unwritable_outputs (dir))
    {
      // human: the first progress line cannot be written, so no line is sent
      FakeApp app;
      app.on ("tts.generate", Reply::result ({ { "duration_secs", 1.0 } }));
      // A copy is taken because each application has its own environment, which must not replace
      // the limits that come with this output.
      RunOptions options = output.options;
      options.env = app.env();
      auto run = run_cli ({ "tts", "batch-file", "-i", input, "-o", dir.path() + "/out" }, options);
      EXPECT_EQ (run.status, 1) << output.name;
      EXPECT_EQ (run.err, "Error: Failed to write output: " + output.reason + "\n") << output.name;
      EXPECT_EQ (app.connection_count(), 0u) << output.name;

      // json: nothing is printed before the summary, which then fails
      run = run_cli ({ "tts", "batch-file", "-i", input, "-o", dir.path() + "/out", "-f", "json" }, options);
      EXPECT_EQ (run.status, 1) << output.name;
      EXPECT_EQ (run.err, "{\n  \"error\": {\n    \"code\": 1,\n    \"message\": \"Failed to write output: " + output.reason
                            + "\"\n  }\n}\n")
        << output.name;
      // The human run made no connection, so all three belong to the json run, one for each line.
      // The audio was requested in full before the summary could not be written.
      EXPECT_EQ (app.connection_count(), 3u) << output.name;
    }
}

// The input is limited to 256 MiB, and the limit must also hold for a source that has no size to
// ask for. Both ways of failing end before any request.
TEST (TtsBatch, InputBeyondTheSizeLimit)
{
  TempDir     dir;
  // One byte more than the limit, 268435457 in all.
  std::string huge = sparse_file (dir.path() + "/huge.txt", (uint64_t (256) << 20) + 1);
  std::string zero = dir.path() + "/zero";
  // Creating a device usually takes privileges, so the rows that read from it are added just when
  // this worked.
  const bool  have_zero = make_device (zero, 1, 5);

  // status 1 and one line, whether the limit or the memory runs out first;
  // quiet shows a failed command by its status alone, running out of memory by its line
  struct Case { std::string input; uint64_t address_space; std::string format; std::string err; };
  const std::string too_large = ": file is larger than 256 MiB\n";
  // A zero address space marks the rows that run without a cap.
  std::vector<Case> cases = {
    { huge, 0, "human", "Error: Input file " + huge + too_large },
    { huge, 0, "quiet", "" },
  };
  // sanitizer builds cannot run in a small address space: there the endless
  // input meets the limit alone
  if (have_zero && SANITIZED)
    cases.push_back ({ zero, 0, "human", "Error: Input file " + zero + too_large });
  if (have_zero && !SANITIZED)
    {
      // 1500 MiB leaves room to read up to the limit, so the size message comes first. 64 MiB is
      // less than the limit itself, so in the rows after this one memory runs out first.
      cases.push_back ({ zero, uint64_t (1500) << 20, "human", "Error: Input file " + zero + too_large });
      cases.push_back ({ zero, uint64_t (64) << 20, "human", "Error: Out of memory\n" });
      // Unlike the size error, running out of memory prints its line in quiet form too.
      cases.push_back ({ zero, uint64_t (64) << 20, "quiet", "Error: Out of memory\n" });
      cases.push_back ({ zero, uint64_t (64) << 20, "json",
                         "{\n  \"error\": {\n    \"code\": 1,\n    \"message\": \"Out of memory\"\n  }\n}\n" });
    }
  for (const auto& c : cases)
    {
      FakeApp    app;
      RunOptions options;
      options.env = app.env();
      options.address_space = c.address_space;
      auto run = run_cli ({ "tts", "batch-file", "-i", c.input, "-o", dir.path() + "/out", "-f", c.format }, options);
      // Several rows share an input and differ in cap or format, so a failure message needs all
      // three to name its row.
      const std::string label = c.input + " in " + std::to_string (c.address_space) + " bytes, " + c.format;
      EXPECT_EQ (run.status, 1) << label;
      EXPECT_EQ (run.out, "") << label;
      EXPECT_EQ (run.err, c.err) << label;
      EXPECT_EQ (app.connection_count(), 0u) << label;
    }
}
