// tolvane-cli running out of memory, end to end: the listings that make rows
// of a large answer, each run in address spaces from the least in which the
// program answers at all to one in which the listing fits. Whenever memory
// runs out, at whatever step, the run ends with "Out of memory" and status 1,
// never by a signal; whenever it does not, the listing is whole.
#include <gtest/gtest.h>

#include "cli_fixture.hh"

using namespace fake;

namespace {

constexpr uint64_t MIB = uint64_t (1) << 20;

// The limits tried between the least address space and the one the listing
// fits in. A fault shows only where memory runs out at the step that has it,
// so they lie closely.
constexpr int SWEEP = 32;

json::Value
voices (int count, const std::string& source_of_every_third)
{
  json::Value list = json::Value::array();
  for (int i = 0; i < count; i++)
    {
      const std::string n = std::to_string (i);
      json::Value voice = {
        { "id", "fenmoor_cast/voice_" + n },
        { "name", "Voice " + std::to_string ((count - i) % 997) },
        { "gender", i % 2 ? "female" : "male" },
        { "description", "A warm and clear voice for narration, number " + n + ", recorded in the studio" },
        { "engines", json::Value::array ({ "fast", "standard" }) },
      };
      if (i % 3 == 0)
        voice["source"] = source_of_every_third;
      list.push_back (std::move (voice));
    }
  return list;
}

json::Value
entries (int count)
{
  json::Value list = json::Value::array();
  for (int i = 0; i < count; i++)
    {
      const std::string n = std::to_string (i);
      list.push_back ({ { "id", i }, { "word", "word" + n }, { "pronunciation", "wurd " + n }, { "scope", "global" },
                        { "language", "en" }, { "context", "a note on word " + n } });
    }
  return list;
}

struct Listing
{
  std::string                        name;
  std::vector<std::string>           args;     // without the format
  std::map<std::string, json::Value> answers;  // by method
};

std::ostream&
operator<< (std::ostream& out, const Listing& listing)
{
  return out << listing.name;
}

class OutOfMemory : public testing::TestWithParam<Listing>
{
protected:
  void
  SetUp() override
  {
    if (SANITIZED)
      GTEST_SKIP() << "sanitizer builds cannot run in a small address space";
    for (const auto& [method, result] : GetParam().answers)
      m_app.on (method, Reply::result (result));
  }

  CliRun
  run (const std::string& format, uint64_t address_space)
  {
    RunOptions options;
    options.env = m_app.env();
    options.address_space = address_space;
    return run_cli (concat ({ "-f", format }, GetParam().args), options);
  }

  FakeApp m_app;
};

// The least address space, to a MiB, in which a small request runs: below it
// the system may not even load the program, which then dies by a signal.
uint64_t
least_address_space()
{
  FakeApp app;
  app.on ("status", Reply::result ({ { "status", "running" } }));
  RunOptions options;
  options.env = app.env();
  uint64_t fails = 0, runs = 1024;  // MiB
  while (runs - fails > 1)
    {
      uint64_t middle = (fails + runs) / 2;
      options.address_space = middle * MIB;
      (run_cli ({ "status" }, options).status == 0 ? runs : fails) = middle;
    }
  return runs * MIB;
}

TEST_P (OutOfMemory, EndsWithTheListingOrOneLine)
{
  const std::string formats[] = { "json", "human", "quiet" };
  std::map<std::string, std::string> whole;
  for (const auto& format : formats)
    {
      auto run = this->run (format, 0);
      ASSERT_EQ (run.status, 0) << run.err;
      whole[format] = run.out;
    }
  const std::map<std::string, std::string> out_of_memory = {
    { "json", "{\n  \"error\": {\n    \"code\": 1,\n    \"message\": \"Out of memory\"\n  }\n}\n" },
    { "human", "Error: Out of memory\n" },
    { "quiet", "Error: Out of memory\n" },
  };

  // One run in the address space: the whole listing, or the one error line
  // after (at most) the start of it. Tells whether the listing fitted.
  auto expect_sound = [&] (const std::string& format, uint64_t address_space) {
    auto run = this->run (format, address_space);
    const std::string label = format + " in " + std::to_string (address_space / 1024) + " KiB";
    if (run.status == 0)
      {
        EXPECT_EQ (run.out, whole[format]) << label;
        EXPECT_EQ (run.err, "") << label;
        return true;
      }
    EXPECT_EQ (run.status, 1) << label;
    EXPECT_EQ (run.err, out_of_memory.at (format)) << label;
    EXPECT_EQ (whole[format].compare (0, run.out.size(), run.out), 0) << label << ": not the start of the listing";
    return false;
  };

  // the least limit the listing fits in: up in large steps, then halving the last one
  const uint64_t least = least_address_space();
  uint64_t       short_of = least, fits = least;
  while (!expect_sound ("json", fits))
    {
      short_of = fits;
      fits += 16 * MIB;
      ASSERT_LT (fits, least + 1024 * MIB) << "the listing never fits";
    }
  while (fits - short_of > MIB / 8)
    {
      uint64_t middle = (short_of + fits) / 2;
      (expect_sound ("json", middle) ? fits : short_of) = middle;
    }
  // below it, memory runs out at every step of the run in turn
  for (int i = 0; i < SWEEP; i++)
    expect_sound (formats[i % 3], least + (fits - least) * i / SWEEP);
}

INSTANTIATE_TEST_SUITE_P (
  Listings, OutOfMemory,
  testing::Values (Listing { "voice_list", { "voice", "list" },
                             { { "voice.library.list", voices (2000, "library") },
                               { "voice.list", voices (700, "library") } } },
                   Listing { "voice_search", { "voice", "search", "-q", "voice" },
                             { { "voice.library.search", voices (2000, "library") },
                               { "voice.list", voices (700, "cloned") } } },
                   Listing { "pronunciation_search", { "pronunciation", "search", "-q", "w" },
                             { { "pronunciation.search", entries (3500) } } }),
  [] (const testing::TestParamInfo<Listing>& info) { return info.param.name; });

}  // namespace
