// Speed detection: the pieces of the search in process, cmp/get with
// --detect-speed end to end on marked signals played faster and slower, and
// speeds the resampler cannot convert by.
#include "resample.hh"
#include "syncfinder.hh"
#include "testutil.hh"
#include "wmcommon.hh"
#include "wmspeed.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace {

using testutil::RunResult;

/* Plain checks of printed numbers, in place of regular expressions (whose
 * library code draws false warnings from some compilers). */

// text is made of the given characters only, and not empty
bool
consists_of (const std::string& text, const std::string& chars)
{
  return !text.empty() && text.find_first_not_of (chars) == std::string::npos;
}

// text is a number with the given digits after the point: -?[0-9]+\.[0-9]{decimals}
bool
is_fixed_point (const std::string& text, size_t decimals, bool allow_minus = false)
{
  const size_t start = allow_minus && !text.empty() && text[0] == '-' ? 1 : 0;
  const size_t point = text.find ('.', start);
  return point != std::string::npos && point > start && consists_of (text.substr (start, point - start), "0123456789") &&
         text.size() - point - 1 == decimals && (decimals == 0 || consists_of (text.substr (point + 1), "0123456789"));
}

// the parts of a line between single spaces (an empty part for two spaces in a row)
std::vector<std::string>
split_at_spaces (const std::string& line)
{
  std::vector<std::string> parts;
  std::istringstream       in (line);
  for (std::string part; std::getline (in, part, ' ');)
    parts.push_back (part);
  if (!line.empty() && line.back() == ' ')
    parts.push_back ("");
  return parts;
}

// a broadband, repeatable test signal (sums of incommensurate sines)
WavData
make_signal (size_t n_frames, int n_channels, int rate = 44100, double amplitude = 0.3)
{
  std::vector<float> samples (n_frames * n_channels);
  for (size_t i = 0; i < n_frames; i++)
    for (int c = 0; c < n_channels; c++)
      {
        const double t = double (i) / rate;
        samples[i * n_channels + c] = amplitude * (sin (2 * M_PI * 431 * t + c) * 0.5 + sin (2 * M_PI * 1733 * t) * 0.3 +
                                                   sin (2 * M_PI * 3119 * t + 2 * c) * 0.2 * cos (t * 3.1));
      }
  return WavData (samples, n_channels, rate, 16);
}

std::vector<double>
speeds_of (const std::vector<SpeedSync::Score>& scores)
{
  std::vector<double> speeds;
  for (const auto& score : scores)
    speeds.push_back (score.speed);
  return speeds;
}

// Runs detect_speed and returns its standard output.
std::string
detect_speed_output (const std::vector<Key>& keys, const WavData& wav_data, std::vector<DetectSpeedResult>& results)
{
  testing::internal::CaptureStdout();
  results = detect_speed (keys, wav_data, true);
  fflush (stdout);
  return testing::internal::GetCapturedStdout();
}

/* ---------------------------------------------------------------------------
 * pieces of the search
 */

TEST (SpeedSplitJobs, BatchSizes)
{
  struct Case { int count, n_threads; std::vector<int> batches; };
  const Case cases[] = {
    { 57, 8, { 8, 8, 8, 8, 8, 8, 5, 4 } },
    { 10, 4, { 4, 3, 3 } },
    { 9, 4, { 4, 3, 2 } },
    { 3, 8, { 3 } },
    { 8, 8, { 8 } },
    { 1, 1, { 1 } },
    { 0, 4, {} },
  };
  for (const auto& c : cases)
    EXPECT_EQ (split_jobs (c.count, c.n_threads), c.batches) << c.count << " jobs, " << c.n_threads << " threads";

  // every job lands in exactly one batch, none larger than the pool
  for (int count = 0; count < 200; count++)
    for (int n_threads : { 1, 2, 3, 8, 16 })
      {
        int sum = 0;
        for (int n : split_jobs (count, n_threads))
          {
            EXPECT_GT (n, 0);
            EXPECT_LE (n, n_threads);
            sum += n;
          }
        EXPECT_EQ (sum, count);
      }
}

