// tolvane-cli voice, end to end against the fake application: the merged
// listing (which requests, filters, sorting, rows), search, details, and the
// cloning subcommands with their local checks.
#include <gtest/gtest.h>

#include "cli_fixture.hh"

using namespace fake;

namespace {

// Builds one voice object for a fake reply. Gender and source are json::Value rather than strings
// so that a test can leave the member out by passing nullptr, or send one of the wrong type, such
// as the number 5. The description is present even when empty.
json::Value
voice (std::string id, std::string name, json::Value gender, json::Value source, std::string description = "")
{
  json::Value v = { { "id", id }, { "name", name }, { "description", description } };
  // Null here means "no such member" and is never sent as a JSON null, so the rows built this way
  // exercise the missing-member path.
  if (!gender.is_null())
    v["gender"] = gender;
  if (!source.is_null())
    v["source"] = source;
  return v;
}

// Reduces printed JSON rows to their ids in printed order, so comparing the result checks the
// sorting as well as the selection. Output that does not parse, or is not an array, gives an empty
// list.
std::vector<std::string>
ids_of (const std::string& json_out)
{
  std::vector<std::string> ids;
  auto rows = json::parse (json_out);
  if (rows && rows->is_array())
    for (const auto& row : *rows)
      ids.push_back (json::member_string (row, "id", "?"));
  return ids;
}

}  // namespace

// Both listings answer with an empty array, so every case ends in status 0 and a count of 0, and
// only the requests differ. The source is matched by exact case: "Library" and unknown words such
// as "cloned" behave like "all". A category restricts the listing to the library, even when it is
// empty, so builtin plus a category leaves nothing to ask and still succeeds.
TEST (VoiceList, WhichRequestsAreSent)
{
  // library_params is the compact text of the library request's parameters, with the members in
  // name order. It stays empty where no library request is expected, because it is then never
  // compared. The gender does not appear in it, while the engine does.
  struct Case { std::vector<std::string> options; std::vector<std::string> methods; std::string library_params; };
  const Case cases[] = {
    { {}, { "voice.library.list", "voice.list" }, "{}" },
    { { "--source", "all" }, { "voice.library.list", "voice.list" }, "{}" },
    { { "--source", "library" }, { "voice.library.list" }, "{}" },
    { { "--source", "builtin" }, { "voice.list" }, "" },
    { { "--source", "Library" }, { "voice.library.list", "voice.list" }, "{}" },
    { { "--source", "BUILTIN" }, { "voice.library.list", "voice.list" }, "{}" },
    { { "--source", "cloned" }, { "voice.library.list", "voice.list" }, "{}" },
    { { "--category", "fenmoor_cast" }, { "voice.library.list" }, R"({"category":"fenmoor_cast"})" },
    { { "--source", "builtin", "--category", "fenmoor_cast" }, {}, "" },
    { { "--engine", "fast", "--gender", "male" }, { "voice.library.list", "voice.list" }, R"({"engine":"fast"})" },
    { { "--engine", "", "--category", "" }, { "voice.library.list" }, R"({"category":"","engine":""})" },
  };
  for (const auto& c : cases)
    {
      // A new fake for each case keeps the record of requests to this one run; a shared one would
      // carry over the methods of earlier cases.
      FakeApp app;
      app.on ("voice.library.list", Reply::result (json::Value::array()));
      app.on ("voice.list", Reply::result (json::Value::array()));
      std::vector<std::string> args = concat ({ "voice", "list", "-f", "quiet" }, c.options);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, "0\n");
      EXPECT_EQ (app.methods(), c.methods);
      // Options go to the library only, so voice.list is expected with "{}" even when an engine
      // was given.
      for (size_t i = 0; i < c.methods.size(); i++)
        EXPECT_EQ (params_text (app, i), c.methods[i] == "voice.list" ? "{}" : c.library_params);
    }
}

