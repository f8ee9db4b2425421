// tolvane-cli mastering: the view, the merge of set, the reset values and the
// option rules, end to end against the fake application.
#include <gtest/gtest.h>

#include "cli_fixture.hh"
#include "commands/mastering.hh"

using commands::mastering::MasteringCommands;
using namespace fake;

namespace {

// The result is dereferenced unchecked, so the value must be writable, which means valid UTF-8 in
// its strings and keys.
std::string
compact (const json::Value& value)
{
  return *json::write_compact (value);
}

// The configuration as the application would hold it after a reset.
json::Value
default_config()
{
  // Keys are in sorted order and whole numbers carry ".0", so the compact writer gives this text
  // back unchanged and it can be compared with raw requests.
  return *json::parse (R"({"de_esser":{"bandwidth_octaves":1.5,"enabled":true,"frequency_hz":7000.0,"reduction_ratio":0.6,)"
                       R"("threshold_db":-20.0},"enabled":true,"eq":{"enabled":false,"high_shelf_db":0.0,)"
                       R"("high_shelf_freq_hz":10000.0,"low_shelf_db":0.0,"low_shelf_freq_hz":100.0,)"
                       R"("tilt_db_per_octave":0.0},"limiter":{"attack_ms":0.5,"enabled":true,"release_ms":50.0,)"
                       R"("threshold_db":-1.0},"target_lufs":-19.0,"true_peak_ceiling_db":-1.0})");
}

// The exact parameters a reset sends. It also serves as a fetched configuration and as the base
// for the expected merge results, so a change to the defaults reaches all three uses.
const std::string RESET_PARAMS = compact (default_config());

}  // namespace