TEST (SpeedSelectBest, LocalMaximaByQuality)
{
  struct Case
  {
    std::vector<SpeedSync::Score> scores;
    size_t                        n;
    std::vector<double>           kept_speeds;
  };
  const Case cases[] = {
    // of two equal neighbours only the first (lower speed) is a kept maximum
    { { { 1.0, 0.1 }, { 1.1, 0.5 }, { 1.2, 0.5 }, { 1.3, 0.2 } }, 5, { 1.1 } },
    { { { 0.95, 0.7 } }, 1, { 0.95 } },
    { {}, 3, {} },
    // unsorted input; maxima ranked by quality, then truncated to n
    { { { 1.3, 0.6 }, { 1.0, 0.2 }, { 1.2, 0.1 }, { 1.1, 0.1 }, { 0.9, 0.8 }, { 1.4, 0.3 } }, 2, { 0.9, 1.3 } },
    { { { 1.3, 0.6 }, { 1.0, 0.2 }, { 1.2, 0.1 }, { 1.1, 0.1 }, { 0.9, 0.8 }, { 1.4, 0.3 } }, 9, { 0.9, 1.3 } },
    // equal qualities keep the order of speed
    { { { 1.0, 0.5 }, { 1.1, 0.1 }, { 1.2, 0.5 }, { 1.3, 0.1 }, { 0.8, 0.5 }, { 0.9, 0.1 } }, 2, { 0.8, 1.0 } },
  };
  for (const auto& c : cases)
    {
      auto scores = c.scores;
      select_n_best_scores (scores, c.n);
      EXPECT_EQ (speeds_of (scores), c.kept_speeds);
    }
}

TEST (SpeedSmoothing, FindsThePeakOfTheSmoothedScores)
{
  // a noisy peak at 1.0123 sampled every 0.00005: the raised cosine kernel
  // (half-width 0.001) puts the smoothed maximum at the centre of mass
  std::vector<SpeedSync::Score> scores;
  for (int i = -40; i <= 40; i++)
    {
      const double wobble = (i % 3 == 0) ? 0.05 : 0;   // a spike off the centre must not win
      scores.push_back ({ 1.0123 + i * 0.00005, std::max (0.0, 1.0 - std::abs (i) * 0.04) + wobble });
    }
  std::reverse (scores.begin(), scores.end());   // input order does not matter
  EXPECT_NEAR (score_smooth_find_best (scores, 1.0 - 1.00005, 20.0), 1.0123, 2e-6);

  // nothing to smooth: no speed
  EXPECT_EQ (score_smooth_find_best ({}, 1.0 - 1.00005, 20.0), 0.0);
  EXPECT_EQ (score_smooth_find_best ({ { 1.02, 0.9 } }, 1.0 - 1.00005, 20.0), 0.0);
}

TEST (SpeedClip, LocationWithinTheInput)
{
  // 10 s stereo, every value its own frame index, so the clip shows where it came from
  const int          rate = 1000;
  std::vector<float> samples (10 * rate * 2);
  for (size_t i = 0; i < samples.size(); i++)
    samples[i] = i / 2;
  const WavData wav_data (samples, 2, rate, 24);

  struct Case { double location, seconds; size_t first_frame, n_frames; };
  const Case cases[] = {
    { 0.0, 4.0, 0, 4000 },
    { 0.5, 4.0, 3000, 4000 },
    { 1.0, 4.0, 6000, 4000 },
    { 0.25, 2.5, 1875, 2500 },
    { 0.7, 12.0, 0, 10000 },   // longer than the input: the whole input
  };
  for (const auto& c : cases)
    {
      const WavData clip = get_speed_clip (c.location, wav_data, c.seconds);
      EXPECT_EQ (clip.n_frames(), c.n_frames) << c.location;
      EXPECT_EQ (clip.n_channels(), 2);
      EXPECT_EQ (clip.sample_rate(), rate);
      EXPECT_EQ (clip.bit_depth(), 24);
      if (clip.n_frames())
        {
          EXPECT_EQ (clip.samples()[0], c.first_frame) << c.location;
          EXPECT_EQ (clip.samples().back(), c.first_frame + c.n_frames - 1) << c.location;
        }
    }
}

TEST (SpeedClip, KeyedContentDependentLocations)
{
  const WavData a = make_signal (44100 * 3, 2);
  WavData       b = a;
  for (float& v : b.mutable_samples())   // the same audio, a little quieter
    v *= 0.9f;
  Key other_key;
  other_key.set_test_key (42);

  const auto locations = get_clip_locations (Key(), a, 5);
  ASSERT_EQ (locations.size(), 5u);
  for (double location : locations)
    {
      EXPECT_GE (location, 0.0);
      EXPECT_LE (location, 1.0);
    }
  EXPECT_EQ (get_clip_locations (Key(), a, 5), locations);
  EXPECT_NE (get_clip_locations (other_key, a, 5), locations);
  EXPECT_NE (get_clip_locations (Key(), b, 5), locations);
}