// Follows rows from both replies through merging, filling in and sorting. Library rows go in ahead
// of the built-in ones, and the sort is stable, which is why "lib/same" comes before "same"
// although their names are equal.
TEST (VoiceList, MergesSortsAndConvertsRows)
{
  FakeApp app;
  // Each row covers one edge: a lower-case name, a name shared with the other listing, a missing
  // source, an entry that is no object, and a long accented description. The entry that is no
  // object is not dropped; it becomes a row of empty cells with source "builtin". A missing source
  // also reads "builtin", even for a voice the library returned.
  app.on ("voice.library.list",
          Reply::result (json::Value::array ({
            voice ("lib/zed", "zed", "male", "library", "Lower-case names sort after upper-case ones"),
            voice ("lib/same", "Same", "female", "library", "library first among equals"),
            voice ("lib/nosource", "Mira", "female", nullptr),
            json::Value ("not an object"),
            voice ("lib/cut", "Cut", "male", "library",
                   "\u00C9t\u00E9 caf\u00E9 \u00E9t\u00E9 caf\u00E9 \u00E9t\u00E9 caf\u00E9 \u00E9t\u00E9 caf\u00E9 \u00E9t\u00E9 caf\u00E9 tail"),
          })));
  // The "dup" row calls itself a library voice and must vanish, since voice.list contributes only
  // what the library does not own. The numeric source of "alba" counts as missing and turns into
  // "builtin".
  app.on ("voice.list", Reply::result (json::Value::array ({
                                                             voice ("same", "Same", "female", "builtin", "built-in second"),
                                                             voice ("dup", "Dup", "male", "library"),
                                                             voice ("alba", "Alba", nullptr, 5),
                                                             voice ("Zoe", "Zoe", "female", nullptr),
                                                           })));
  auto run = run_cli ({ "voice", "list", "--format", "json" }, app.env());
  EXPECT_EQ (run.status, 0);
  auto rows = json::parse (run.out);
  ASSERT_TRUE (rows) << run.out;
  // byte order of names, stable: "" < "Alba" < "Cut" < "Mira" < "Same" (library) < "Same" (built-in) < "Zoe" < "zed"
  json::Value expected = json::Value::array ({
    { { "description", "" }, { "gender", "" }, { "id", "" }, { "name", "" }, { "source", "builtin" } },
    { { "description", "" }, { "gender", "" }, { "id", "alba" }, { "name", "Alba" }, { "source", "builtin" } },
    // 40 characters, not bytes, the last one a blank
    { { "description", "\u00C9t\u00E9 caf\u00E9 \u00E9t\u00E9 caf\u00E9 \u00E9t\u00E9 caf\u00E9 \u00E9t\u00E9 caf\u00E9 \u00E9t\u00E9 " },
      { "gender", "male" }, { "id", "lib/cut" }, { "name", "Cut" }, { "source", "library" } },
    { { "description", "" }, { "gender", "female" }, { "id", "lib/nosource" }, { "name", "Mira" }, { "source", "builtin" } },
    { { "description", "library first among equals" }, { "gender", "female" }, { "id", "lib/same" }, { "name", "Same" },
      { "source", "library" } },
    { { "description", "built-in second" }, { "gender", "female" }, { "id", "same" }, { "name", "Same" }, { "source", "builtin" } },
    { { "description", "" }, { "gender", "female" }, { "id", "Zoe" }, { "name", "Zoe" }, { "source", "builtin" } },
    { { "description", "Lower-case names sort after upper-case o" }, { "gender", "male" }, { "id", "lib/zed" }, { "name", "zed" },
      { "source", "library" } },
  });
  EXPECT_EQ (*rows, expected);
  EXPECT_EQ (run.out.find ("\"dup\""), std::string::npos);  // a "library" voice of voice.list is left out
}

