// get and cmp end to end: marks made by `quiltone add` in generated speech,
// found again after lossy coding, resampling, cutting and across chunks.
#include "outputtestutil.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using testutil::RunResult;

const std::string message = "0123456789abcdef0123456789abcdef";

// one "pattern" text line: time ("m:ss", or "all"), bits and type ("" for all)
struct PatternLine
{
  std::string time;
  std::string bits;
  std::string type;

  bool
  operator< (const PatternLine& other) const
  {
    return std::tie (time, bits, type) < std::tie (other.time, other.bits, other.type);
  }
  bool
  operator== (const PatternLine& other) const
  {
    return std::tie (time, bits, type) == std::tie (other.time, other.bits, other.type);
  }
};

std::ostream&
operator<< (std::ostream& os, const PatternLine& line)
{
  return os << "{" << line.time << " " << line.bits << " " << line.type << "}";
}

std::vector<std::string>
split_lines (const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream       in (text);
  for (std::string line; std::getline (in, line);)
    lines.push_back (line);
  return lines;
}

std::vector<std::string>
split_words (const std::string& line)
{
  std::vector<std::string> words;
  std::istringstream       in (line);
  for (std::string word; in >> word;)
    words.push_back (word);
  return words;
}

// a number printed with "%.<decimals>f"
bool
is_fixed (const std::string& text, size_t decimals)
{
  const size_t dot = text.find ('.');
  return dot != std::string::npos && dot > 0 && text.size() == dot + 1 + decimals &&
         text.find_first_not_of ("0123456789.") == std::string::npos;
}

std::vector<PatternLine>
pattern_lines (const std::string& out, const std::string& bits = "")
{
  std::vector<PatternLine> result;
  for (const auto& line : split_lines (out))
    {
      const auto w = split_words (line);
      if (w.size() < 5 || w[0] != "pattern" || !is_fixed (w[3], 3) || !is_fixed (w[4], 3))
        continue;

      PatternLine p;
      if (w[1] == "all" && line.rfind ("pattern   all ", 0) == 0 && (w.size() == 5 || (w.size() == 6 && w[5] == "SPEED")))
        p = { "all", w[2], w.size() == 6 ? "SPEED" : "" };
      else if (w.size() == 6 && w[1].find (':') != std::string::npos)
        p = { w[1], w[2], w[5] };
      else
        continue;
      if (bits.empty() || p.bits == bits)
        result.push_back (p);
    }
  return result;
}

std::multiset<PatternLine>
as_set (const std::vector<PatternLine>& lines)
{
  return std::multiset<PatternLine> (lines.begin(), lines.end());
}