TEST (SpeedClip, BestLocationIsTheMostEnergetic)
{
  // 20 s of quiet signal with 4 loud seconds: of the candidates, the clip
  // with the largest energy is chosen
  WavData wav_data = make_signal (44100 * 20, 1, 44100, 0.01);
  for (size_t i = 44100 * 13; i < 44100 * 17; i++)
    wav_data.mutable_samples()[i] *= 50;

  const double seconds = 5;
  double best_energy = -1, expected = -1;
  for (double location : get_clip_locations (Key(), wav_data, 5))
    {
      const WavData clip = get_speed_clip (location, wav_data, seconds);
      double        energy = 0;
      for (float v : clip.samples())
        energy += v * v;
      if (energy > best_energy)
        {
          best_energy = energy;
          expected = location;
        }
    }
  EXPECT_EQ (get_best_clip_location (Key(), wav_data, seconds, 5), expected);

  // no energy anywhere: the start
  const WavData silence (std::vector<float> (44100 * 20), 1, 44100, 16);
  EXPECT_EQ (get_best_clip_location (Key(), silence, seconds, 5), 0.0);
}

TEST (SpeedSyncMags, SummedBandsOfHalfRateSpectra)
{
  // 3 s stereo at 44100 Hz; centre 1.02 reads 3 / 1.02 s of it
  const WavData clip = make_signal (44100 * 3, 2);
  const double  center = 1.02;
  SpeedScanParams params { 3.0, 1.0007, 2, 0 };

  SpeedSync sync (Key(), clip, center);
  sync.prepare_mags (params);

  // the same values computed directly, one row at a time
  const WavData half = resample_ratio_truncate (clip, center * 0.5, 22050, params.seconds / center);
  int rows = 0;
  while (rows * 128 + 512 < int (half.n_frames()))
    rows++;
  const MagMatrix& mags = sync.mags();
  ASSERT_EQ (mags.rows(), rows);
  ASSERT_EQ (mags.cols(), 510);

  SyncFinder::SyncBits sync_bits = SyncFinder::get_sync_bits (Key(), SyncFinder::Mode::BLOCK);
  std::vector<SyncFinder::FrameBit> by_frame;
  for (const auto& bit : sync_bits)
    by_frame.insert (by_frame.end(), bit.begin(), bit.end());
  std::sort (by_frame.begin(), by_frame.end(), [] (auto& a, auto& b) { return a.frame < b.frame; });

  const std::vector<float> window = FFTAnalyzer::gen_normalized_window (512);
  FFTProcessor             fft (512);
  for (int row : { 0, 1, 17, rows / 2, rows - 1 })
    {
      std::vector<float> db (81);
      for (int ch = 0; ch < 2; ch++)
        {
          std::vector<float> in (512);
          for (int x = 0; x < 512; x++)
            in[x] = half.samples()[(row * 128 + x) * 2 + ch] * window[x];
          const auto out = fft.fft (in);
          for (int k = 20; k <= 100; k++)
            db[k - 20] += db_from_complex (out[k], -96);
        }
      for (int j : { 0, 1, 200, 509 })
        {
          float umag = 0, dmag = 0;
          for (int b : by_frame[j].up)
            umag += db[b];
          for (int b : by_frame[j].down)
            dmag += db[b];
          EXPECT_EQ (mags (row, j).umag, umag) << "row " << row << " col " << j;
          EXPECT_EQ (mags (row, j).dmag, dmag) << "row " << row << " col " << j;
        }
    }
}

TEST (SpeedSyncCompare, SilenceScoresNothing)
{
  const WavData silence (std::vector<float> (44100 * 2), 1, 44100, 16);
  SpeedSync     sync (Key(), silence, 1.0);
  sync.prepare_mags ({ 2.0, 1.0007, 1, 0 });
  for (double r : { 0.9993, 1.0, 1.0007 })
    {
      const SpeedSync::Score score = sync.compare (r);
      EXPECT_EQ (score.speed, 0.0);
      EXPECT_EQ (score.quality, 0.0);
    }
}