// Filtering happens in the client after the replies arrive, on lower-cased text. The names run
// from a to e, so the expected ids follow the name order and not the order of the ids themselves.
TEST (VoiceList, GenderFilter)
{
  // The empty filter also keeps "n", which has no gender at all, while any other filter here drops
  // it. "male" finds "f", "m" and the upper-case "u", but not "w".
  struct Case { std::string filter; std::vector<std::string> ids; };
  const Case cases[] = {
    { "male", { "f", "m", "u" } },  // a substring test: female contains male
    { "MALE", { "f", "m", "u" } },
    { "Female", { "f" } },
    { "", { "f", "m", "n", "w", "u" } },
    { "m\u00C4NNLICH", { "w" } },  // Unicode lower case on both sides
    { "x", {} },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      // The four library voices and the one built-in voice below pass through the same filter, so
      // a filter applied to just one listing would show up in the ids.
      app.on ("voice.library.list", Reply::result (json::Value::array ({
                                                                         voice ("f", "a", "female", "library"),
                                                                         voice ("m", "b", "male", "library"),
                                                                         voice ("n", "c", nullptr, "library"),
                                                                         voice ("w", "d", "M\u00E4nnlich", "library"),
                                                                       })));
      app.on ("voice.list", Reply::result (json::Value::array ({ voice ("u", "e", "MALE", nullptr) })));
      auto run = run_cli ({ "voice", "list", "--gender", c.filter, "-f", "json" }, app.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (ids_of (run.out), c.ids) << c.filter;
      EXPECT_EQ (params_text (app, 0), "{}");  // the gender is never sent
    }
}

// With no format given the human view is used. Alba comes first although the library answered
// first, so the table shows the sorted rows.
TEST (VoiceList, HumanView)
{
  FakeApp app;
  app.on ("voice.library.list", Reply::result (json::Value::array ({ voice ("lib/b", "B\u00F6", "female", "library", "Warm") })));
  app.on ("voice.list", Reply::result (json::Value::array ({ voice ("alba", "Alba", "male", "builtin", "Clear") })));
  auto run = run_cli ({ "voice", "list" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "Available Voices\n" + rule_line (100) + "\n"
                      "  2 voices found. Use the ID column with --voice in tts generate.\n"
                      "\n"
                      "+-------+------+--------+---------+-------------+\n"
                      "| ID    | Name | Gender | Source  | Description |\n"
                      "+-------+------+--------+---------+-------------+\n"
                      "| alba  | Alba | male   | builtin | Clear       |\n"
                      "+-------+------+--------+---------+-------------+\n"
                      "| lib/b | B\u00F6   | female | library | Warm        |\n"
                      "+-------+------+--------+---------+-------------+\n");
}

// Separates total failure from partial failure. If every listing asked for fails, the command
// fails and prints nothing on stdout; if at least one answers, the failure of the other is passed
// over in silence.
TEST (VoiceList, FailedRequests)
{
  // nothing could be listed at all: the failure, not an empty listing
  TempDir home;
  // The empty home directory holds nothing that points to a running application, so the status is
  // 2. Standard output must stay empty in each format: a script reading "[]" or "0" would take the
  // failure for an empty listing.
  for (const char *format : { "human", "json", "quiet" })
    {
      auto run = run_cli ({ "voice", "list", "-f", format }, { { "HOME", home.path() } });
      EXPECT_EQ (run.status, 2);
      EXPECT_EQ (run.out, "");
    }
  auto run = run_cli ({ "voice", "list" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);

  // When both fail, the library's error decides message and status, here 5 for code -32003. The
  // dropped connection of voice.list shows only in the second run, where the library is not asked,
  // and gives status 1.
  FakeApp both;
  both.on ("voice.library.list", Reply::error (-32003, "Library unavailable"));
  both.on ("voice.list", Reply::reset());
  run = run_cli ({ "voice", "list" }, both.env());
  EXPECT_EQ (run.status, 5);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "Error: Library unavailable\n");
  run = run_cli ({ "voice", "list", "--source", "builtin" }, both.env());
  EXPECT_EQ (run.status, 1);
  // rfind with position 0 can match only at the very start, so this is a prefix test. The rest of
  // the message is left open.
  EXPECT_EQ (run.err.rfind ("Error: Failed to receive response: ", 0), 0u) << run.err;

  // one listing failing, the other answering (here not with an array): an empty listing, no error
  FakeApp app;
  // An object holding a "voices" array is not unpacked: the reply counts as an answer with no
  // rows. That is enough to make the run succeed despite the library error.
  app.on ("voice.library.list", Reply::error (-32003, "Library unavailable"));
  app.on ("voice.list", Reply::result ({ { "voices", json::Value::array ({ voice ("a", "A", "male", nullptr) }) } }));
  run = run_cli ({ "voice", "list" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.err, "");
  EXPECT_EQ (run.out, "Available Voices\n" + rule_line (100) + "\n"
                      "  0 voices found. Use the ID column with --voice in tts generate.\n\nNo items found.\n");
  EXPECT_EQ (run_cli ({ "voice", "list", "-f", "json" }, app.env()).out, "[]\n");
  EXPECT_EQ (run_cli ({ "voice", "list", "-f", "quiet" }, app.env()).out, "0\n");

  // the built-in voices stand when only the library fails
  FakeApp partial;
  partial.on ("voice.library.list", Reply::error (-32601, "Method not found"));
  partial.on ("voice.list", Reply::result (json::Value::array ({ voice ("a", "A", "male", nullptr) })));
  run = run_cli ({ "voice", "list", "-f", "quiet" }, partial.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "1\n");
}

// Search results are not sorted: library hits keep the order of the reply, Zed before Quinn, and
// matching built-in voices follow. The application does the library search, while the built-in
// voices are matched in the client.
TEST (VoiceSearch, LibraryThenMatchingBuiltins)
{
  FakeApp app;
  // A hit without a source is shown as "library" here, whereas the plain listing fills in
  // "builtin". A source that is given, such as "cloned", is kept.
  app.on ("voice.library.search",
          Reply::result (json::Value::array ({ voice ("lib/z", "Zed", "male", nullptr, "Deep"),
                                               voice ("lib/q", "Quinn", "female", "cloned", "Crisp") })));
  // In "cy" the match lies beyond the fortieth character, so the full description must be searched
  // before it is cut for display. The voice "x" has source "library" and is left out; the empty
  // query at the end of this test shows that, since "x" would not match "BA Cl" anyway.
  app.on ("voice.list", Reply::result (json::Value::array ({
                                                             voice ("alba", "Alba", "female", "builtin", "Clear and calm"),
                                                             voice ("bob", "Bob", "male", nullptr, "Gravelly"),
                                                             voice ("x", "Alba Lib", "male", "library", "Clear"),
                                                             voice ("cy", "Cy", nullptr, nullptr,
                                                                    "A very long description that goes past forty chars BA CLEAR"),
                                                           })));
  // "ba cl" spans the end of the name, the joining space and the start of the description
  auto run = run_cli ({ "voice", "search", "-q", "BA Cl", "-f", "json" }, app.env());
  EXPECT_EQ (run.status, 0);
  // The query is sent exactly as typed; lower-casing applies only to the local match.
  EXPECT_EQ (params_text (app, 0), R"({"query":"BA Cl"})");
  EXPECT_EQ (app.methods(), (std::vector<std::string> { "voice.library.search", "voice.list" }));
  json::Value expected = json::Value::array ({
    { { "description", "Deep" }, { "gender", "male" }, { "id", "lib/z" }, { "name", "Zed" }, { "source", "library" } },
    { { "description", "Crisp" }, { "gender", "female" }, { "id", "lib/q" }, { "name", "Quinn" }, { "source", "cloned" } },
    { { "description", "Clear and calm" }, { "gender", "female" }, { "id", "alba" }, { "name", "Alba" }, { "source", "builtin" } },
    { { "description", "A very long description that goes past f" }, { "gender", "" }, { "id", "cy" }, { "name", "Cy" },
      { "source", "builtin" } },
  });
  EXPECT_EQ (json::parse (run.out).value(), expected);

  run = run_cli ({ "voice", "search", "--query", "BA Cl" }, app.env());
  // Everything before the first "+" is the heading, so this also checks that no line with a count
  // stands between heading and table, unlike in the listing.
  EXPECT_EQ (run.out.substr (0, run.out.find ('+')), "Search Results for 'BA Cl'\n" + rule_line (100) + "\n");
  EXPECT_NE (run.out.find ("| alba  | Alba  | female | builtin | Clear and calm"), std::string::npos) << run.out;

  // an empty query matches every built-in voice
  run = run_cli ({ "voice", "search", "-q", "", "-f", "quiet" }, app.env());
  // Two library hits plus alba, bob and cy make 5; "x" with its library source is not counted.
  EXPECT_EQ (run.out, "5\n");
}

// The two requests do not weigh the same: a failed library search ends the command, while a failed
// built-in listing costs only its own rows.
TEST (VoiceSearch, Failures)
{
  TempDir home;
  auto run = run_cli ({ "voice", "search", "-q", "calm" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);

  FakeApp app;
  app.on ("voice.library.search", Reply::error (-32004, "Search index rebuilding"));
  run = run_cli ({ "voice", "search", "-q", "calm" }, app.env());
  EXPECT_EQ (run.status, 6);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "Error: Search index rebuilding\n");
  // The error must stop the run before voice.list is sent, so that built-in matches are never
  // shown as if they were the full result.
  EXPECT_EQ (app.methods(), std::vector<std::string> { "voice.library.search" });

  // a failing built-in listing still shows the library results
  FakeApp partial;
  partial.on ("voice.library.search", Reply::result (json::Value::array ({ voice ("lib/a", "A", "male", nullptr) })));
  partial.on ("voice.list", Reply::reset());
  run = run_cli ({ "voice", "search", "-q", "a", "-f", "quiet" }, partial.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "1\n");
  EXPECT_EQ (run.err, "");
}

// The human view prints whatever members the reply has, in name order and not in the order sent,
// with arrays in brackets. The id is passed on with its slash as typed.
TEST (VoiceGet, Forms)
{
  FakeApp app;
  app.on ("voice.get", Reply::result ({ { "name", "Alba" }, { "tags", json::Value::array ({ "clear", "calm" }) },
                                        { "rating", 4.5 }, { "premium", false } }));
  auto run = run_cli ({ "voice", "get", "-i", "fenmoor_cast/alba" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "Voice Details\n" + rule_line (40) + "\nname: Alba\npremium: false\nrating: 4.5\ntags: [clear, calm]\n");
  EXPECT_EQ (params_text (app, 0), R"({"id":"fenmoor_cast/alba"})");

  // Quiet prints nothing for a single voice, so the exit status alone tells whether it exists.
  run = run_cli ({ "voice", "get", "-i", "alba", "-f", "quiet" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "");
  run = run_cli ({ "voice", "get", "-i", "alba", "-f", "json" }, app.env());
  EXPECT_EQ (run.out, "{\n  \"name\": \"Alba\",\n  \"premium\": false,\n  \"rating\": 4.5,\n  \"tags\": [\n    \"clear\",\n"
                      "    \"calm\"\n  ]\n}\n");

  // Code -32002 becomes status 4. The heading is printed only once an answer is there, hence the
  // empty stdout.
  FakeApp missing;
  missing.on ("voice.get", Reply::error (-32002, "Voice not found: nobody"));
  run = run_cli ({ "voice", "get", "--id", "nobody" }, missing.env());
  EXPECT_EQ (run.status, 4);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (run.err, "Error: Voice not found: nobody\n");
}

// Entries are not filtered: a name that is a number leaves its cell blank, and an entry that is no
// object leaves a whole blank row. Both still count, which is why quiet prints 3.
TEST (VoiceCloneList, Forms)
{
  const json::Value list = json::Value::array ({ { { "slug", "my-voice" }, { "name", "My Voice" }, { "created_at", "2024-05-01" } },
                                                 { { "slug", "old" }, { "name", 3 } },
                                                 json::Value (7) });
  FakeApp app;
  app.on ("voice.clone.list", Reply::result (list));
  auto run = run_cli ({ "voice", "clone-list" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "Cloned Voices\n" + rule_line (60) + "\n"
                      "+----------+----------+------------+\n"
                      "| Slug     | Name     | Created    |\n"
                      "+----------+----------+------------+\n"
                      "| my-voice | My Voice | 2024-05-01 |\n"
                      "+----------+----------+------------+\n"
                      "| old      |          |            |\n"
                      "+----------+----------+------------+\n"
                      "|          |          |            |\n"
                      "+----------+----------+------------+\n");
  EXPECT_EQ (params_text (app, 0), "{}");
  run = run_cli ({ "voice", "clone-list", "-f", "quiet" }, app.env());
  EXPECT_EQ (run.out, "3\n");
  run = run_cli ({ "voice", "clone-list", "-f", "json" }, app.env());
  EXPECT_EQ (json::parse (run.out).value(), list);  // the result as received

  // An empty array and a result that is no array are different things. The first gives a heading
  // and "No items found."; the second prints nothing in any format, not even a count, and yet the
  // run does not fail.
  struct Case { json::Value result; std::string human, json, quiet; };
  const Case cases[] = {
    { json::Value::array(), "Cloned Voices\n" + rule_line (60) + "\nNo items found.\n", "[]\n", "0\n" },
    { { { "voices", json::Value::array() } }, "", "", "" },
    { json::Value ("none"), "", "", "" },
  };
  for (const auto& c : cases)
    {
      FakeApp other;
      other.on ("voice.clone.list", Reply::result (c.result));
      EXPECT_EQ (run_cli ({ "voice", "clone-list" }, other.env()).out, c.human);
      EXPECT_EQ (run_cli ({ "voice", "clone-list", "-f", "json" }, other.env()).out, c.json);
      auto quiet = run_cli ({ "voice", "clone-list", "-f", "quiet" }, other.env());
      EXPECT_EQ (quiet.out, c.quiet);
      EXPECT_EQ (quiet.status, 0);
    }
}

// Pins the order of the checks: consent, then the file, then the request. The first case breaks
// both local rules and must report consent with status 3.
TEST (VoiceClone, LocalChecksComeFirst)
{
  TempDir dir;
  const std::string consent = "You must confirm consent with --consent-confirmed flag. "
                              "This confirms you have permission from the voice owner.";
  struct Case { std::vector<std::string> args; int status; std::string message; };
  // An empty path is treated as a missing file, and its empty text leaves two blanks in the
  // message.
  const Case cases[] = {
    { { "-a", dir.path() + "/missing.wav", "-n", "Me" }, 3, consent },
    { { "-a", dir.path() + "/missing.wav", "-n", "Me", "--consent-confirmed" }, 4,
      "Audio file: " + dir.path() + "/missing.wav not found" },
    { { "-a", "", "-n", "Me", "--consent-confirmed" }, 4, "Audio file:  not found" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      std::vector<std::string> args = concat ({ "voice", "clone" }, c.args);
      auto run = run_cli (args, app.env());
      EXPECT_EQ (run.status, c.status);
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (run.err, "Error: " + c.message + "\n");
      // Counting connections is stricter than counting requests: the client must not even connect
      // before the checks pass. The empty stdout above likewise shows that the "Cloning Voice..."
      // lines come later.
      EXPECT_EQ (app.connection_count(), 0u);
    }
}

// Covers the request sent for a clone and the views of its result. One fake serves the first three
// runs, so their requests are numbered 0, 1 and 2.
TEST (VoiceClone, RequestAndViews)
{
  TempDir dir;
  const std::string audio = dir.path() + "/ref.wav";
  // An empty file will do, because the client tests only that the path exists and sends the path,
  // not the audio.
  fclose (fopen (audio.c_str(), "w"));

  FakeApp app;
  // The number among the engines is there to be skipped by the human view, and the whole number 12
  // must come out as "12.0s".
  app.on ("voice.clone.create", Reply::result ({ { "slug", "my-voice" }, { "name", "My Voice" }, { "audio_duration_secs", 12 },
                                                 { "available_engines", json::Value::array ({ "pocket", 3, "chatterbox_turbo" }) } }));
  auto run = run_cli ({ "voice", "clone", "-a", audio, "-n", "My Voice", "--consent-confirmed" },
                      coloured (app));
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, ESC + "[1;94mCloning Voice..." + ESC + "[0m\n"
                      "Audio: " + audio + "\n"
                      "Name: My Voice\n"
                      "\n" + ESC + "[1;32mVoice Cloned Successfully!" + ESC + "[0m\n" + rule_line (40) + "\n"
                      "  Slug: " + ESC + "[36mmy-voice" + ESC + "[0m\n"
                      "  Name: My Voice\n"
                      "  Reference audio: 12.0s\n"
                      "  Available engines: pocket, chatterbox_turbo\n");
  // Notes that were not given are sent as null, while an empty --notes further down is sent as "",
  // so the application can tell the two apart.
  EXPECT_EQ (params_text (app, 0),
             R"({"audio_path":")" + audio + R"(","consent_confirmed":true,"name":"My Voice","notes":null})");

  // a directory passes the existence test; a relative path goes as typed
  run = run_cli ({ "voice", "clone", "-a", ".", "-n", "Me", "--consent-confirmed", "--notes", "", "-f", "quiet" }, app.env());
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, "");
  EXPECT_EQ (params_text (app, 1), R"({"audio_path":".","consent_confirmed":true,"name":"Me","notes":""})");

  run = run_cli ({ "voice", "clone", "-a", audio, "-n", "Me", "--consent-confirmed", "--notes", "studio take", "-f", "json" },
                app.env());
  // JSON output keeps the result as received, so all 3 engines are there, including the number
  // that the human view skips.
  EXPECT_EQ (json::parse (run.out).value()["available_engines"].size(), 3u);
  EXPECT_EQ (app.params (2)["notes"], "studio take");

  // body is what follows the heading and its rule. Each line depends on its own member having the
  // right type, so a bad member drops its line and not the others.
  struct Case { json::Value result; std::string body; };
  // 7.25 is exact in binary, so one decimal is a tie, and "7.2" is the even choice. An engines
  // array with no strings in it still prints its label, but an engines member that is no array
  // prints no line.
  const Case cases[] = {
    { { { "audio_duration_secs", 7.25 }, { "available_engines", json::Value::array() } },
      "  Reference audio: 7.2s\n  Available engines: \n" },
    { { { "audio_duration_secs", "7" }, { "available_engines", json::Value::array ({ 1, nullptr }) }, { "slug", 5 } },
      "  Available engines: \n" },
    { { { "name", "Only" }, { "available_engines", "pocket" } }, "  Name: Only\n" },
    { json::Value::array ({ "x" }), "" },
  };
  for (const auto& c : cases)
    {
      FakeApp other;
      other.on ("voice.clone.create", Reply::result (c.result));
      run = run_cli ({ "voice", "clone", "-a", audio, "-n", "Me", "--consent-confirmed" }, other.env());
      EXPECT_EQ (run.status, 0);
      EXPECT_EQ (run.out, "Cloning Voice...\nAudio: " + audio + "\nName: Me\n\nVoice Cloned Successfully!\n" + rule_line (40)
                            + "\n" + c.body);
    }
}

// The announcement is printed before the connection is tried, so it stays on stdout when nothing
// is running. The home directory doubles as the audio path, since a directory passes the existence
// test.
TEST (VoiceClone, FailedRequestAfterTheAnnouncement)
{
  TempDir home;
  auto run = run_cli ({ "voice", "clone", "-a", home.path(), "-n", "Me", "--consent-confirmed" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.out, "Cloning Voice...\nAudio: " + home.path() + "\nName: Me\n");
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);
}

// The announcement and the success line belong to the human view. Quiet prints nothing, and JSON
// prints the result alone, so that its output can be parsed.
TEST (VoiceCloneDelete, Forms)
{
  FakeApp app;
  app.on ("voice.clone.delete", Reply::result ({ { "deleted", true } }));
  auto run = run_cli ({ "voice", "clone-delete", "-s", "my-voice" }, coloured (app));
  EXPECT_EQ (run.status, 0);
  EXPECT_EQ (run.out, ESC + "[33mDeleting cloned voice: my-voice" + ESC + "[0m\n" + ESC + "[1;32mVoice deleted successfully!"
                        + ESC + "[0m\n");
  EXPECT_EQ (params_text (app, 0), R"({"slug":"my-voice"})");

  run = run_cli ({ "voice", "clone-delete", "--slug", "my-voice", "-f", "quiet" }, app.env());
  EXPECT_EQ (run.out, "");
  run = run_cli ({ "voice", "clone-delete", "--slug", "my-voice", "-f", "json" }, app.env());
  EXPECT_EQ (run.out, "{\n  \"deleted\": true\n}\n");

  // the announcement stands even when the request then fails
  FakeApp failing;
  failing.on ("voice.clone.delete", Reply::error (-32002, "Cloned voice not found"));
  run = run_cli ({ "voice", "clone-delete", "-s", "gone" }, failing.env());
  EXPECT_EQ (run.status, 4);
  EXPECT_EQ (run.out, "Deleting cloned voice: gone\n");
  EXPECT_EQ (run.err, "Error: Cloned voice not found\n");
}

// Each command line breaks a rule of the option parser: no subcommand, a required option missing,
// a value given to a flag, an option repeated, or an option that the subcommand does not have. A
// missing query is an error here, although an empty one is accepted by search.
TEST (Voice, UsageErrorsSendNothing)
{
  const std::vector<std::vector<std::string>> cases = {
    { "voice" },
    { "voice", "get" },
    { "voice", "search" },
    { "voice", "clone", "-a", "x.wav" },
    { "voice", "clone", "-a", "x.wav", "-n", "Me", "--consent-confirmed=yes" },
    { "voice", "clone-delete" },
    { "voice", "list", "--gender", "male", "--gender", "female" },
    { "voice", "list", "--voice", "x" },
  };
  expect_usage_errors (cases);
}