std::string
time_text (double seconds)
{
  const int s = seconds;
  return std::to_string (s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string (s % 60);
}

// with the default layout, block k of a marked file starts here (in seconds)
double
block_start (int k)
{
  return (256000.0 + k * 2226.0 * 1024) / 44100;
}

class DetectTest : public testing::Test
{
protected:
  static testutil::TempDir *dir;
  static std::string        speech;   // 170 s of speech, 44.1 kHz stereo: three whole blocks
  static std::string        marked;   // speech marked with the default key and message

  static void
  SetUpTestSuite()
  {
    dir = new testutil::TempDir();
    speech = dir->path ("speech.wav");
    marked = dir->path ("marked.wav");
    make_speech (speech, 170, 2);
    add ({}, speech, marked, message);
  }
  static void
  TearDownTestSuite()
  {
    delete dir;
    dir = nullptr;
  }

  static void
  make_speech (const std::string& path, int seconds, int channels)
  {
    const std::string text = "The quick brown fox jumps over the lazy dog. A watermark should survive compression, "
                             "resampling and cutting, and it should be found again with the same key.";
    const std::string raw = path + ".espeak.wav";
    auto r = testutil::shell ("espeak-ng -w " + raw + " '" + text + "' && sox " + raw + " -r 44100 -c " +
                              std::to_string (channels) + " -b 16 " + path + " repeat " +
                              std::to_string (seconds / 8 + 1) + " trim 0 " + std::to_string (seconds) +
                              " && rm " + raw);
    ASSERT_EQ (r.status, 0) << r.err;
  }
  static void
  add (const std::vector<std::string>& options, const std::string& in, const std::string& out,
       const std::string& bits)
  {
    std::vector<std::string> args { "add" };
    args.insert (args.end(), options.begin(), options.end());
    args.insert (args.end(), { in, out, bits });
    auto r = testutil::quiltone (args);
    ASSERT_EQ (r.status, 0) << r.err;
  }
  static void
  shell (const std::string& command)
  {
    auto r = testutil::shell (command);
    ASSERT_EQ (r.status, 0) << command << ": " << r.err;
  }
};

testutil::TempDir *DetectTest::dir = nullptr;
std::string        DetectTest::speech;
std::string        DetectTest::marked;

// the three blocks A, B, A of the marked file, the A/B pair and the chain of all blocks
const std::multiset<PatternLine> marked_patterns = {
  { "0:05", message, "A" },
  { "0:57", message, "B" },
  { "0:57", message, "AB" },
  { "1:49", message, "A" },
  { "all", message, "" },
};

TEST_F (DetectTest, FindsTheMarkInSpeech)
{
  RunResult cmp = testutil::quiltone ({ "cmp", marked, message });
  ASSERT_EQ (cmp.status, 0) << cmp.err;
  EXPECT_EQ (cmp.err, "");

  const auto lines = pattern_lines (cmp.out);
  EXPECT_EQ (as_set (pattern_lines (cmp.out, message)), marked_patterns);
  // the real mark rates far above the candidates that decode to noise, so it comes first
  ASSERT_GE (lines.size(), 5u);
  EXPECT_EQ (as_set (std::vector<PatternLine> (lines.begin(), lines.begin() + 5)), marked_patterns);

  // cmp ends with the match count and the sync positions found among the three expected block starts
  const auto out_lines = split_lines (cmp.out);
  ASSERT_GE (out_lines.size(), 2u);
  EXPECT_EQ (out_lines[out_lines.size() - 2], "match_count 5 " + std::to_string (lines.size()));
  EXPECT_EQ (out_lines.back(), "sync_match 3 8");

  // get prints the same pattern lines, without the cmp lines
  RunResult get = testutil::quiltone ({ "get", marked });
  ASSERT_EQ (get.status, 0) << get.err;
  const size_t cut = cmp.out.rfind ("match_count");
  EXPECT_EQ (get.out, cmp.out.substr (0, cut));

  // the same from standard input, whose length the loader may not know in advance
  RunResult piped = testutil::quiltone ({ "get", "-" }, testutil::read_file (marked));
  ASSERT_EQ (piped.status, 0) << piped.err;
  EXPECT_EQ (piped.out, get.out);
}

TEST_F (DetectTest, SurvivesLossyCodingAndResampling)
{
  struct Case { const char *what; std::string file; std::string command; };
  const Case cases[] = {
    { "mp3 at 128 kbps", dir->path ("marked.mp3"),
      "lame --quiet -b 128 " + marked + " " + dir->path ("marked.mp3") },
    { "resampled to 48 kHz", dir->path ("marked48.wav"), "sox " + marked + " -r 48000 " + dir->path ("marked48.wav") },
  };
  for (const auto& c : cases)
    {
      shell (c.command);
      RunResult r = testutil::quiltone ({ "cmp", c.file, message });
      EXPECT_EQ (r.status, 0) << c.what << ": " << r.err;
      EXPECT_EQ (as_set (pattern_lines (r.out, message)), marked_patterns) << c.what << ":\n" << r.out;
    }
}

TEST_F (DetectTest, ShortExcerptsUseTheClipDecoder)
{
  struct Case { const char *what; double start, seconds; std::multiset<PatternLine> expected; };
  const Case cases[] = {
    // the end of the first A block and the start of the B block
    { "30 s", 30, 30, { { "0:00", message, "CLIP-A" } } },
    /* 100 s: the start piece holds an A/B pair, the end piece (from 48 s on)
     * a B/A pair, and the B block lies whole inside */
    { "100 s", 20, 100, { { "0:00", message, "CLIP-A" }, { "0:37", message, "B" }, { "0:48", message, "CLIP-B" } } },
  };
  for (const auto& c : cases)
    {
      const std::string excerpt = dir->path ("excerpt.wav");
      shell ("sox " + marked + " " + excerpt + " trim " + std::to_string (c.start) + " " + std::to_string (c.seconds));
      RunResult r = testutil::quiltone ({ "cmp", excerpt, message });
      EXPECT_EQ (r.status, 0) << c.what << ": " << r.err;
      EXPECT_EQ (as_set (pattern_lines (r.out, message)), c.expected) << c.what << ":\n" << r.out;
    }
}

TEST_F (DetectTest, BlocksAcrossAChunkBoundaryAreFoundOnce)
{
  /* 12 minutes, 10-minute chunks: the second chunk starts 465.6 s in, so the
   * blocks between 465.6 s and 600 s are seen by both chunks, and block 11
   * (574 s to 626 s) only by the second */
  const std::string mono = dir->path ("mono.wav"), mono_marked = dir->path ("mono-marked.wav");
  make_speech (mono, 720, 1);
  add ({}, mono, mono_marked, message);

  RunResult r = testutil::quiltone ({ "get", "--chunk-size", "10", mono_marked });
  ASSERT_EQ (r.status, 0) << r.err;

  std::multiset<PatternLine> expected { { "all", message, "" } };
  for (int k = 0; block_start (k + 1) < 720; k++)
    {
      expected.insert ({ time_text (block_start (k)), message, k % 2 ? "B" : "A" });
      if (k % 2)
        expected.insert ({ time_text (block_start (k)), message, "AB" });
    }
  EXPECT_EQ (as_set (pattern_lines (r.out, message)), expected) << r.out;
}

TEST_F (DetectTest, JsonResultFile)
{
  const std::string json = dir->path ("result.json");
  RunResult get = testutil::quiltone ({ "get", "--json", json, marked });
  ASSERT_EQ (get.status, 0) << get.err;
  const auto text_lines = pattern_lines (get.out);

  const std::string content = testutil::read_file (json);
  const auto        lines = split_lines (content);
  ASSERT_EQ (lines.size(), text_lines.size() + 3) << content;
  EXPECT_EQ (lines[0], "{ \"length\": \"2:50\",");
  EXPECT_EQ (lines[1], "  \"matches\": [");
  EXPECT_EQ (lines.back(), "}");

  /* one object per line, in the order of the text lines, the last one
   * closing the list: each line must be exactly what the documented format
   * makes of the values read back from it */
  for (size_t i = 0; i < text_lines.size(); i++)
    {
      const std::string& line = lines[i + 2];
      int    minutes = -1, seconds = -1, end = 0;
      char   bits[33] = "", type[16] = "";
      double quality, error, rating, speed;
      ASSERT_EQ (sscanf (line.c_str(), "    { \"key\": \"\", \"pos\": \"%d:%d\", \"bits\": \"%32[0-9a-f]\", "
                         "\"quality\": %lf, \"error\": %lf, \"rating\": %lf, \"type\": \"%15[A-Z-]\", "
                         "\"speed\": %lf }%n", &minutes, &seconds, bits, &quality, &error, &rating, type, &speed, &end),
                 8) << line;
      const char *tail = i + 1 == text_lines.size() ? " ]" : ",";
      char        expected[512];
      snprintf (expected, sizeof expected,
                "    { \"key\": \"\", \"pos\": \"%d:%02d\", \"bits\": \"%s\", \"quality\": %.5f, \"error\": %.6f, "
                "\"rating\": %.5f, \"type\": \"%s\", \"speed\": %.6f }%s",
                minutes, seconds, bits, quality, error, rating, type, speed, tail);
      EXPECT_EQ (line, expected);
      EXPECT_EQ (speed, 1.0);

      EXPECT_EQ (bits, text_lines[i].bits);
      if (text_lines[i].time == "all")
        {
          EXPECT_STREQ (type, "ALL");   // an ALL pattern's position is its chunk's start
        }
      else
        {
          EXPECT_EQ (std::make_pair (time_text (minutes * 60 + seconds), std::string (type)),
                     std::make_pair (text_lines[i].time, text_lines[i].type));
        }
    }

  // "-": the same JSON on standard output instead of the text lines; cmp adds its lines after it
  RunResult get_stdout = testutil::quiltone ({ "get", "--json", "-", marked });
  ASSERT_EQ (get_stdout.status, 0) << get_stdout.err;
  EXPECT_EQ (get_stdout.out, content);

  RunResult cmp_stdout = testutil::quiltone ({ "cmp", "--json", "-", marked, message });
  ASSERT_EQ (cmp_stdout.status, 0) << cmp_stdout.err;
  EXPECT_EQ (cmp_stdout.out, content + "match_count 5 " + std::to_string (text_lines.size()) + "\nsync_match 3 8\n");
}

TEST_F (DetectTest, JsonLengthAndErrors)
{
  // lengths round half to even; digital silence has no patterns at all
  for (auto [seconds, length] : { std::pair { "59.5", "1:00" }, { "58.5", "0:58" } })
    {
      const std::string silence = dir->path ("silence.wav"), json = dir->path ("silence.json");
      shell (std::string ("sox -D -n -r 44100 -c 1 -b 16 ") + silence + " trim 0 " + seconds);
      RunResult r = testutil::quiltone ({ "get", "--json", json, silence });
      ASSERT_EQ (r.status, 0) << r.err;
      EXPECT_EQ (r.out, "");
      EXPECT_EQ (testutil::read_file (json),
                 std::string ("{ \"length\": \"") + length + "\",\n  \"matches\": [\n ]\n}\n");
    }

  // a result file that cannot be written: status 127 and no text lines
  const std::string excerpt = dir->path ("excerpt.wav");
  shell ("sox " + marked + " " + excerpt + " trim 30 30");
  std::vector<std::string> bad_files { dir->path ("missing-dir/r.json") };
  if (testutil::make_memory_device (dir->path ("full"), 7))
    bad_files.push_back (dir->path ("full"));
  for (const std::string& bad : bad_files)
    {
      RunResult r = testutil::quiltone ({ "get", "--json", bad, excerpt });
      EXPECT_EQ (r.status, 127) << bad;
      EXPECT_EQ (r.out, "") << bad;
      EXPECT_EQ (r.err.rfind ("quiltone: failed to open \"" + bad + "\": ", 0), 0u) << r.err;
    }

  /* a result file that fails half way (here at a file size limit, with the
   * limit's signal ignored) leaves the earlier file as it was, and nothing beside it */
  const std::string earlier = dir->path ("earlier/r.json");
  std::filesystem::create_directory (dir->path ("earlier"));
  testutil::write_file (earlier, "earlier results\n");
  RunResult r = testutil::run ({ "sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" get --json \"$1\" \"$2\"",
                                 QUILTONE_BIN, earlier, excerpt });
  EXPECT_EQ (r.status, 127) << r.err;
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "quiltone: failed to open \"" + earlier + "\": " + strerror (EFBIG) + "\n");
  EXPECT_EQ (testutil::read_file (earlier), "earlier results\n");
  EXPECT_EQ (testutil::dir_entries (dir->path ("earlier")), std::vector<std::string> { "r.json" });
}