TEST (DetectSpeed, ShortAndSilentInput)
{
  std::vector<DetectSpeedResult> results;

  // below a quarter of a second nothing runs and nothing is printed
  EXPECT_EQ (detect_speed_output ({ Key() }, make_signal (8820, 2), results), "");
  EXPECT_TRUE (results.empty());

  /* exactly a quarter of a second: the search runs and reports, for each
   * key (what it finds in so little unmarked audio is noise) */
  Key other_key;
  other_key.set_test_key (7);
  const std::string out = detect_speed_output ({ Key(), other_key }, make_signal (11025, 2), results);
  // two lines "detect_speed <speed> <quality> -1.0000"
  std::istringstream out_lines (out);
  int                n_lines = 0;
  for (std::string line; std::getline (out_lines, line); n_lines++)
    {
      const std::vector<std::string> parts = split_at_spaces (line);
      ASSERT_EQ (parts.size(), 4u) << out;
      EXPECT_EQ (parts[0], "detect_speed") << out;
      EXPECT_TRUE (consists_of (parts[1], "0123456789.")) << out;
      EXPECT_TRUE (consists_of (parts[2], "0123456789.")) << out;
      EXPECT_EQ (parts[3], "-1.0000") << out;
    }
  EXPECT_EQ (n_lines, 2) << out;
  EXPECT_TRUE (!out.empty() && out.back() == '\n') << out;
  EXPECT_LE (results.size(), 2u);

  // digital silence finds no block anywhere; no speed, no crash
  const WavData silence (std::vector<float> (44100 * 2 * 2), 2, 44100, 16);
  EXPECT_EQ (detect_speed_output ({ Key() }, silence, results), "detect_speed 0.000000 0.000000 -1.0000\n");
  EXPECT_TRUE (results.empty());
}

/* ---------------------------------------------------------------------------
 * end to end
 */

const std::string message = "0123456789abcdef0123456789abcdef";

struct DetectLine
{
  double speed = 0;
  double quality = 0;
  double error = 0;
};

// the "detect_speed" lines of a run's output
std::vector<DetectLine>
detect_lines (const std::string& out)
{
  std::vector<DetectLine> lines;
  std::istringstream      in (out);
  for (std::string line; std::getline (in, line);)
    {
      const std::vector<std::string> p = split_at_spaces (line);
      if (p.size() == 4 && p[0] == "detect_speed" && is_fixed_point (p[1], 6) && is_fixed_point (p[2], 6) &&
          is_fixed_point (p[3], 4, true))
        lines.push_back ({ std::stod (p[1]), std::stod (p[2]), std::stod (p[3]) });
    }
  return lines;
}

bool
has_line_starting (const std::string& out, const std::string& prefix)
{
  std::istringstream in (out);
  for (std::string line; std::getline (in, line);)
    if (line.rfind (prefix, 0) == 0)
      return true;
  return false;
}

// the matching pattern lines of a run and whether each is a speed pattern
std::vector<bool>
matches_speed_flags (const std::string& out)
{
  std::vector<bool>  flags;
  std::istringstream in (out);
  for (std::string line; std::getline (in, line);)
    if (line.rfind ("pattern", 0) == 0 && line.find (" " + message + " ") != std::string::npos)
      flags.push_back (line.ends_with ("SPEED"));
  return flags;
}

RunResult
quiltone_threads (int n_threads, const std::vector<std::string>& args)
{
  std::vector<std::string> argv { "env", "QUILTONE_TEST_THREADS=" + std::to_string (n_threads), QUILTONE_BIN };
  argv.insert (argv.end(), args.begin(), args.end());
  return testutil::run (argv);
}

class SpeedTest : public testing::Test
{
protected:
  static testutil::TempDir *dir;
  static std::string        marked;   // 62 s of broadband audio with one whole block
  static std::string        fast;     // played 2 % faster (quiltone test-change-speed)
  static std::string        slow;     // played 3 % slower (sox speed)

