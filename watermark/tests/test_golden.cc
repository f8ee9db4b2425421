// get and cmp outputs, byte for byte: for a few inputs made here (a marked
// excerpt, a marked 5-minute file, a short payload, an unmarked file and a
// file played 2 % fast) the text lines, the JSON file, standard error and the
// exit status must equal the recorded ones in golden/, with one worker thread
// and with the default number. Detection may be made faster, never different.
//
// To record them again (after a deliberate change of the results, with the
// reason in the commit): QUILTONE_GOLDEN_RECORD=1 ./quiltone_test_golden
#include "testutil.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using testutil::RunResult;

const std::string message = "0123456789abcdef0123456789abcdef";

/* Each input is made by a shell script: $Q is the program, $D the scratch
 * directory, and the script leaves the input as $D/input.wav. Everything is
 * repeatable: every sox call runs with -R (noise and dither from a fixed
 * seed), espeak-ng and `quiltone add` are deterministic. */

// music stand-in: pink noise under an A major chord
std::string
music (const std::string& file, int seconds, int channels = 2, int rate = 44100, int bits = 16)
{
  const std::string s = std::to_string (seconds);
  return "sox -R -n -r " + std::to_string (rate) + " -c " + std::to_string (channels) + " -b " +
         std::to_string (bits) + " " + file + " synth " + s + " pinknoise synth " + s + " sine mix 220 synth " + s +
         " sine mix 277.18 synth " + s + " sine mix 329.63 vol 0.3";
}

std::string
speech (const std::string& file, int seconds)
{
  const std::string text = "Detection is where users wait. Checking a short excerpt is the commonest use, and the "
                           "same message must come out however the work is done.";
  return "espeak-ng -w $D/speech-raw.wav '" + text + "' && sox -R $D/speech-raw.wav -r 44100 -c 2 -b 16 " + file +
         " repeat " + std::to_string (seconds / 5 + 1) + " trim 0 " + std::to_string (seconds);
}

struct GoldenCase
{
  const char              *name;
  std::string              make_input;
  std::vector<std::string> options;    // for get and cmp
  std::string              message;    // what cmp compares with
};

const GoldenCase golden_cases[] = {
  // a minute cut from the middle of a marked file: the clip decoder
  { "clip",
    music ("$D/music.wav", 120) + " && $Q add $D/music.wav $D/marked.wav " + message +
    " && sox -R $D/marked.wav $D/input.wav trim 25 60",
    {}, message },
  // five minutes of speech: blocks, A/B pairs and the chain of all blocks
  { "block5min",
    speech ("$D/speech.wav", 300) + " && $Q add $D/speech.wav $D/input.wav " + message,
    {}, message },
  // a 16-bit payload in mono at 48 kHz (resampled while loading)
  { "short16",
    music ("$D/music.wav", 120, 1, 48000) + " && $Q add --short 16 $D/music.wav $D/input.wav abcd",
    { "--short", "16" }, "abcd" },
  // no mark at all, three channels of 24 bits: only what noise decodes to
  { "unmarked",
    music ("$D/input.wav", 40, 3, 44100, 24),
    {}, message },
  // a marked minute played 2 % fast, found again by speed detection
  { "speed",
    music ("$D/music.wav", 60) + " && $Q add $D/music.wav $D/marked.wav " + message +
    " && $Q test-change-speed $D/marked.wav $D/input.wav 1.02",
    { "--detect-speed" }, message },
};

std::string
golden_path (const std::string& name)
{
  return std::string (QUILTONE_TEST_SRC) + "/golden/" + name + ".txt";
}

// everything a user sees of one run, in one text
std::string
record_run (const std::vector<std::string>& args, const std::string& json_file)
{
  std::filesystem::remove (json_file);
  const RunResult r = testutil::quiltone (args);
  return "exit " + std::to_string (r.status) + "\n---- stdout\n" + r.out + "---- stderr\n" + r.err +
         "---- json\n" + testutil::read_file (json_file);
}

class GoldenTest : public testing::TestWithParam<GoldenCase>
{
};

TEST_P (GoldenTest, OutputIsUnchanged)
{
  const GoldenCase& c = GetParam();
  const bool        record = getenv ("QUILTONE_GOLDEN_RECORD") && std::string (getenv ("QUILTONE_GOLDEN_RECORD")) == "1";

  testutil::TempDir dir;
  const std::string input = dir.path ("input.wav"), json = dir.path ("result.json");
  const RunResult   made = testutil::shell ("D='" + dir.path() + "' Q='" + QUILTONE_BIN + "'; " + c.make_input);
  ASSERT_EQ (made.status, 0) << made.err;

  for (const std::string command : { "get", "cmp" })
    {
      std::vector<std::string> args { command, "--json", json };
      args.insert (args.end(), c.options.begin(), c.options.end());
      args.push_back (input);
      if (command == "cmp")
        args.push_back (c.message);

      const std::string name = std::string (c.name) + "-" + command;
      std::string       outputs[2];
      for (int one_thread = 1; one_thread >= 0; one_thread--)
        {
          if (one_thread)
            setenv ("QUILTONE_TEST_THREADS", "1", 1);
          else
            unsetenv ("QUILTONE_TEST_THREADS");
          outputs[one_thread] = record_run (args, json);
        }
      unsetenv ("QUILTONE_TEST_THREADS");

      EXPECT_EQ (outputs[1], outputs[0]) << name << ": one thread and the default number differ";
      if (record)
        {
          testutil::write_file (golden_path (name), outputs[0]);
          continue;
        }
      const std::string expected = testutil::read_file (golden_path (name));
      ASSERT_FALSE (expected.empty()) << golden_path (name) << " is missing";
      EXPECT_EQ (outputs[0], expected) << name;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, GoldenTest, testing::ValuesIn (golden_cases),
                          [] (const testing::TestParamInfo<GoldenCase>& info) { return std::string (info.param.name); });

} // namespace
