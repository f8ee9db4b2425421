// tolvane-cli status, end to end against the fake application.
#include <gtest/gtest.h>

#include "cli_fixture.hh"
#include "commands/status.hh"

using namespace fake;

TEST (Status, HumanView)
{
  FakeApp app;
  // The engine is sent as pocket_tts but shown as fast. The status and engine values are coloured
  // green, the version is left plain.
  app.on ("status", Reply::result ({ { "status", "running" }, { "version", "1.5.0" }, { "tts_engine", "pocket_tts" } }));
  auto run = run_cli ({ "status" }, coloured (app));
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.err, "");
  EXPECT_EQ (run.out, ESC + "[1;94mTolvane Status" + ESC + "[0m\n" + rule_line (40) + "\n"
                        "  " + ESC + "[90mStatus:" + ESC + "[0m " + ESC + "[32mrunning" + ESC + "[0m\n"
                        "  " + ESC + "[90mVersion:" + ESC + "[0m 1.5.0\n"
                        "  " + ESC + "[90mTTS Engine:" + ESC + "[0m " + ESC + "[32mfast" + ESC + "[0m\n");
  // Written out in full instead of through request(), which pins the whole envelope, its member
  // order and the id of 1. It is checked before the second run, while only one request has been
  // made.
  EXPECT_EQ (app.requests(), std::vector<std::string> { R"({"jsonrpc":"2.0","id":1,"method":"status","params":{}})" });

  // piped without forcing: the same text, no escape sequences
  run = run_cli ({ "status" }, app.env());
  EXPECT_EQ (run.out, "Tolvane Status\n" + rule_line (40) + "\n  Status: running\n  Version: 1.5.0\n  TTS Engine: fast\n");
}

TEST (Status, DefaultsForMissingOrMistypedMembers)
{
  struct Case { json::Value result; std::string status, version, engine; bool engine_yellow; };
  // Each member falls back on its own: status to unknown, version to ?, the engine to
  // not_initialized. A number such as version 15 counts as missing, and a reply that is not an
  // object gives all three defaults. Yellow marks not_initialized, whether it was sent or filled
  // in.
  const Case cases[] = {
    { { { "status", "running" }, { "version", "1.5.0" } }, "running", "1.5.0", "not_initialized", true },
    { { { "status", "ok" }, { "version", 15 }, { "tts_engine", "Pocket" } }, "ok", "?", "Pocket", false },
    { { { "tts_engine", "not_initialized" } }, "unknown", "?", "not_initialized", true },
    { { { "status", nullptr }, { "tts_engine", 3 } }, "unknown", "?", "not_initialized", true },
    { json::Value::array ({ "running" }), "unknown", "?", "not_initialized", true },
    { json::Value ("running"), "unknown", "?", "not_initialized", true },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("status", Reply::result (c.result));
      auto run = run_cli ({ "status" }, coloured (app));
      EXPECT_EQ (run.status, 0);
      std::string engine = ESC + (c.engine_yellow ? "[33m" : "[32m") + c.engine + ESC + "[0m";
      // The status is expected in green even when it is unknown. The colon keeps the search from
      // matching the heading, which also contains the word Status.
      EXPECT_NE (run.out.find ("Status:" + ESC + "[0m " + ESC + "[32m" + c.status + ESC + "[0m\n"), std::string::npos)
        << run.out;
      EXPECT_NE (run.out.find ("Version:" + ESC + "[0m " + c.version + "\n"), std::string::npos) << run.out;
      EXPECT_NE (run.out.find ("TTS Engine:" + ESC + "[0m " + engine + "\n"), std::string::npos) << run.out;
    }
}

TEST (Status, EngineNames)
{
  struct Case { const char *engine; const char *shown; };
  // Names match exactly and by case, so Pocket passes through unchanged, as does the unlisted
  // kokoro. The multilingual engine shares the chatterbox prefix yet has its own name, so a bare
  // prefix test would mislabel it.
  const Case cases[] = {
    { "pocket", "fast" }, { "pocket_tts", "fast" },
    { "chatterbox", "standard" }, { "chatterbox-tts", "standard" }, { "chatterbox_turbo", "standard" },
    { "chatterbox_multilingual", "multilingual" },
    { "Pocket", "Pocket" }, { "kokoro", "kokoro" }, { "", "" },
  };
  for (const auto& c : cases)
    EXPECT_EQ (commands::status::engine_display_name (c.engine), c.shown);
}

TEST (Status, JsonAndQuiet)
{
  FakeApp app;
  // The reply is raw text so that the number can arrive spelled 1e2. The id has to be written by
  // hand and match the 1 that the client sends.
  app.on ("status", Reply::raw (R"({"id":1,"jsonrpc":"2.0","result":{"version":"1.5.0","status":"running","uptime":1e2,"x":[]}})" "\n"));
  auto run = run_cli ({ "status", "-f", "json" }, coloured (app));
  EXPECT_EQ (run.status, 0);
  // The result is parsed and printed anew: keys are sorted, 1e2 becomes 100.0, and no colour
  // appears although the environment asks for it.
  EXPECT_EQ (run.out, "{\n  \"status\": \"running\",\n  \"uptime\": 100.0,\n  \"version\": \"1.5.0\",\n  \"x\": []\n}\n");

  // Here the format option stands before the subcommand, which must work as well as after it.
  run = run_cli ({ "-f", "quiet", "status" }, coloured (app));
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "");
}