  static void
  SetUpTestSuite()
  {
    dir = new testutil::TempDir();
    const std::string in = dir->path ("in.wav");
    marked = dir->path ("marked.wav");
    fast = dir->path ("fast.wav");
    slow = dir->path ("slow.wav");

    // pink noise under two tones, repeatable (-R); mono keeps the search quick
    sh ("sox -R -n -r 44100 -c 1 -b 16 " + in + " synth 62 pinknoise synth 62 sine mix 220 synth 62 sine mix 660 vol 0.3");
    check (testutil::quiltone ({ "add", in, marked, message }));
    check (testutil::quiltone ({ "test-change-speed", marked, fast, "1.02" }));
    sh ("sox " + marked + " " + slow + " speed 0.97");
  }
  static void
  TearDownTestSuite()
  {
    delete dir;
    dir = nullptr;
  }
  static void
  sh (const std::string& command)
  {
    check (testutil::shell (command));
  }
  static void
  check (const RunResult& r)
  {
    ASSERT_EQ (r.status, 0) << r.err;
  }
};
testutil::TempDir *SpeedTest::dir = nullptr;
std::string        SpeedTest::marked;
std::string        SpeedTest::fast;
std::string        SpeedTest::slow;

TEST_F (SpeedTest, FastAndSlowReplayAreFoundAndDecoded)
{
  struct Case { std::string file; double speed; std::string test_speed; };
  const Case cases[] = {
    { fast, 1.02, "1.02" },   // test-change-speed takes its factor in single precision
    { slow, 0.97, "" },       // an outside tool
  };
  for (const auto& c : cases)
    {
      std::vector<std::string> args { "cmp", "--detect-speed", c.file, message };
      if (!c.test_speed.empty())
        args.insert (args.begin() + 1, { "--test-speed", c.test_speed });
      const RunResult r = quiltone_threads (5, args);
      ASSERT_EQ (r.status, 0) << c.file << "\n" << r.out << r.err;

      // the detect line comes first, before the patterns
      const auto lines = detect_lines (r.out);
      ASSERT_EQ (lines.size(), 1u) << r.out;
      EXPECT_EQ (r.out.rfind ("detect_speed ", 0), 0u) << r.out;
      EXPECT_NEAR (lines[0].speed, c.speed, c.speed * 0.001) << r.out;
      EXPECT_GT (lines[0].quality, 0.4);
      if (c.test_speed.empty())
        EXPECT_EQ (lines[0].error, -1.0);
      else
        EXPECT_NEAR (lines[0].error, 100 * std::abs (lines[0].speed - 1.02f) / 1.02f, 0.00011);

      // the message is decoded by the speed pass, and only there
      char speed_line[64];
      snprintf (speed_line, sizeof speed_line, "speed %.6f\n", lines[0].speed);
      EXPECT_NE (r.out.find (speed_line), std::string::npos) << r.out;
      const auto flags = matches_speed_flags (r.out);
      EXPECT_FALSE (flags.empty()) << r.out;
      for (bool is_speed : flags)
        EXPECT_TRUE (is_speed) << r.out;
    }
}

TEST_F (SpeedTest, SameOutputForAnyNumberOfThreads)
{
  const std::vector<std::string> args { "cmp", "--detect-speed", "--json", dir->path ("one.json"), fast, message };
  const RunResult one = quiltone_threads (1, args);

  std::vector<std::string> args_many = args;
  args_many[3] = dir->path ("many.json");
  const RunResult many = quiltone_threads (3, args_many);

  ASSERT_EQ (one.status, 0) << one.err;
  EXPECT_EQ (one.out, many.out);
  EXPECT_EQ (testutil::read_file (dir->path ("one.json")), testutil::read_file (dir->path ("many.json")));
  // the JSON carries the speed of the speed pass
  const std::string json = testutil::read_file (dir->path ("one.json"));
  const std::string prefix = "\"speed\": 1.0";   // followed by [12][0-9]{4}
  bool              has_speed = false;
  for (size_t pos = json.find (prefix); pos != std::string::npos; pos = json.find (prefix, pos + 1))
    {
      const std::string digits = json.substr (pos + prefix.size(), 5);
      if (digits.size() == 5 && (digits[0] == '1' || digits[0] == '2') && consists_of (digits.substr (1), "0123456789"))
        has_speed = true;
    }
  EXPECT_TRUE (has_speed) << json;
}

TEST_F (SpeedTest, UnchangedSpeedGivesNoSpeedPass)
{
  const RunResult r = quiltone_threads (4, { "cmp", "--detect-speed", marked, message });
  ASSERT_EQ (r.status, 0) << r.out << r.err;

  const auto lines = detect_lines (r.out);
  ASSERT_EQ (lines.size(), 1u) << r.out;
  EXPECT_NEAR (lines[0].speed, 1.0, 0.0001) << r.out;
  EXPECT_FALSE (has_line_starting (r.out, "speed ")) << r.out;
  const auto flags = matches_speed_flags (r.out);
  EXPECT_FALSE (flags.empty()) << r.out;
  for (bool is_speed : flags)
    EXPECT_FALSE (is_speed) << r.out;
}