TEST_F (DetectTest, ExpectMatches)
{
  struct Case { std::string file; int expect; int status; };
  const Case cases[] = {
    { marked, 5, 0 },
    { marked, 4, 1 },
    { speech, 0, 0 },   // unmarked: exactly no match is what was expected
  };
  for (const auto& c : cases)
    {
      RunResult r = testutil::quiltone ({ "cmp", "--expect-matches", std::to_string (c.expect), c.file, message });
      EXPECT_EQ (r.status, c.status) << c.file << " " << c.expect << "\n" << r.out;
      EXPECT_EQ (split_lines (r.out).back(), "expect_matches " + std::to_string (c.expect));
    }
}

TEST_F (DetectTest, ShortPayloads)
{
  // a short payload is block coded to n bits first: blocks are 510 + (n + 15) * 6 * 2 frames long
  struct Case { const char *bits; const char *text; int n; };
  const Case cases[] = { { "12", "abc", 56 }, { "16", "abcd", 61 }, { "20", "abcde", 65 } };
  for (const auto& c : cases)
    {
      const std::string out = dir->path (std::string ("short") + c.bits + ".wav");
      add ({ "--short", c.bits }, speech, out, c.text);

      const double               block_frames = 510 + (c.n + 15) * 6 * 2;
      std::multiset<PatternLine> expected { { "all", c.text, "" } };
      for (int k = 0; (256000 + (k + 1) * block_frames * 1024) / 44100 < 170; k++)
        {
          const std::string time = time_text ((256000 + k * block_frames * 1024) / 44100);
          expected.insert ({ time, c.text, k % 2 ? "B" : "A" });
          if (k % 2)
            expected.insert ({ time, c.text, "AB" });
        }

      RunResult r = testutil::quiltone ({ "cmp", "--short", c.bits, out, c.text });
      EXPECT_EQ (r.status, 0) << c.bits << ": " << r.err;
      EXPECT_EQ (as_set (pattern_lines (r.out, c.text)), expected) << c.bits << ":\n" << r.out;
      // every decoded short message is a whole codeword of the payload size
      for (const auto& p : pattern_lines (r.out))
        EXPECT_EQ (p.bits.size(), strlen (c.text)) << p;
    }
}