TEST (Mastering, ViewOfTheDefaults)
{
  FakeApp app;
  app.on ("mastering.get_config", Reply::result (default_config()));
  auto run = run_cli ({ "mastering", "get" }, app.env());
  EXPECT_EQ (run.status, 0);
  // The target and the ceiling are printed with one decimal, the section values without a trailing
  // ".0". The EQ block shows only its state, although the configuration holds shelf and tilt
  // values.
  EXPECT_EQ (run.out, "Mastering Configuration\n" + rule_line (50) + "\n"
                      "Enabled: Yes\nTarget LUFS: -19.0\nPeak Ceiling: -1.0 dB\n"
                      "\nDe-Esser: On\n  Frequency: 7000 Hz\n  Threshold: -20 dB\n"
                      "\nEQ: Off\n"
                      "\nLimiter: On\n  Threshold: -1 dB\n  Attack: 0.5 ms\n  Release: 50 ms\n");
  // Compares the complete list of raw request lines, so an additional request or a different
  // member order fails as well.
  EXPECT_EQ (app.requests(),
             std::vector<std::string> { R"({"jsonrpc":"2.0","id":1,"method":"mastering.get_config","params":{}})" });

  auto env = coloured (app);
  run = run_cli ({ "mastering", "get" }, env);
  // Colour codes enclose the value alone: the " dB" unit stands after the reset code, and the
  // indented section lines stay plain.
  EXPECT_EQ (run.out, ESC + "[1;94mMastering Configuration" + ESC + "[0m\n" + rule_line (50) + "\n"
                      "Enabled: " + ESC + "[32mYes" + ESC + "[0m\n"
                      "Target LUFS: " + ESC + "[36m-19.0" + ESC + "[0m\n"
                      "Peak Ceiling: " + ESC + "[36m-1.0" + ESC + "[0m dB\n"
                      "\nDe-Esser: " + ESC + "[32mOn" + ESC + "[0m\n  Frequency: 7000 Hz\n  Threshold: -20 dB\n"
                      "\nEQ: " + ESC + "[2mOff" + ESC + "[0m\n"
                      "\nLimiter: " + ESC + "[32mOn" + ESC + "[0m\n  Threshold: -1 dB\n  Attack: 0.5 ms\n  Release: 50 ms\n");

  // JSON output is the application's answer itself, so the members that the human view leaves out
  // appear here.
  run = run_cli ({ "mastering", "get", "-f", "json" }, app.env());
  EXPECT_EQ (run.out, pretty_json (default_config()) + "\n");
  run = run_cli ({ "-f", "quiet", "mastering", "get" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "");
}

// The view must cope with whatever the application answers, so each run ends with status 0.
// Unusable top-level values show as No, -19.0 and -1.0, and so does an answer that is not an
// object at all.
TEST (Mastering, ViewReadingRules)
{
  const std::string head = "Mastering Configuration\n" + rule_line (50) + "\n";
  // The answer as JSON text, and the expected lines below the fixed heading.
  struct Case { std::string result; std::string body; };
  // A section that is absent prints nothing, but one that is present prints its block whatever its
  // type. The fallback state differs: a null or an array leaves the de-esser Off, while the
  // limiter counts as On for {}, for the string "off" and for "enabled":1. -16.25 prints as -16.2
  // because the exact tie rounds to the even digit. A frequency is cut to a whole number and
  // limited to 2147483647, and values such as 1e-7 and 1e21 are spelled out without an exponent.
  const Case cases[] = {
    { R"({"enabled":true,"target_lufs":-16,"true_peak_ceiling_db":-1.5})",
      "Enabled: Yes\nTarget LUFS: -16.0\nPeak Ceiling: -1.5 dB\n" },
    { R"({"target_lufs":-16.100000381469727,"true_peak_ceiling_db":-16.25,"eq":null})",
      "Enabled: No\nTarget LUFS: -16.1\nPeak Ceiling: -16.2 dB\n\nEQ: Off\n" },
    { R"({"enabled":"true","target_lufs":"-16","limiter":{}})",
      "Enabled: No\nTarget LUFS: -19.0\nPeak Ceiling: -1.0 dB\n\nLimiter: On\n  Threshold: -1 dB\n  Attack: 0.5 ms\n  Release: 50 ms\n" },
    { R"({"de_esser":null,"limiter":{"enabled":false,"threshold_db":-3}})",
      "Enabled: No\nTarget LUFS: -19.0\nPeak Ceiling: -1.0 dB\n\nDe-Esser: Off\n\nLimiter: Off\n" },
    { R"({"de_esser":{"enabled":true,"frequency_hz":6999.9,"threshold_db":-16.100000381469727},"eq":{"enabled":true}})",
      "Enabled: No\nTarget LUFS: -19.0\nPeak Ceiling: -1.0 dB\n\nDe-Esser: On\n  Frequency: 6999 Hz\n"
      "  Threshold: -16.100000381469727 dB\n\nEQ: On\n" },
    { R"({"de_esser":{"enabled":true,"frequency_hz":1e12,"threshold_db":1e-7},"limiter":{"enabled":1,"release_ms":1e21}})",
      "Enabled: No\nTarget LUFS: -19.0\nPeak Ceiling: -1.0 dB\n\nDe-Esser: On\n  Frequency: 2147483647 Hz\n"
      "  Threshold: 0.0000001 dB\n\nLimiter: On\n  Threshold: -1 dB\n  Attack: 0.5 ms\n  Release: 1000000000000000000000 ms\n" },
    { R"({"de_esser":[true],"limiter":"off"})",
      "Enabled: No\nTarget LUFS: -19.0\nPeak Ceiling: -1.0 dB\n\nDe-Esser: Off\n\nLimiter: On\n  Threshold: -1 dB\n"
      "  Attack: 0.5 ms\n  Release: 50 ms\n" },
    { R"([{"enabled":true}])", "Enabled: No\nTarget LUFS: -19.0\nPeak Ceiling: -1.0 dB\n" },
    { R"("mastering")", "Enabled: No\nTarget LUFS: -19.0\nPeak Ceiling: -1.0 dB\n" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("mastering.get_config", Reply::result (*json::parse (c.result)));
      auto run = run_cli ({ "mastering", "get" }, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, head + c.body) << c.result;
    }
}

TEST (Mastering, MergeRule)
{
  // No option given, so the merge result depends on the fetched configuration alone.
  MasteringCommands::Set none;
  MasteringCommands::Set some;
  some.enabled = false;
  some.target_lufs = -16.1f;
  // Stands for an option value that JSON cannot express; the expected text below has null in its
  // place.
  some.de_esser_freq = INFINITY;
  some.eq = true;
  some.limiter_threshold = -2.0f;

  // Replaces the first match in its own copy of the text. Patterns therefore include a neighbour
  // where needed: "enabled":true occurs several times, and only the top-level one is followed by
  // "eq". A pattern that is not found is reported first, and replace then throws because the
  // position lies past the end.
  auto with = [] (std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find (from);
    EXPECT_NE (at, std::string::npos) << from;
    return text.replace (at, from.size(), to);
  };
  // Merging narrows numbers to single precision, and 0.6 widened back to double is
  // 0.6000000238418579. The other defaults are exact in single precision and keep their text.
  const std::string defaults = with (RESET_PARAMS, "0.6,", "0.6000000238418579,");

  struct Case { const MasteringCommands::Set& options; std::string fetched; std::string sent; };
  // Narrowing explains the odd expected values: -3.3 becomes -3.299999952316284, while 1e39 is too
  // large for single precision, turns into infinity and is written as null. In the same row the
  // string target falls back to -19.0, the 1 under "enabled" to false and the null limiter to its
  // full set of defaults.
  const Case cases[] = {
    // a fetched configuration that is not an object gives the fallbacks
    { none, "null", defaults },
    { none, "[1,2]", defaults },
    { none, "3", defaults },
    { none, RESET_PARAMS, defaults },
    // options win over fetched members; a non-finite option goes out as null
    { some, RESET_PARAMS,
      with (with (with (with (with (defaults, R"("enabled":true,"eq")", R"("enabled":false,"eq")"),
                              R"("frequency_hz":7000.0)", R"("frequency_hz":null)"),
                        R"("eq":{"enabled":false)", R"("eq":{"enabled":true)"),
                  R"("threshold_db":-1.0})", R"("threshold_db":-2.0})"),
            R"("target_lufs":-19.0)", R"("target_lufs":-16.100000381469727)") },
    // wrong types fall back, integers are numbers, unknown members are dropped,
    // numbers are narrowed to single precision
    { none,
      R"({"target_lufs":"-16","eq":{"enabled":1,"high_shelf_freq_hz":1e39,"low_shelf_db":-3.3},"limiter":null,)"
      R"("de_esser":{"frequency_hz":6000,"extra":true},"true_peak_ceiling_db":-2,"theme":"dark"})",
      with (with (with (with (defaults, R"("frequency_hz":7000.0)", R"("frequency_hz":6000.0)"),
                        R"("high_shelf_freq_hz":10000.0)", R"("high_shelf_freq_hz":null)"),
                  R"("low_shelf_db":0.0)", R"("low_shelf_db":-3.299999952316284)"),
            R"("true_peak_ceiling_db":-1.0)", R"("true_peak_ceiling_db":-2.0)") },
    // values just beyond the single-precision range round to its largest value
    { none, R"({"eq":{"tilt_db_per_octave":3.4028235e38,"low_shelf_db":-3.40282356e38}})",
      with (with (defaults, R"("low_shelf_db":0.0)", R"("low_shelf_db":-3.4028234663852886e38)"),
            R"("tilt_db_per_octave":0.0)", R"("tilt_db_per_octave":3.4028234663852886e38)") },
  };
  // Comparing compact text rather than values also checks the spelling, such as -2.0 for a fetched
  // -2.
  for (const auto& c : cases)
    EXPECT_EQ (compact (commands::mastering::merge_config (c.options, *json::parse (c.fetched))), c.sent) << c.fetched;

  // The reset values are not narrowed: the reduction ratio is sent as 0.6, unlike in a merge.
  EXPECT_EQ (compact (commands::mastering::reset_config()), RESET_PARAMS);
}

TEST (Mastering, SetEndToEnd)
{
  FakeApp app;
  app.on ("mastering.get_config", Reply::result ({ { "enabled", true }, { "target_lufs", -19 } }));
  app.on ("mastering.save_config", Reply::result ({ { "target_lufs", -16.0 }, { "saved", true } }));
  // The negative target is joined with an equals sign, because the separate form "--target-lufs",
  // "-16" is a usage error, as the option rules below show.
  auto run = run_cli ({ "mastering", "set", "--target-lufs=-16", "--de-esser", "false", "--limiter-threshold", "0.5" },
                      app.env());
  EXPECT_EQ (run.status, 0) << run.err;
  EXPECT_EQ (run.out, "OK Mastering config saved (target: -16 LUFS)\n");
  // The read must come before the save, since set changes single members and has to send the rest
  // along.
  EXPECT_EQ (app.methods(), (std::vector<std::string> { "mastering.get_config", "mastering.save_config" }));
  // Index 1 is the second request, the save.
  json::Value sent = app.params (1);
  // Taken as text to show that the target goes out as -16.0 and not as the integer -16.
  EXPECT_EQ (compact (sent["target_lufs"]), "-16.0");
  EXPECT_EQ (sent["de_esser"]["enabled"], false);
  EXPECT_EQ (compact (sent["limiter"]["threshold_db"]), "0.5");
  // The fetched answer had no de_esser, yet the request carries its bandwidth, so the fallbacks
  // really are sent.
  EXPECT_NE (app.requests()[1].find (R"(,"method":"mastering.save_config","params":{"de_esser":{"bandwidth_octaves":1.5,)"),
             std::string::npos);

  // The printed JSON is the answer to the save and not the configuration that was sent.
  run = run_cli ({ "mastering", "set", "--eq", "true", "--format", "json" }, app.env());
  EXPECT_EQ (run.out, "{\n  \"saved\": true,\n  \"target_lufs\": -16.0\n}\n");
  run = run_cli ({ "-f", "quiet", "mastering", "set", "--enabled=false" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "");

  // the message shows the saved target, or -19 when the answer has none
  struct Case { json::Value saved; std::string message; };
  // A target counts only as a number directly inside an object, so the string "-16", the array and
  // the bare true all show -19. Whole numbers lose their ".0" in the message.
  const Case cases[] = {
    { { { "target_lufs", -14.100000381469727 } }, "OK Mastering config saved (target: -14.100000381469727 LUFS)\n" },
    { { { "target_lufs", -23 } }, "OK Mastering config saved (target: -23 LUFS)\n" },
    { { { "target_lufs", "-16" } }, "OK Mastering config saved (target: -19 LUFS)\n" },
    { json::Value::array ({ -16 }), "OK Mastering config saved (target: -19 LUFS)\n" },
    { true, "OK Mastering config saved (target: -19 LUFS)\n" },
  };
  for (const auto& c : cases)
    {
      FakeApp other;
      other.on ("mastering.get_config", Reply::result (json::Value::object()));
      other.on ("mastering.save_config", Reply::result (c.saved));
      // The option asks for 1, a value that no expected message contains, which shows that the
      // target is read from the answer and not from the command line.
      EXPECT_EQ (run_cli ({ "mastering", "set", "--target-lufs", "1" }, other.env()).out, c.message);
    }
}

TEST (Mastering, SetOptionRulesAndFailures)
{
  std::vector<std::vector<std::string>> usage = {
    { "mastering" },
    { "mastering", "get", "--enabled", "true" },
    { "mastering", "reset", "--force" },
  };
  // Each list is appended to "mastering set". Booleans must be exactly true or false in lower
  // case, an option may be given only once, and a value that starts with a dash is not accepted as
  // a separate argument.
  for (const std::vector<std::string>& options : std::vector<std::vector<std::string>> {
         { "--target-lufs", "-16" },
         { "--enabled", "yes" },
         { "--enabled", "True" },
         { "--eq", "1" },
         { "--peak-ceiling", "loud" },
         { "--limiter", "true", "--limiter", "false" },
         { "--bandwidth", "1" },
         { "--de-esser-freq" },
       })
    usage.push_back (concat ({ "mastering", "set" }, options));
  expect_usage_errors (usage);

  // a failed read saves nothing
  FakeApp failing_read;
  failing_read.on ("mastering.get_config", Reply::error (-32005, "Mastering unavailable"));
  // The save is scripted to succeed, so a command that carried on after the failed read would show
  // up in the list of methods.
  failing_read.on ("mastering.save_config", Reply::result (json::Value::object()));
  auto run = run_cli ({ "mastering", "set", "--eq", "true" }, failing_read.env());
  // The application's error text is printed as it came, and its code -32005 leads to exit status
  // 7.
  EXPECT_EQ (run.status, 7);
  EXPECT_EQ (run.err, "Error: Mastering unavailable\n");
  EXPECT_EQ (failing_read.methods(), std::vector<std::string> { "mastering.get_config" });

  FakeApp failing_write;
  failing_write.on ("mastering.get_config", Reply::result (json::Value::object()));
  failing_write.on ("mastering.save_config", Reply::raw ("not json\n"));
  run = run_cli ({ "mastering", "set", "--eq", "true" }, failing_write.env());
  EXPECT_EQ (run.status, 1);
  EXPECT_EQ (run.out, "");
  // Only the start of the line is compared, which leaves the parser's own wording free to change.
  EXPECT_TRUE (run.err.starts_with ("Error: Invalid response: ")) << run.err;

  TempDir home;
  run = run_cli ({ "mastering", "get" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);
}

TEST (Mastering, Reset)
{
  FakeApp app;
  app.on ("mastering.save_config", Reply::result ({ { "ok", true } }));
  auto run = run_cli ({ "mastering", "reset" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "OK Mastering config reset to defaults\n");
  // The single request is the save, with no read before it, because a reset replaces the whole
  // configuration and needs nothing from the old one.
  EXPECT_EQ (app.requests(), std::vector<std::string> {
    R"({"jsonrpc":"2.0","id":1,"method":"mastering.save_config","params":)" + RESET_PARAMS + "}" });

  run = run_cli ({ "mastering", "reset", "-f", "json" }, app.env());
  EXPECT_EQ (run.out, "{\n  \"ok\": true\n}\n");
  // The format is also accepted between the command and its subcommand.
  run = run_cli ({ "mastering", "-f", "quiet", "reset" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "");
  // One save for each of the three runs above and no read in between, whatever the output format.
  EXPECT_EQ (app.methods(), std::vector<std::string> (3, "mastering.save_config"));
}