TEST_F (SpeedTest, SilenceAndShortInputs)
{
  const std::string silence = dir->path ("silence.wav");
  const std::string short_input = dir->path ("short.wav");
  sh ("sox -D -n -r 44100 -c 2 -b 16 " + silence + " trim 0 3");   // -D: digital silence, no dither
  sh ("sox -R -n -r 44100 -c 1 -b 16 " + short_input + " synth 0.2 pinknoise");

  const std::string none_found = "detect_speed 0.000000 0.000000 -1.0000\n";
  struct Case { std::vector<std::string> args; int status; std::string detect_line; };
  const Case cases[] = {
    // cmp on silence reports that no speed was found, and matches nothing
    { { "cmp", "--detect-speed", silence, message }, 1, none_found },
    // get prints no detect_speed line (the patient search, too, copes with silence)
    { { "get", "--detect-speed-patient", silence }, 0, "" },
    // too short to search: no line at all
    { { "cmp", "--detect-speed", short_input, message }, 1, "" },
  };
  for (const auto& c : cases)
    {
      const RunResult r = testutil::quiltone (c.args);
      const std::string what = c.args[0] + " " + c.args[1] + " " + c.args[2];
      EXPECT_EQ (r.status, c.status) << what << "\n" << r.err;
      EXPECT_EQ (r.err, "") << what;
      EXPECT_EQ (r.out.substr (0, c.detect_line.size()), c.detect_line) << what << "\n" << r.out;
      EXPECT_EQ (detect_lines (r.out).size(), c.detect_line.empty() ? 0u : 1u) << what << "\n" << r.out;
      EXPECT_FALSE (has_line_starting (r.out, "speed ")) << what;
      EXPECT_EQ (r.out.find ("SPEED"), std::string::npos) << what << "\n" << r.out;
    }
}

/* Music-like material (sustained chords with tremolo under speech) gives
 * strong sync evidence in every block, so a clip across the boundary between
 * an A block and the following B block carries evidence of both types. The
 * evidence of the two blocks has to add up, not cancel, for the speed to be
 * found in a clip this short. */
class SpeedBoundaryTest : public testing::Test
{
protected:
  static testutil::TempDir *dir;
  static std::string        input;   // 66 s of chords and speech, unmarked

  static void
  SetUpTestSuite()
  {
    dir = new testutil::TempDir();
    input = dir->path ("in.wav");

    // seventeen 4 s chords (root, major third, fifth, and a tenth up), with tremolo
    const char *roots[] = { "220", "247", "262", "196", "175", "233", "208", "185" };
    std::string chords;
    for (int k = 0; k < 17; k++)
      {
        const std::string root = roots[k % 8];
        const std::string chord = dir->path ("chord" + std::to_string (k) + ".wav");
        const double      r = std::stod (root);
        char              tones[256];
        snprintf (tones, sizeof tones, "synth 4 sine %s synth 4 sine mix %.2f synth 4 sine mix %.2f synth 4 sine mix %.2f",
                  root.c_str(), r * 1.26, r * 1.5, r * 2.52);
        sh ("sox -R -n -r 44100 -c 2 -b 16 " + chord + " " + tones + " tremolo 5 40 fade 0.05 4 0.05 vol 0.25");
        chords += " " + chord;
      }
    const std::string music = dir->path ("music.wav");
    sh ("sox" + chords + " " + music + " trim 0 66");

    std::string text;
    for (int j = 1; j <= 9; j++)
      text += "The quick brown fox jumps over the lazy dog number " + std::to_string (j) +
              ". Pack my box with five dozen liquor jugs. ";
    const std::string speech = dir->path ("speech.wav");
    sh ("espeak-ng -s 150 -w " + dir->path ("speech-raw.wav") + " '" + text + "' && sox " + dir->path ("speech-raw.wav") +
        " -r 44100 -c 2 -b 16 " + speech);
    sh ("sox -m " + music + " " + speech + " -b 16 " + input + " trim 0 66");
  }
  static void
  TearDownTestSuite()
  {
    delete dir;
    dir = nullptr;
  }
  static void
  sh (const std::string& command)
  {
    ASSERT_EQ (testutil::shell (command).status, 0) << command;
  }