TEST_F (DetectTest, SeveralKeys)
{
  const std::string marked1 = dir->path ("marked-key1.wav");
  add ({ "--test-key", "1" }, speech, marked1, message);

  RunResult r = testutil::quiltone ({ "cmp", "--test-key", "2", "--test-key", "1", marked1, message });
  ASSERT_EQ (r.status, 0) << r.err;

  // patterns are grouped under their key, the keys in name order; only key 1 reads the message
  std::map<std::string, std::vector<PatternLine>> by_key;
  std::vector<std::string>                        key_order;
  std::string                                     current;
  for (const auto& line : split_lines (r.out))
    {
      if (line.rfind ("key ", 0) == 0)
        {
          current = line.substr (4);
          key_order.push_back (current);
        }
      for (const auto& p : pattern_lines (line, message))
        by_key[current].push_back (p);
    }
  ASSERT_FALSE (key_order.empty());
  EXPECT_EQ (key_order[0], "test-key-1");
  EXPECT_EQ (as_set (by_key["test-key-1"]), marked_patterns);
  EXPECT_EQ (by_key.size(), 1u);

  // the default key finds nothing of it
  RunResult other = testutil::quiltone ({ "cmp", marked1, message });
  EXPECT_EQ (other.status, 1);
}

TEST_F (DetectTest, SameOutputForAnyNumberOfThreads)
{
  // the whole file goes through the block decoder, the excerpt through the clip decoder
  const std::string excerpt = dir->path ("excerpt30.wav");
  shell ("sox " + marked + " " + excerpt + " trim 30 30");

  for (const auto& file : { marked, excerpt })
    {
      std::string outputs[2];
      const char *threads[2] = { "1", "7" };
      for (int i = 0; i < 2; i++)
        {
          setenv ("QUILTONE_TEST_THREADS", threads[i], 1);
          RunResult r = testutil::quiltone ({ "get", "--json", "-", file });
          unsetenv ("QUILTONE_TEST_THREADS");
          ASSERT_EQ (r.status, 0) << r.err;
          outputs[i] = r.out;
        }
      EXPECT_EQ (outputs[0], outputs[1]) << file;
      EXPECT_NE (outputs[0].find (message), std::string::npos);
    }
}

