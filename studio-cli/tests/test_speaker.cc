// tolvane-cli speaker, end to end against the fake application: the params of
// each request (defaults, the blend sent as text or null), the local check of
// update, the views, the listing's rows, and how failures end.
#include <gtest/gtest.h>

#include "cli_fixture.hh"
#include "commands/speaker.hh"

using commands::speaker::SpeakerRow;
using namespace fake;

namespace {

// The order matters in RequestFailures, where the commands are listed in the same sequence:
// create, list, update, delete.
const std::vector<std::string> METHODS = { "speaker.create", "speaker.list", "speaker.update", "speaker.delete" };

}  // namespace

TEST (Speaker, CreateUpdateDelete)
{
  // Each case holds the arguments, the reply, the request expected, the exit status, stdout and,
  // for a failure, stderr. An id counts only as a JSON integer: for the string "11" the human view
  // prints ID: 0, and for 1.5 the quiet view prints nothing. Colour is passed on as typed, so red
  // goes out unchanged beside the default #6366f1. A blend without a voice still ends with status
  // 3 and an empty request.
  run_cases (METHODS, {
    { { "speaker", "create", "--script", "4", "--name", "Host" }, { { "id", 11 } },
      request ("speaker.create", R"({"color":"#6366f1","name":"Host","script_id":4,"voice":"odalie"})"), 0,
      "OK Created speaker 'Host' (ID: 11) with voice 'odalie'\n" },
    { { "speaker", "create", "-s", "4", "-n", "Guest", "-v", "narrator", "-c", "red" }, { { "id", "11" } },
      request ("speaker.create", R"({"color":"red","name":"Guest","script_id":4,"voice":"narrator"})"), 0,
      "OK Created speaker 'Guest' (ID: 0) with voice 'narrator'\n" },
    { { "speaker", "create", "-s", "4", "-n", "Host", "-f", "quiet" }, { { "id", 11 } },
      request ("speaker.create", R"({"color":"#6366f1","name":"Host","script_id":4,"voice":"odalie"})"), 0, "11\n" },
    { { "speaker", "create", "-s", "4", "-n", "Host", "-f", "quiet" }, { { "id", 1.5 } },
      request ("speaker.create", R"({"color":"#6366f1","name":"Host","script_id":4,"voice":"odalie"})"), 0, "" },
    { { "speaker", "create", "-s", "4", "-n", "Host", "-f", "json" }, { { "id", 11 } },
      request ("speaker.create", R"({"color":"#6366f1","name":"Host","script_id":4,"voice":"odalie"})"), 0, "{\n  \"id\": 11\n}\n" },

    { { "speaker", "update", "-i", "5", "-v", "narrator" }, true,
      request ("speaker.update", R"({"id":5,"voice":"narrator","voice_blend":null})"), 0, "OK Updated speaker 5\n" },
    // the blend is text: not parsed, not checked
    { { "speaker", "update", "--id", "5", "--voice", "a", "--blend", "{not json" }, true,
      request ("speaker.update", R"({"id":5,"voice":"a","voice_blend":"{not json"})"), 0, "OK Updated speaker 5\n" },
    { { "speaker", "update", "-i", "5", "-v", "a", "-b", R"({"a":0.5})", "-f", "json" }, { { "updated", true } },
      request ("speaker.update", R"({"id":5,"voice":"a","voice_blend":"{\"a\":0.5}"})"), 0, "{\n  \"updated\": true\n}\n" },
    { { "speaker", "update", "-i", "5", "-v", "a", "-f", "quiet" }, true,
      request ("speaker.update", R"({"id":5,"voice":"a","voice_blend":null})"), 0, "" },
    { { "speaker", "update", "-i", "5", "-b", "{}" }, true, "", 3, "", "Error: --voice is required for speaker update\n" },
    { { "speaker", "update", "-i", "5" }, true, "", 3, "", "Error: --voice is required for speaker update\n" },

    // no confirmation for speakers
    { { "speaker", "delete", "-i", "6" }, true, request ("speaker.delete", R"({"id":6})"), 0, "OK Deleted speaker 6\n" },
    { { "speaker", "delete", "-i", "6", "-f", "json" }, { { "deleted", true } }, request ("speaker.delete", R"({"id":6})"), 0,
      "{\n  \"deleted\": true\n}\n" },
    { { "speaker", "delete", "-i", "6", "-f", "quiet" }, true, request ("speaker.delete", R"({"id":6})"), 0, "" },
  });

  // the missing voice is found before the application is looked for
  TempDir home;
  // RequestFailures runs delete with the same kind of empty HOME and gets 2. Getting 3 here proves
  // that the check of the voice comes first.
  auto run = run_cli ({ "speaker", "update", "-i", "5" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 3);
}

TEST (Speaker, ListViews)
{
  // The human view prints this heading even when the list is empty, followed by the "No items
  // found." line.
  const std::string heading = "Speakers in Script 4\n" + rule_line (60) + "\n";
  // The output format never reaches the application: human, quiet and json all expect this same
  // request.
  const std::string list = request ("speaker.list", R"({"script_id":4})");
  // The second speaker lacks voice_id, color and order_index, which gives two blank cells and an
  // order of 0. Its extra member has no column, so the table drops it.
  json::Value speakers = json::Value::array ({
    { { "id", 3 }, { "name", "Host" }, { "voice_id", "narrator" }, { "color", "#ff0000" }, { "order_index", 2 } },
    { { "id", 4 }, { "name", "Guest" }, { "extra", 1 } },
  });
  // Each column is as wide as its longest cell or header, plus a space on both sides: narrator has
  // 8 letters, so its border has 10 dashes, while ID sets the first column at 2 + 2. Quiet prints
  // the number of elements, 0 included. The json view prints the elements themselves, so members
  // without a column, such as extra, survive there.
  run_cases (METHODS, {
    { { "speaker", "list", "-s", "4" }, speakers, list, 0,
      heading + "+----+-------+----------+---------+-------+\n"
                "| ID | Name  | Voice    | Color   | Order |\n"
                "+----+-------+----------+---------+-------+\n"
                "| 3  | Host  | narrator | #ff0000 | 2     |\n"
                "+----+-------+----------+---------+-------+\n"
                "| 4  | Guest |          |         | 0     |\n"
                "+----+-------+----------+---------+-------+\n" },
    { { "speaker", "list", "--script", "4" }, json::Value::array(), list, 0, heading + "No items found.\n" },
    { { "speaker", "list", "-s", "4", "-f", "quiet" }, speakers, list, 0, "2\n" },
    { { "speaker", "list", "-s", "4", "-f", "quiet" }, json::Value::array(), list, 0, "0\n" },
    { { "speaker", "list", "-s", "4", "-f", "json" }, json::Value::array(), list, 0, "[]\n" },
    { { "speaker", "list", "-s", "4", "-f", "json" }, json::Value::array ({ { { "name", "Host" }, { "extra", 1 } } }), list, 0,
      "[\n  {\n    \"extra\": 1,\n    \"name\": \"Host\"\n  }\n]\n" },
  });
  // A reply that is not an array prints nothing and still ends with status 0, in all three
  // formats. The object case shows that an array wrapped in a speakers member is not unwrapped.
  // This differs from an empty array, which gives "No items found.", 0 or [].
  for (const json::Value& result : { json::Value ({ { "speakers", json::Value::array() } }), json::Value ("none"), json::Value (false) })
    for (const char *format : { "human", "json", "quiet" })
      run_cases (METHODS, { { { "speaker", "list", "-s", "4", "--format", format }, result, list, 0, "" } });
}

TEST (Speaker, RowsFromListElements)
{
  struct Case { json::Value element; std::vector<std::string> cells; };
  // Members of the wrong type count as missing: voice_id 7 becomes blank, and order_index 1.0 or
  // "2" becomes 0, since only JSON integers are taken. An order_index keeps its low 32 bits as a
  // signed number, so 4294967297 (2^32 + 1) gives 1 and 2147483648 (2^31) gives -2147483648. An
  // element that is not an object yields a row of defaults.
  const Case cases[] = {
    { { { "id", 3 }, { "name", "Host" }, { "voice_id", "narrator" }, { "color", "#ff0000" }, { "order_index", 2 } },
      { "3", "Host", "narrator", "#ff0000", "2" } },
    { { { "id", 3 }, { "name", "Host" }, { "voice_id", 7 }, { "order_index", 1.0 } }, { "3", "Host", "", "", "0" } },
    { { { "order_index", 4294967297 } }, { "0", "", "", "", "1" } },
    { { { "order_index", 2147483648 } }, { "0", "", "", "", "-2147483648" } },
    { { { "order_index", -1 } }, { "0", "", "", "", "-1" } },
    { { { "id", 2.0 }, { "order_index", "2" } }, { "0", "", "", "", "0" } },
    { json::Value::array ({ 1 }), { "0", "", "", "", "0" } },
  };
  // The conversion is called directly, with no application or process, so odd elements can be
  // tried without building a whole table.
  for (const auto& c : cases)
    EXPECT_EQ (SpeakerRow::from_json (c.element).cells(), c.cells) << c.element;
  // Cells are matched to headers by position alone, so this order has to change together with that
  // of cells().
  EXPECT_EQ (SpeakerRow::headers(), (std::vector<std::string> { "ID", "Name", "Voice", "Color", "Order" }));
}

TEST (Speaker, UsageErrorsSendNothing)
{
  // These fail while the arguments are parsed: a required option left out, a script that is not a
  // number, -v given twice, an unknown option, an unknown subcommand. An update without its id
  // belongs here, but one without a voice does not: that has its own check and status 3, covered
  // in CreateUpdateDelete.
  const std::vector<std::vector<std::string>> cases = {
    { "speaker" },
    { "speaker", "create", "-n", "Host" },
    { "speaker", "create", "-s", "4" },
    { "speaker", "create", "-s", "x", "-n", "Host" },
    { "speaker", "list" },
    { "speaker", "update", "-v", "a" },
    { "speaker", "update", "-i", "5", "-v", "a", "-v", "b" },
    { "speaker", "delete", "-i", "5", "--force" },
    { "speaker", "get", "-i", "5" },
  };
  expect_usage_errors (cases);
}

TEST (Speaker, RequestFailures)
{
  // One message serves all four commands, although create and list name script 4 and no speaker 9.
  expect_server_errors (METHODS,
                        { { "speaker", "create", "-s", "4", "-n", "Host" }, { "speaker", "list", "-s", "4" },
                          { "speaker", "update", "-i", "9", "-v", "a" }, { "speaker", "delete", "-i", "9" } },
                        1, "Speaker 9 not found");

  // The arguments are complete, so parsing passes and the missing application is the only thing
  // left to fail.
  TempDir home;
  auto run = run_cli ({ "speaker", "delete", "-i", "9" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);
}
