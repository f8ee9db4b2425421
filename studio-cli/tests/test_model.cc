// tolvane-cli model: the engine names, and the four subcommands end to end
// against the fake application (requests, views, local refusals, failures).
#include <gtest/gtest.h>

#include "cli_fixture.hh"
#include "commands/model.hh"

using namespace fake;
using namespace commands::model;

namespace {

// Expected for both "fast" and "POCKET" in the download refusals. The adjacent literals join into
// one line, and the message is held without the "Error: " prefix and the newline, which the test
// adds for the human format.
const std::string BUNDLED = "Fast engine is bundled with the app - no download needed. "
                            "Use 'model switch --engine fast' to activate it.";

// The reset follows the text directly, so any padding in an expected table has to stand after the
// call, outside the coloured part.
std::string
green (const std::string& text)
{
  return ESC + "[32m" + text + ESC + "[0m";
}

std::string
red (const std::string& text)
{
  return ESC + "[31m" + text + ESC + "[0m";
}

// Expected for states that are no failure: the "No" of the bundled engine and an active fallback.
std::string
yellow (const std::string& text)
{
  return ESC + "[33m" + text + ESC + "[0m";
}

// "ok:value" or "error:message" of a normalising function.
std::string
outcome (const Expected<std::string_view, ErrorText>& result)
{
  // The view is copied into a std::string because a literal and a string_view cannot be joined
  // with +. Both branches give plain text, so one table can hold successes and refusals alike.
  return result ? "ok:" + std::string (*result) : "error:" + result.error().message;
}

}  // namespace

// Case is ignored but spaces are not trimmed: "FAST" gives pocket while "fast " is refused.
// Several names lead to one engine, as "Expressive" and "STANDARD" both give 0.6b. The names
// "turbo" and "chatterbox_turbo" are refused as input, although friendly_engine_name knows them
// when the application reports them. A refusal quotes the input as typed, not in lower case.
TEST (EngineNames, NormalizeEngine)
{
  const std::pair<std::string, std::string> cases[] = {
    { "FAST", "ok:pocket" },
    { "Pocket", "ok:pocket" },
    { "Expressive", "ok:0.6b" },
    { "STANDARD", "ok:0.6b" },
    { "0.6B", "ok:0.6b" },
    { "Premium", "ok:1.7b" },
    { "multilingual", "ok:1.7b" },
    { "turbo", "error:Invalid engine: 'turbo'. Use 'fast', 'expressive', or 'multilingual'" },
    { "chatterbox_turbo", "error:Invalid engine: 'chatterbox_turbo'. Use 'fast', 'expressive', or 'multilingual'" },
    { "fast ", "error:Invalid engine: 'fast '. Use 'fast', 'expressive', or 'multilingual'" },
    { "", "error:Invalid engine: ''. Use 'fast', 'expressive', or 'multilingual'" },
    // the full lower-case mapping: capital I with dot above becomes i and a combining dot
    { "PREM\u0130UM", "error:Invalid engine: 'PREM\u0130UM'. Use 'fast', 'expressive', or 'multilingual'" },
  };
  // The input is streamed into the failure text because the rows share one line of code; without
  // it a failure would not tell which row it was. EXPECT lets the remaining rows run.
  for (const auto& [input, expected] : cases)
    EXPECT_EQ (outcome (normalize_engine_name (input)), expected) << input;
}