TEST_F (DetectTest, SilenceAndDcNeverMatch)
{
  const std::string silence = dir->path ("silence.wav"), dc = dir->path ("dc.wav");
  shell ("sox -D -n -r 44100 -c 2 -b 16 " + silence + " trim 0 30");
  shell ("sox -D -n -r 44100 -c 1 -b 16 " + dc + " trim 0 30 dcshift 0.3");

  // "0" is the all-zero message, which is what undecided soft bits would decode to
  const std::pair<std::string, std::string> cases[] = { { silence, message }, { silence, "0" }, { dc, "0" } };
  for (const auto& [file, bits] : cases)
    {
      RunResult r = testutil::quiltone ({ "cmp", file, bits });
      EXPECT_EQ (r.status, 1) << file << " " << bits << "\n" << r.out;
      const std::string payload = bits == "0" ? std::string (32, '0') : bits;   // repeated to 128 bits
      EXPECT_EQ (pattern_lines (r.out, payload).size(), 0u) << r.out;
      EXPECT_NE (r.out.find ("match_count 0 "), std::string::npos) << r.out;
    }

  // silence carries no soft bits at all: not even noise is decoded
  RunResult get = testutil::quiltone ({ "get", silence });
  EXPECT_EQ (get.status, 0);
  EXPECT_EQ (get.out, "");
}

TEST_F (DetectTest, TrySpeed)
{
  const std::string fast = dir->path ("fast.wav");
  shell ("sox " + marked + " " + fast + " speed 1.02");

  RunResult r = testutil::quiltone ({ "cmp", "--try-speed", "1.02", fast, message });
  EXPECT_EQ (r.status, 0) << r.err;
  // the speed line heads the key's patterns (the default key has no name, so there is no key line)
  EXPECT_EQ (split_lines (r.out)[0], "speed 1.020000") << r.out;
  const auto found = pattern_lines (r.out, message);
  EXPECT_GE (found.size(), 4u) << r.out;
  for (const auto& p : found)
    EXPECT_TRUE (p.type == "SPEED" || p.type.ends_with ("-SPEED")) << p;

  RunResult normal = testutil::quiltone ({ "cmp", fast, message });
  EXPECT_EQ (normal.status, 1);
}