  /* 15 s from 50 s on, played 2 % fast: with the default layout the second
   * block starts at 57.49 s, so the clip holds the end of an A block and
   * the start of a B block. */
  static std::string
  fast_clip (const std::string& name, const std::string& source)
  {
    const std::string clip = dir->path (name + "-clip.wav");
    const std::string fast = dir->path (name + "-fast.wav");
    sh ("sox " + source + " " + clip + " trim 50 15");
    EXPECT_EQ (testutil::quiltone ({ "test-change-speed", clip, fast, "1.02" }).status, 0);
    return fast;
  }
};
testutil::TempDir *SpeedBoundaryTest::dir = nullptr;
std::string        SpeedBoundaryTest::input;

/* Speeds beyond what the resampler converts are refused before anything is
 * sized by them: --try-speed 1000 used to allocate 10 GB for a 30 s input
 * first, and 1e9 overflowed the rate derived from it. Under a memory limit a
 * regression fails here instead of taking the machine's memory. */
TEST (SpeedRange, OutOfRangeSpeedsAreRefusedFirst)
{
  testutil::TempDir dir;
  const std::string in = dir.path ("in.wav"), out = dir.path ("out.wav");
  ASSERT_EQ (testutil::shell ("sox -R -n -r 44100 -c 2 -b 16 " + in + " synth 30 pinknoise vol 0.3").status, 0);

  struct Case { std::string args; std::string ratio; };
  const Case cases[] = {
    { "get --try-speed 1000 " + in, "1000.000000" },
    { "get --try-speed 100 " + in, "100.000000" },
    { "cmp --try-speed 1e9 " + in + " " + message, "1000000000.000000" },
    { "get --try-speed 0.05 " + in, "0.050000" },   // below the range: little to allocate, refused all the same
    { "test-change-speed " + in + " " + out + " 0.01", "100.000002" },   // 1 / speed, the speed in single precision
  };
#if defined (__SANITIZE_ADDRESS__)
  // the sanitizer reserves more address space than a limit would allow: its own bound on allocations instead
  const std::string limit = "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_allocation_size_mb=1024\"; ";
#else
  const std::string limit = "ulimit -v 1048576; ";
#endif
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.args);
      const RunResult r = testutil::shell (limit + "exec timeout 60 '" + std::string (QUILTONE_BIN) + "' " + c.args);
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.err, "quiltone: failed to setup vresampler with ratio=" + c.ratio + "\n");
      EXPECT_EQ (r.out, "");
    }
  EXPECT_FALSE (std::filesystem::exists (out));
}

TEST_F (SpeedBoundaryTest, ClipAcrossABlockBoundaryGivesItsSpeed)
{
  for (const char *key : { "1", "2", "3" })
    {
      const std::string marked = dir->path (std::string ("marked") + key + ".wav");
      ASSERT_EQ (testutil::quiltone ({ "add", "--test-key", key, input, marked, message }).status, 0);
      const std::string fast = fast_clip (std::string ("marked") + key, marked);

      const RunResult r = testutil::quiltone ({ "cmp", "--test-key", key, "--detect-speed", fast, message });
      EXPECT_EQ (r.status, 0) << "key " << key << "\n" << r.out << r.err;
      const auto lines = detect_lines (r.out);
      ASSERT_EQ (lines.size(), 1u) << r.out;
      // test-change-speed takes its factor in single precision
      EXPECT_NEAR (lines[0].speed, 1.02f, 1.02 * 0.001) << "key " << key;
      EXPECT_GT (lines[0].quality, 1.0) << "key " << key;
      EXPECT_FALSE (matches_speed_flags (r.out).empty()) << "key " << key << "\n" << r.out;
    }

  // the same clip without a mark: whatever speed the search settles on, nothing matches
  const RunResult r = testutil::quiltone ({ "cmp", "--test-key", "1", "--detect-speed", fast_clip ("unmarked", input),
                                            message });
  EXPECT_EQ (r.status, 1) << r.out << r.err;
  ASSERT_EQ (detect_lines (r.out).size(), 1u) << r.out;
  EXPECT_LT (detect_lines (r.out)[0].quality, 1.0) << r.out;
  EXPECT_TRUE (matches_speed_flags (r.out).empty()) << r.out;
}

} // namespace