TEST (EngineNames, NormalizeProviderAndQuant)
{
  // Accepted names come back in lower case, so "CoreML" gives coreml, and a refused one is quoted
  // unchanged, down to the leading space of " cpu".
  const std::pair<std::string, std::string> providers[] = {
    { "CoreML", "ok:coreml" }, { "CUDA", "ok:cuda" }, { "auto", "ok:auto" }, { "DirectML", "ok:directml" }, { "Cpu", "ok:cpu" },
    { "metal", "error:Invalid provider: 'metal'. Use auto|coreml|directml|cpu|cuda" },
    { " cpu", "error:Invalid provider: ' cpu'. Use auto|coreml|directml|cpu|cuda" },
  };
  for (const auto& [input, expected] : providers)
    EXPECT_EQ (outcome (normalize_provider_name (input)), expected) << input;

  // There are three outcomes: a known profile in lower case, a retired one and an unknown one.
  // Retired names are matched without regard to case too, so "Q4F16" and "Quantized" get the "no
  // longer supported" text and not the "Invalid" one. The first text ends with a full stop and the
  // second does not, and both are compared exactly.
  const std::pair<std::string, std::string> profiles[] = {
    { "FP16", "ok:fp16" }, { "fp32", "ok:fp32" }, { "Auto", "ok:auto" },
    { "Q4F16", "error:Quant profile 'Q4F16' is no longer supported. Use auto|fp16|fp32." },
    { "q4", "error:Quant profile 'q4' is no longer supported. Use auto|fp16|fp32." },
    { "Quantized", "error:Quant profile 'Quantized' is no longer supported. Use auto|fp16|fp32." },
    { "int8", "error:Invalid quant profile: 'int8'. Use auto|fp16|fp32" },
  };
  for (const auto& [input, expected] : profiles)
    EXPECT_EQ (outcome (normalize_quant_profile (input)), expected) << input;
}