TEST_F (DetectTest, Errors)
{
  const std::string missing = dir->path ("missing.wav");
  const std::string text = dir->path ("text.wav");
  testutil::write_file (text, "this is not audio\n");

  struct Case { std::vector<std::string> args; std::string err_prefix; };
  const Case cases[] = {
    { { "get", missing }, "quiltone: error loading " + missing + ": " },
    { { "get", text }, "quiltone: error loading " + text + ": " },
    { { "cmp", marked, "xyz" }, "quiltone: cannot parse bits 'xyz'\n" },
    { { "get", "--chunk-size", "10", "--test-truncate", "601", marked },
      "quiltone: error loading " + marked + ": test truncate must be less than chunk size\n" },
  };
  for (const auto& c : cases)
    {
      RunResult r = testutil::quiltone (c.args);
      EXPECT_EQ (r.status, 1) << c.args[1];
      EXPECT_EQ (r.out, "") << c.args[1];
      EXPECT_EQ (r.err.rfind (c.err_prefix, 0), 0u) << r.err;
    }

  // results that cannot be written are a failure, not a success
  RunResult full = testutil::shell (std::string (QUILTONE_BIN) + " get " + marked + " > /dev/full");
  EXPECT_EQ (full.status, 1);
  EXPECT_EQ (full.err, "quiltone: error writing results to standard output: No space left on device\n");
}

TEST_F (DetectTest, ChainBridgesAMissingBlock)
{
  /* the middle (B) block replaced by digital silence: A, gap, A still make a
   * chain (two block lengths apart, same type), whose average is decoded */
  const std::string gap = dir->path ("gap.wav");
  shell ("sox " + marked + " " + dir->path ("head.wav") + " trim 0 57.6 && sox " + marked + " " +
         dir->path ("tail.wav") + " trim 109.1 && sox -D -n -r 44100 -c 2 -b 16 " + dir->path ("mute.wav") +
         " trim 0 51.5 && sox " + dir->path ("head.wav") + " " + dir->path ("mute.wav") + " " + dir->path ("tail.wav") +
         " " + gap);

  RunResult r = testutil::quiltone ({ "cmp", gap, message });
  EXPECT_EQ (r.status, 0) << r.err;
  const std::multiset<PatternLine> expected = { { "0:05", message, "A" }, { "1:49", message, "A" },
                                                { "all", message, "" } };
  EXPECT_EQ (as_set (pattern_lines (r.out, message)), expected) << r.out;
}

TEST_F (DetectTest, KnownBlockPositions)
{
  // --test-no-sync takes the block starts of an unaltered marked file instead of searching
  RunResult r = testutil::quiltone ({ "cmp", "--test-no-sync", marked, message });
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (as_set (pattern_lines (r.out, message)), marked_patterns);
  for (const auto& line : split_lines (r.out))
    {
      if (line.rfind ("pattern", 0) == 0)
        {
          EXPECT_EQ (split_words (line)[3], "1.000") << line;
        }
    }
  EXPECT_EQ (split_lines (r.out).back(), "sync_match 3 3");
}

/* Runs the built program with its output going to files in dir; returns
 * the exit status and the peak resident memory of that process (KiB). */
std::pair<int, long>
run_measured (const std::vector<std::string>& args, const testutil::TempDir& dir)
{
  std::vector<std::string> argv { QUILTONE_BIN };
  argv.insert (argv.end(), args.begin(), args.end());
  std::vector<char *> c_argv;
  for (auto& a : argv)
    c_argv.push_back (a.data());
  c_argv.push_back (nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init (&actions);
  posix_spawn_file_actions_addopen (&actions, 1, dir.path ("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen (&actions, 2, dir.path ("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  const int rc = posix_spawn (&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy (&actions);
  if (rc != 0)
    return { -1, 0 };

  int           status = 0;
  struct rusage usage = {};
  while (wait4 (pid, &status, 0, &usage) < 0 && errno == EINTR)
    ;
  return { WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status), usage.ru_maxrss };
}

/* The clip decoder surrounds a short input with about 52 s of silence on
 * each side. Memory must follow the input's length: one frame of any
 * channel count is decoded in a small fraction of what a padded copy of
 * every channel would take (2.3 GB for 64 channels). */
TEST (DetectMemory, OneFrameWithManyChannels)
{
  testutil::TempDir dir;
#if defined (__SANITIZE_ADDRESS__)
  const long limit_kib = 512 * 1024;   // the sanitizer's own bookkeeping comes on top
#else
  const long limit_kib = 256 * 1024;
#endif
  for (int channels : { 64, 1024 })
    {
      const std::string wav = dir.path ("c" + std::to_string (channels) + ".wav");
      auto made = testutil::shell ("sox -R -n -r 44100 -c " + std::to_string (channels) + " -b 16 " + wav +
                                   " synth 1s whitenoise trim 0 1s");
      ASSERT_EQ (made.status, 0) << made.err;

      const auto [status, peak_kib] = run_measured ({ "get", wav }, dir);
      EXPECT_EQ (status, 0) << channels << ": " << testutil::read_file (dir.path ("stderr.txt"));
      EXPECT_LT (peak_kib, limit_kib) << channels << " channels";
    }
}

/* Under an address-space limit (ulimit -v, as batch schedulers set) detection
 * ends with its usual output, or with "out of memory" and status 1, never by
 * a signal: whether a thread cannot get its stack, an FFT its buffers, or a
 * job its scratch space. */
TEST (DetectMemory, AddressSpaceLimits)
{
#if defined (__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than these limits allow";
#endif
  testutil::TempDir dir;
  const std::string in = dir.path ("in.wav"), marked = dir.path ("marked.wav"), fast = dir.path ("fast.wav");
  ASSERT_EQ (testutil::shell ("sox -R -n -r 44100 -c 2 -b 16 " + in +
                              " synth 20 pinknoise synth 20 sine mix 220 vol 0.5").status, 0);
  ASSERT_EQ (testutil::quiltone ({ "add", in, marked, message }).status, 0);
  ASSERT_EQ (testutil::quiltone ({ "test-change-speed", marked, fast, "1.02" }).status, 0);

  for (const std::vector<std::string>& args : { std::vector<std::string> { "get", marked },
                                                std::vector<std::string> { "cmp", "--detect-speed", fast, message } })
    {
      const RunResult usual = testutil::quiltone (args);
      ASSERT_EQ (usual.status, 0) << usual.err;
      for (int limit_mb : { 50, 100, 250, 400 })
        {
          SCOPED_TRACE (args[0] + " " + args[1] + " under ulimit -v " + std::to_string (limit_mb) + " MB");
          std::vector<std::string> argv { "/bin/sh", "-c", "ulimit -v " + std::to_string (limit_mb * 1024) +
                                          " && exec \"$@\"", "sh", QUILTONE_BIN };
          argv.insert (argv.end(), args.begin(), args.end());
          const RunResult r = testutil::run (argv);
          if (r.status == 0)
            {
              EXPECT_EQ (r.out, usual.out);
              EXPECT_EQ (r.err, usual.err);
            }
          else
            {
              EXPECT_EQ (r.status, 1);
              // one line, the message and nothing before it
              EXPECT_EQ (r.err.find ('\n'), r.err.size() - 1) << r.err;
              EXPECT_TRUE (r.err.ends_with ("out of memory\n")) << r.err;
            }
        }

      /* A higher limit never fails where a lower one works: what the workers
       * take for themselves (stacks, malloc arenas) does not grow with the
       * room. 16 workers, whatever the machine has: with a malloc arena each,
       * they would leave the data too little room at this limit. */
      SCOPED_TRACE (args[0] + " " + args[1] + " with 16 workers under ulimit -v 600 MB");
      std::vector<std::string> argv { "/bin/sh", "-c", "ulimit -v 614400 && QUILTONE_TEST_THREADS=16 exec \"$@\"", "sh",
                                      QUILTONE_BIN };
      argv.insert (argv.end(), args.begin(), args.end());
      const RunResult r = testutil::run (argv);
      EXPECT_EQ (r.status, 0) << r.err;
      EXPECT_EQ (r.out, usual.out);
      EXPECT_EQ (r.err, usual.err);
    }
}

} // namespace