TEST (EngineNames, Friendly)
{
  // This direction takes engine names as the application reports them and compares them exactly:
  // "pocket" gives Fast, but "Pocket" and even "fast" give Unknown. A name typed by the user
  // therefore has to go through normalize_engine_name first, as in "fast" to pocket to Fast.
  const std::pair<std::string, std::string> cases[] = {
    { "pocket", "Fast" }, { "0.6b", "Expressive" }, { "standard", "Expressive" }, { "expressive", "Expressive" },
    { "turbo", "Expressive" }, { "chatterbox_turbo", "Expressive" }, { "1.7b", "Multilingual" },
    { "premium", "Multilingual" }, { "multilingual", "Multilingual" }, { "chatterbox_multilingual", "Multilingual" },
    { "fast", "Unknown" }, { "Pocket", "Unknown" }, { "none", "Unknown" }, { "unknown", "Unknown" }, { "", "Unknown" },
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ (friendly_engine_name (input), expected) << input;
}

TEST (ModelList, HumanTable)
{
  FakeApp app;
  app.on ("model.list", Reply::result ({ { "pocket_ready", true }, { "standard_downloaded", false },
                                         { "premium_downloaded", true }, { "active_engine", "pocket" } }));
  // With coloured (app) as the environment the output carries escape sequences; the tests that
  // pass app.env() expect plain text.
  auto run = run_cli ({ "model", "list" }, coloured (app));
  EXPECT_EQ (run.status, 0);
  // A command without arguments still sends an empty object as its parameters.
  EXPECT_EQ (params_text (app, 0), "{}");
  // Escape sequences must not count towards the column widths. The Ready column is five wide, so
  // "Yes" is followed by two spaces of padding and one before the border, just as it would be
  // without colour. The dot counts as one column of six. The Multilingual row is ready here
  // through premium_downloaded, since the result has no multilingual_downloaded.
  EXPECT_EQ (run.out, ESC + "[1;94mTTS Engines" + ESC + "[0m\n" + rule_line (70) + "\n"
                      "+--------------+--------------+---------+-------+--------+\n"
                      "| Engine       | Language     | Size    | Ready | Active |\n"
                      "+--------------+--------------+---------+-------+--------+\n"
                      "| Fast         | English      | Bundled | " + green ("Yes") + "   | " + green ("\u25CF") + "      |\n"
                      "+--------------+--------------+---------+-------+--------+\n"
                      "| Expressive   | English      | ~3.3 GB | " + red ("No") + "    |        |\n"
                      "+--------------+--------------+---------+-------+--------+\n"
                      "| Multilingual | Multilingual | ~1.6 GB | " + green ("Yes") + "   |        |\n"
                      "+--------------+--------------+---------+-------+--------+\n"
                      "\n" + ESC + "[2mUsage:" + ESC + "[0m\n"
                      "  " + ESC + "[2mtolvane-cli" + ESC + "[0m model switch --engine fast      # English only, fastest\n"
                      "  " + ESC + "[2mtolvane-cli" + ESC + "[0m model switch --engine expressive  # Expressive English quality\n"
                      "  " + ESC + "[2mtolvane-cli" + ESC + "[0m model switch --engine multilingual  # 23-language model\n"
                      "  " + ESC + "[2mtolvane-cli" + ESC + "[0m model switch --engine expressive --quant fp16  # Half precision\n");
}

TEST (ModelList, ReadyAndActiveCells)
{
  // the Ready and Active cells of the Fast, Expressive and Multilingual rows
  struct Case { json::Value result; std::string cells[6]; };
  // A boolean multilingual_downloaded decides the last row even when it is false and
  // premium_downloaded is true. When it is missing or of another type, such as "yes",
  // premium_downloaded decides. Readiness needs a real true, so the string "true" gives No. The
  // active engine is compared exactly, and "expressive" marks no row although "standard" and
  // "chatterbox_turbo" mark the second. A result that is an array counts as one without members.
  const Case cases[] = {
    { json::Value::object(), { "No", "", "No", "", "No", "" } },
    { { { "multilingual_downloaded", false }, { "premium_downloaded", true } }, { "No", "", "No", "", "No", "" } },
    { { { "multilingual_downloaded", "yes" }, { "premium_downloaded", true } }, { "No", "", "No", "", "Yes", "" } },
    { { { "pocket_ready", true }, { "standard_downloaded", true }, { "multilingual_downloaded", true },
        { "active_engine", "expressive" } },
      { "Yes", "", "Yes", "", "Yes", "" } },
    { { { "pocket_ready", "true" }, { "active_engine", "standard" } }, { "No", "", "No", "\u25CF", "No", "" } },
    { { { "active_engine", "chatterbox_turbo" } }, { "No", "", "No", "\u25CF", "No", "" } },
    { { { "active_engine", "multilingual" } }, { "No", "", "No", "", "No", "\u25CF" } },
    { { { "active_engine", "chatterbox_multilingual" } }, { "No", "", "No", "", "No", "\u25CF" } },
    { { { "active_engine", "Pocket" } }, { "No", "", "No", "", "No", "" } },
    { json::Value::array ({ { { "pocket_ready", true } } }), { "No", "", "No", "", "No", "" } },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("model.list", Reply::result (c.result));
      auto run = run_cli ({ "model", "list" }, app.env());
      EXPECT_EQ (run.status, 0);
      // The prefixes hold the fixed columns of each row, in the order of the pairs in cells, so a
      // match also proves that the cells stand in the right row.
      const char *names[] = { "| Fast         | English      | Bundled | ", "| Expressive   | English      | ~3.3 GB | ",
                              "| Multilingual | Multilingual | ~1.6 GB | " };
      for (int row = 0; row < 3; row++)
        {
          // Row r has its Ready cell at 2r and its Active cell at 2r + 1, so the Multilingual row,
          // r = 2, reads cells 4 and 5.
          std::string ready = c.cells[2 * row], active = c.cells[2 * row + 1];
          // Ready is padded by its length to six characters, the last being the space before the
          // border: "Yes" gets three spaces and "No" four. The dot cannot be padded by size(),
          // which counts its three UTF-8 bytes, so it gets five fixed spaces and fills the same
          // six columns as an empty cell.
          std::string line = names[row] + ready + std::string (6 - ready.size(), ' ') + "| "
                             + (active.empty() ? std::string (6, ' ') : active + "     ") + " |\n";
          EXPECT_NE (run.out.find (line), std::string::npos) << line << run.out;
        }
    }

  // "No" is yellow for the bundled engine, red for the downloadable ones
  FakeApp app;
  // With an empty result every engine is not ready, so both colours of "No" show up in one run.
  app.on ("model.list", Reply::result (json::Value::object()));
  auto run = run_cli ({ "model", "list" }, coloured (app));
  EXPECT_NE (run.out.find ("| Bundled | " + yellow ("No") + "    |"), std::string::npos);
  EXPECT_NE (run.out.find ("| ~3.3 GB | " + red ("No") + "    |"), std::string::npos);
}

TEST (ModelList, JsonAndQuiet)
{
  struct Case { json::Value active; std::string quiet; };
  // Quiet output is the friendly name in lower case, not the name in the result: chatterbox_turbo
  // gives expressive. A missing engine, one in another case and one that is a number all give
  // unknown.
  const Case cases[] = {
    { nullptr, "unknown\n" }, { "chatterbox_turbo", "expressive\n" }, { "pocket", "fast\n" }, { "1.7b", "multilingual\n" },
    { "Pocket", "unknown\n" }, { 3, "unknown\n" },
  };
  for (const auto& c : cases)
    {
      json::Value result = { { "pocket_ready", true } };
      // A null in the table stands for a missing member, so it is left out of the result instead
      // of being sent as null.
      if (!c.active.is_null())
        result["active_engine"] = c.active;
      FakeApp app;
      app.on ("model.list", Reply::result (result));
      auto run = run_cli ({ "model", "list", "-f", "quiet" }, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, c.quiet);
    }

  FakeApp app;
  // The reply is given as raw text so that the number reaches the program spelled 1e2. It must
  // come out as 100.0, still a floating-point number, and the members come out sorted by key, not
  // in the order received. The raw line has to bring its own id and newline.
  app.on ("model.list", Reply::raw (R"({"jsonrpc":"2.0","id":1,"result":{"standard_downloaded":false,"active_engine":"pocket","extra":1e2}})" "\n"));
  auto run = run_cli ({ "model", "list", "--format", "json" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "{\n  \"active_engine\": \"pocket\",\n  \"extra\": 100.0,\n  \"standard_downloaded\": false\n}\n");
}

TEST (ModelStatus, HumanViews)
{
  // The availability part for a result without any readiness members, shared by the cases below
  // that are about the upper part.
  const std::string availability_none = "\nEngine Availability\n  Fast:     Not initialized\n  Expressive: Not downloaded\n"
                                        "  Multilingual: Not downloaded\n";
  struct Case { json::Value result; std::string body; };
  // Ready needs initialized to be a real true and an active engine other than "none"; otherwise
  // the status line stands alone and even a given variant is left out. The fallback line has three
  // forms: true gives active, false gives off, and another type such as "no" drops the line. In
  // the first case multilingual_downloaded is a string, so premium_downloaded decides and the
  // engine shows as Downloaded. A result that is no object counts as empty.
  const Case cases[] = {
    { { { "initialized", true }, { "active_engine", "chatterbox_turbo" }, { "variant", "0.6b" }, { "backend", "onnx" },
        { "engine_family", "chatterbox" }, { "execution_provider", "cpu" }, { "quant_profile", "fp32" },
        { "fallback_active", true }, { "pocket_ready", true }, { "standard_downloaded", true },
        { "multilingual_downloaded", "no" }, { "premium_downloaded", true } },
      "  Status:  Ready\n  Engine:  Expressive\n  Variant: 0.6b\n  Backend: onnx\n  Family:  chatterbox\n  Provider: cpu\n"
      "  Quant:   fp32\n  Fallback: active\n"
      "\nEngine Availability\n  Fast:     Ready\n  Expressive: Downloaded\n  Multilingual: Downloaded\n" },
    // pocket: no variant and backend; members of other types are left out
    { { { "initialized", true }, { "active_engine", "pocket" }, { "variant", "v" }, { "backend", "b" },
        { "engine_family", 3 }, { "execution_provider", "coreml" }, { "fallback_active", "no" } },
      "  Status:  Ready\n  Engine:  Fast\n  Provider: coreml\n" + availability_none },
    { { { "initialized", true }, { "active_engine", "1.7b" }, { "fallback_active", false } },
      "  Status:  Ready\n  Engine:  Multilingual\n  Fallback: off\n" + availability_none },
    { { { "initialized", true }, { "active_engine", "none" }, { "variant", "v" } }, "  Status:  Not initialized\n" + availability_none },
    { { { "initialized", true } }, "  Status:  Not initialized\n" + availability_none },
    { { { "initialized", "true" }, { "active_engine", "pocket" } }, "  Status:  Not initialized\n" + availability_none },
    { json::Value ("ready"), "  Status:  Not initialized\n" + availability_none },
  };
  for (const auto& c : cases)
    {
      // A new application for each case keeps the request count at zero, so that index 0 below is
      // the request of this very run.
      FakeApp app;
      app.on ("model.status", Reply::result (c.result));
      auto run = run_cli ({ "model", "status" }, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, "Engine Status\n" + rule_line (40) + "\n" + c.body);
      EXPECT_EQ (params_text (app, 0), "{}");
    }

  FakeApp app;
  app.on ("model.status", Reply::result ({ { "initialized", true }, { "active_engine", "pocket" }, { "fallback_active", true },
                                           { "pocket_ready", true } }));
  auto run = run_cli ({ "model", "status" }, coloured (app));
  // The whole output is compared, so the colours are checked along with the places that have none:
  // the engine name stays plain, while the availability heading has a weaker style than the title.
  EXPECT_EQ (run.out, ESC + "[1;94mEngine Status" + ESC + "[0m\n" + rule_line (40) + "\n"
                      "  Status:  " + ESC + "[1;32mReady" + ESC + "[0m\n  Engine:  Fast\n  Fallback: " + yellow ("active") + "\n"
                      "\n" + ESC + "[94mEngine Availability" + ESC + "[0m\n  Fast:     " + green ("Ready") + "\n"
                      "  Expressive: " + red ("Not downloaded") + "\n  Multilingual: " + red ("Not downloaded") + "\n");
}

TEST (ModelStatus, JsonAndQuiet)
{
  struct Case { json::Value result; std::string quiet; };
  // Quiet output depends on initialized alone. With the active engine "none" it says ready, while
  // the human view of the same result says "Not initialized". As there, the string "true" does not
  // count as true.
  const Case cases[] = {
    { { { "initialized", true } }, "ready\n" },
    { { { "initialized", true }, { "active_engine", "none" } }, "ready\n" },
    { { { "initialized", "true" } }, "not_ready\n" },
    { json::Value::object(), "not_ready\n" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("model.status", Reply::result (c.result));
      EXPECT_EQ (run_cli ({ "model", "status", "-f", "quiet" }, app.env()).out, c.quiet);
      // Both sides are compared as parsed values, so layout and member order play no part here;
      // the exact text of JSON output is checked for the list command.
      EXPECT_EQ (json::parse (run_cli ({ "model", "status", "-f", "json" }, app.env()).out).value(), c.result);
    }
}

TEST (ModelDownload, RefusedLocally)
{
  struct Case { std::string model; std::string message; };
  // The name is normalised before the bundled engine is refused, which is why "POCKET" gets the
  // same message as "fast". An empty name is refused as an invalid engine, not as a missing
  // option.
  const Case cases[] = {
    { "fast", BUNDLED },
    { "POCKET", BUNDLED },
    { "turbo", "Invalid engine: 'turbo'. Use 'fast', 'expressive', or 'multilingual'" },
    { "", "Invalid engine: ''. Use 'fast', 'expressive', or 'multilingual'" },
  };
  for (const auto& c : cases)
    for (const char *format : { "human", "json", "quiet" })
      {
        FakeApp app;
        auto run = run_cli ({ "model", "download", "-m", c.model, "--format", format }, app.env());
        EXPECT_EQ (run.status, 3);
        // Empty output shows that the check comes before the announcement, which would otherwise
        // stand here in the human format.
        EXPECT_EQ (run.out, "");
        // The refusal must come before connecting, not merely before sending, so that it works the
        // same whether or not the application is running.
        EXPECT_EQ (app.connection_count(), 0u);
        // The conversion makes this a comparison of text; two const char pointers would be
        // compared by address. For the other formats the error text is left unchecked.
        if (std::string (format) == "human")
          {
            EXPECT_EQ (run.err, "Error: " + c.message + "\n");
          }
      }
}

TEST (ModelDownload, RequestAndForms)
{
  const std::string announce = "\u2192 Downloading Expressive model...\n"
                               "  This may take several minutes depending on your connection.\n";
  struct Case { std::vector<std::string> args; json::Value result; std::string out; std::string params; };
  // The request carries the normalised name, so "Standard" is sent as 0.6b. The text "already
  // downloaded" needs a real true; the string "true" gives "download started". Quiet prints ok
  // whatever the result holds, and neither quiet nor JSON output has the announcement, which would
  // spoil it for scripts.
  const Case cases[] = {
    { { "-m", "Standard" }, json::Value::object(),
      announce + "OK Expressive model download started. Check Tolvane app for progress.\n", R"({"model_size":"0.6b"})" },
    { { "--model", "expressive" }, { { "already_downloaded", true } },
      announce + "OK Expressive model is already downloaded\n", R"({"model_size":"0.6b"})" },
    { { "-m", "Premium" }, { { "already_downloaded", "true" } },
      "\u2192 Downloading Multilingual model...\n  This may take several minutes depending on your connection.\n"
      "OK Multilingual model download started. Check Tolvane app for progress.\n",
      R"({"model_size":"1.7b"})" },
    { { "-m", "1.7b", "-f", "quiet" }, { { "already_downloaded", true } }, "ok\n", R"({"model_size":"1.7b"})" },
    { { "-m", "0.6b", "-f", "quiet" }, json::Value ("anything"), "ok\n", R"({"model_size":"0.6b"})" },
    { { "-m", "0.6b", "-f", "json" }, { { "already_downloaded", false } }, "{\n  \"already_downloaded\": false\n}\n",
      R"({"model_size":"0.6b"})" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("model.download", Reply::result (c.result));
      std::vector<std::string> args = concat ({ "model", "download" }, c.args);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, c.out);
      EXPECT_EQ (params_text (app, 0), c.params);
    }

  // the announcement comes before the request, so it stands when the request fails
  TempDir home;
  // HOME is a fresh directory in which no application runs, so the command cannot connect and ends
  // with status 2.
  auto run = run_cli ({ "model", "download", "-m", "standard" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out, announce);
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);
}

TEST (ModelSwitch, RefusedLocally)
{
  struct Case { std::vector<std::string> args; std::string message; };
  // The checks run in the order engine, provider, quant profile, and the first failure is the one
  // reported. "warp" with "metal" names the engine, and "metal" with "int8" names the provider,
  // whatever the order of the checks on valid values.
  const Case cases[] = {
    { { "-e", "fast", "--quant", "q4" }, "Quant profile 'q4' is no longer supported. Use auto|fp16|fp32." },
    { { "-e", "warp", "--provider", "metal" }, "Invalid engine: 'warp'. Use 'fast', 'expressive', or 'multilingual'" },
    { { "-e", "fast", "--provider", "metal", "--quant", "int8" }, "Invalid provider: 'metal'. Use auto|coreml|directml|cpu|cuda" },
    { { "-e", "fast", "--quant", "int8" }, "Invalid quant profile: 'int8'. Use auto|fp16|fp32" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      std::vector<std::string> args = concat ({ "model", "switch" }, c.args);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 3);
      // No "Switching to" line may appear before all three values have been accepted.
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (run.err, "Error: " + c.message + "\n");
      EXPECT_EQ (app.connection_count(), 0u);
    }
}

TEST (ModelSwitch, RequestAndForms)
{
  struct Case { std::vector<std::string> args; json::Value result; std::string params, out; };
  // The first line names the engine asked for and the OK line the one the application reports:
  // fast is sent as pocket, but a reported chatterbox_turbo gives "Switched to Expressive engine".
  // Without a reported engine the human view falls back to the one sent, while quiet prints
  // unknown. A quant_profile of 16 is no string, so its line is dropped. Options not given are
  // sent as auto.
  const Case cases[] = {
    { { "-e", "multilingual" }, { { "active_engine", "1.7b" }, { "execution_provider", "cpu" }, { "quant_profile", "fp16" } },
      R"({"engine":"1.7b","provider":"auto","quant":"auto"})",
      "\u2192 Switching to Multilingual engine...\n  Provider: auto, Quant: auto\n"
      "OK Switched to Multilingual engine\n  Provider: cpu\n  Quant: fp16\n" },
    // without an active engine in the result, the one sent is named; missing members leave their lines out
    { { "--engine", "Expressive", "--provider", "CUDA", "--quant", "FP16" }, json::Value::object(),
      R"({"engine":"0.6b","provider":"cuda","quant":"fp16"})",
      "\u2192 Switching to Expressive engine...\n  Provider: cuda, Quant: fp16\nOK Switched to Expressive engine\n" },
    { { "-e", "fast" }, { { "active_engine", "chatterbox_turbo" }, { "quant_profile", 16 } },
      R"({"engine":"pocket","provider":"auto","quant":"auto"})",
      "\u2192 Switching to Fast engine...\n  Provider: auto, Quant: auto\nOK Switched to Expressive engine\n" },
    { { "-e", "fast", "-f", "quiet" }, { { "active_engine", "pocket" } }, R"({"engine":"pocket","provider":"auto","quant":"auto"})",
      "fast\n" },
    { { "-e", "expressive", "-f", "quiet" }, json::Value::object(), R"({"engine":"0.6b","provider":"auto","quant":"auto"})",
      "unknown\n" },
    { { "-e", "premium", "-f", "json" }, { { "active_engine", "1.7b" } }, R"({"engine":"1.7b","provider":"auto","quant":"auto"})",
      "{\n  \"active_engine\": \"1.7b\"\n}\n" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("model.switch", Reply::result (c.result));
      std::vector<std::string> args = concat ({ "model", "switch" }, c.args);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, c.out);
      EXPECT_EQ (params_text (app, 0), c.params);
    }

  TempDir home;
  auto run = run_cli ({ "model", "switch", "-e", "fast" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  // As with a download, the announcement is printed before connecting and so remains on standard
  // output when that fails.
  EXPECT_EQ (run.out, "\u2192 Switching to Fast engine...\n  Provider: auto, Quant: auto\n");
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);

  FakeApp app;
  // An error from the application differs from a local refusal, status 3, and from an application
  // that is not running, status 2: this code gives status 7.
  app.on ("model.switch", Reply::error (-32005, "Model not downloaded"));
  run = run_cli ({ "model", "switch", "-e", "premium", "-f", "quiet" }, app.env());
  EXPECT_EQ (run.status, 7);
  // Joining the two streams checks at once that both are empty; in quiet format the status is the
  // only sign of this failure.
  EXPECT_EQ (run.out + run.err, "");
}

TEST (Model, UsageErrorsSendNothing)
{
  // Covered are a missing subcommand, missing required options, a repeated option and unknown
  // ones. The provider has no short form, so -p is refused although --provider is accepted.
  const std::vector<std::vector<std::string>> cases = {
    { "model" }, { "model", "download" }, { "model", "switch" }, { "model", "switch", "-e", "fast", "-e", "premium" },
    { "model", "switch", "-e", "fast", "-p", "cpu" }, { "model", "list", "--all" },
  };
  expect_usage_errors (cases);
}
