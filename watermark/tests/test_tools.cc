// The test and tool commands, run through the built program on small files
// made here.
#include "random.hh"
#include "shortcode.hh"
#include "testutil.hh"
#include "wavdata.hh"
#include "wmcommon.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using testutil::quiltone;

namespace {

// A 16-bit file whose values are exact 16-bit steps, so loading gives them back unchanged.
WavData
make_wav (size_t n_frames, int n_channels, int rate, double amplitude = 0.5)
{
  // Samples are interleaved, so the vector holds n_frames times n_channels values: 1000 stereo
  // frames give 2000.
  std::vector<float> samples (n_frames * n_channels);
  for (size_t i = 0; i < samples.size(); i++)
    {
      // The index counts values, not frames. The 0.3 phase step, chosen by i % n_channels, sets
      // the channels apart, so swapped or mixed channels would not compare equal. The product of
      // sine and cosine never exceeds the amplitude, which keeps 0.5 and 0.25 well inside the
      // 16-bit range.
      const double v = amplitude * std::sin (i * 0.0123 + 0.3 * (i % n_channels)) * std::cos (i * 0.00071);
      // Rounding to whole multiples of 1/32768 is what lets the tests below compare samples with
      // EXPECT_EQ instead of a tolerance. A float holds such a step exactly.
      samples[i] = std::round (v * 32768) / 32768;
    }
  return WavData (samples, n_channels, rate, 16);
}

// ASSERT_FALSE returns from the function it stands in, so it needs a void function. It leaves only
// this helper: after a failed save the calling test is marked as failed but goes on.
void
save (const WavData& wav_data, const std::string& path)
{
  Error err = wav_data.save (path);
  ASSERT_FALSE (err) << err.message();
}

// This returns a value, so it can only use EXPECT. After a failed load the caller gets whatever
// wav_data then holds, and its later checks run on that.
WavData
load (const std::string& path)
{
  WavData wav_data;
  Error   err = wav_data.load (path);
  EXPECT_FALSE (err) << path << ": " << err.message();
  return wav_data;
}

// Begin and end count single values, not frames, so callers multiply frame numbers by the channel
// count. There is no range check: begin must not exceed end, and end must not exceed the number of
// samples.
std::vector<float>
values (const WavData& wav_data, size_t begin, size_t end)
{
  return std::vector<float> (wav_data.samples().begin() + begin, wav_data.samples().begin() + end);
}

void
expect_format (const WavData& wav_data, int n_channels, int rate, int bits)
{
  EXPECT_EQ (wav_data.n_channels(), n_channels);
  EXPECT_EQ (wav_data.sample_rate(), rate);
  EXPECT_EQ (wav_data.bit_depth(), bits);
}

} // namespace

// Three lengths surround the limit: 200 s is cut, exactly 165 s is still accepted, and 164 s is
// refused without leaving an output file.
TEST (Gentest, CutsTheFirst165Seconds)
{
  testutil::TempDir dir;
  const int rate = 1000;   // keeps the files small
  save (make_wav (200 * rate, 2, rate), dir.path ("long.wav"));
  save (make_wav (164 * rate, 1, rate), dir.path ("short.wav"));
  save (make_wav (165 * rate, 1, rate), dir.path ("exact.wav"));

  auto r = quiltone ({ "gentest", dir.path ("long.wav"), dir.path ("out.wav") });
  ASSERT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "generating test sample from '" + dir.path ("long.wav") + "' to '" + dir.path ("out.wav") + "'\n");
  WavData in = load (dir.path ("long.wav")), out = load (dir.path ("out.wav"));
  expect_format (out, 2, rate, 16);
  // At 1000 frames per second in stereo the cut keeps 165 * 1000 * 2 = 330000 values, and they
  // must be the input's first ones, unchanged.
  EXPECT_EQ (out.samples(), values (in, 0, 165 * rate * 2));

  r = quiltone ({ "gentest", dir.path ("exact.wav"), dir.path ("out2.wav") });
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (load (dir.path ("out2.wav")).n_frames(), 165u * rate);

  r = quiltone ({ "gentest", dir.path ("short.wav"), dir.path ("out3.wav") });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, "quiltone: input file " + dir.path ("short.wav") + " too short\n");
  EXPECT_FALSE (std::filesystem::exists (dir.path ("out3.wav")));
}

// On standard output the progress line would corrupt the WAV stream.
TEST (Gentest, StandardOutputCarriesOnlyTheWav)
{
  testutil::TempDir dir;
  save (make_wav (170 * 100, 1, 100), dir.path ("in.wav"));

  auto r = quiltone ({ "gentest", dir.path ("in.wav"), "-" });
  ASSERT_EQ (r.status, 0) << r.err;
  // With a file as output this line goes to standard output, as the test above expects. With "-"
  // it has to move to standard error, since standard output then carries the audio.
  EXPECT_EQ (r.err, "generating test sample from '" + dir.path ("in.wav") + "' to '-'\n");
  ASSERT_GE (r.out.size(), 4u);
  EXPECT_EQ (r.out.substr (0, 4), "RIFF");
  // Loading the captured bytes again checks the whole stream, not just its first four letters: 165
  // s at 100 frames per second are 16500 of the 17000 frames.
  testutil::write_file (dir.path ("piped.wav"), r.out);
  EXPECT_EQ (load (dir.path ("piped.wav")).n_frames(), 165u * 100);
}

TEST (CutStart, KeepsFramesFromTheCount)
{
  testutil::TempDir dir;
  const std::string in_path = dir.path ("in.wav");
  save (make_wav (1000, 2, 8000), in_path);
  WavData in = load (in_path);

  // The count is given as text because its parsing is tested too: "0x10" is read as hexadecimal
  // 16. The leading space in " -5" keeps the argument from beginning with a dash, as the options
  // do.
  struct Case { std::string count; size_t first_frame; };
  const Case cases[] = {
    { "0",      0 },
    { "10",     10 },
    { "0x10",   16 },
    { "999",    999 },
    { "1000",   1000 },   // nothing left
    { "5000",   1000 },
    { " -5",    1000 },   // negative counts, taken as unsigned, are beyond the end
    { "2147483647", 1000 },
  };
  for (const auto& c : cases)
    {
      const std::string out_path = dir.path ("out.wav");
      auto r = quiltone ({ "cut-start", in_path, out_path, c.count });
      ASSERT_EQ (r.status, 0) << c.count << ": " << r.err;
      WavData out = load (out_path);
      expect_format (out, 2, 8000, 16);
      // A count of 10 must leave the values from index 20 on. For counts at or past the end the
      // expected range is 2000 to 2000, which is empty: the program still succeeds and writes a
      // loadable file with the right format and no frames.
      EXPECT_EQ (out.samples(), values (in, c.first_frame * 2, in.n_values())) << c.count;
    }

  auto r = quiltone ({ "cut-start", in_path, dir.path ("x.wav"), "ten" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, "quiltone: error during string->int conversion: ten\n");
}

TEST (TestSubtract, DifferenceOfTwoFiles)
{
  testutil::TempDir dir;
  // Both signals follow the same curve at different amplitudes. Their values are exact 16-bit
  // steps, so these objects can stand for the saved files in the comparison below.
  const WavData a = make_wav (1000, 2, 8000, 0.5), b = make_wav (800, 2, 8000, 0.25);
  save (a, dir.path ("a.wav"));
  save (b, dir.path ("b.wav"));
  save (make_wav (1000, 1, 8000), dir.path ("mono.wav"));

  // a file minus itself is silence
  auto r = quiltone ({ "test-subtract", dir.path ("a.wav"), dir.path ("a.wav"), dir.path ("zero.wav") });
  ASSERT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.err, "");
  WavData zero = load (dir.path ("zero.wav"));
  expect_format (zero, 2, 8000, 16);
  EXPECT_EQ (zero.samples(), std::vector<float> (2000, 0.0f));

  // different lengths: three warnings, the shorter length
  r = quiltone ({ "test-subtract", dir.path ("a.wav"), dir.path ("b.wav"), dir.path ("diff.wav") });
  ASSERT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.err, "quiltone: size mismatch: 200 frames\n"
                    " - " + dir.path ("a.wav") + " frames: 1000\n"
                    " - " + dir.path ("b.wav") + " frames: 800\n");
  WavData diff = load (dir.path ("diff.wav"));
  // The shorter file sets the length: 800 stereo frames are 1600 values. This has to be an ASSERT,
  // as the loop below indexes a and b by the length of diff.
  ASSERT_EQ (diff.n_values(), 1600u);
  for (size_t i = 0; i < diff.n_values(); i++)
    ASSERT_EQ (diff.samples()[i], a.samples()[i] - b.samples()[i]) << i;

  // the warnings survive --quiet
  r = quiltone ({ "--quiet", "test-subtract", dir.path ("b.wav"), dir.path ("a.wav"), dir.path ("diff2.wav") });
  EXPECT_EQ (r.status, 0);
  // The shorter file comes first this time, and the mismatch is still reported as 200 frames, not
  // as a negative number.
  EXPECT_NE (r.err.find ("quiltone: size mismatch: 200 frames\n"), std::string::npos);

  // Unlike a different length, a different channel count is an error: the command stops with
  // status 1 and writes no file.
  r = quiltone ({ "test-subtract", dir.path ("a.wav"), dir.path ("mono.wav"), dir.path ("bad.wav") });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, "quiltone: channel count mismatch: " + dir.path ("a.wav") + " has 2 channels, " +
                    dir.path ("mono.wav") + " has 1 channels\n");
  EXPECT_FALSE (std::filesystem::exists (dir.path ("bad.wav")));
}

TEST (TestSnr, SignalToDifferenceRatio)
{
  testutil::TempDir dir;
  const WavData orig = make_wav (4000, 2, 8000, 0.5);
  std::vector<float> louder = orig.samples();
  for (auto& v : louder)
    v *= 1.1f;   // the difference is a tenth of the signal
  save (orig, dir.path ("orig.wav"));
  // The peak rises to at most 0.55, so nothing clips. The scaled values are no longer exact 16-bit
  // steps, however, and saving them adds a small error to the difference.
  save (WavData (louder, 2, 8000, 16), dir.path ("louder.wav"));
  save (make_wav (3999, 2, 8000), dir.path ("shorter.wav"));
  // 8000 mono frames hold as many values as 4000 stereo frames, so comparing only the total number
  // of values would miss this mismatch. The frame counts differ as well, yet the channel message
  // is expected, so the channels have to be compared first.
  save (make_wav (8000, 1, 8000), dir.path ("mono.wav"));

  auto r = quiltone ({ "test-snr", dir.path ("orig.wav"), dir.path ("orig.wav") });
  EXPECT_EQ (r.status, 0);
  // Identical files have a difference of zero, which makes the ratio infinite. It is printed as
  // "inf" and is not an error.
  EXPECT_EQ (r.out, "inf\n");

  r = quiltone ({ "test-snr", dir.path ("orig.wav"), dir.path ("louder.wav") });
  EXPECT_EQ (r.status, 0) << r.err;
  // A difference of one tenth of the signal gives 20 * log10 (10) = 20 dB. The tolerance leaves
  // room for the 16-bit rounding of the louder file.
  EXPECT_NEAR (std::stod (r.out), 20.0, 0.05) << r.out;

  // one pipe as both inputs: the first is read whole before the second starts again at the top
  r = testutil::shell ("cat '" + dir.path ("orig.wav") + "' | '" + QUILTONE_BIN + "' test-snr - -");
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "inf\n");

  struct Case { const char *other; std::string err; };
  const Case cases[] = {
    { "shorter.wav", "quiltone: frame count mismatch: " + dir.path ("orig.wav") + " has 4000 frames, " +
                     dir.path ("shorter.wav") + " has 3999 frames\n" },
    { "mono.wav",    "quiltone: channel count mismatch: " + dir.path ("orig.wav") + " has 2 channels, " +
                     dir.path ("mono.wav") + " has 1 channels\n" },
  };
  for (const auto& c : cases)
    {
      r = quiltone ({ "test-snr", dir.path ("orig.wav"), dir.path (c.other) });
      EXPECT_EQ (r.status, 1) << c.other;
      EXPECT_EQ (r.out, "") << c.other;
      EXPECT_EQ (r.err, c.err);
    }
}

TEST (TestGenNoise, KeyedNoise)
{
  testutil::TempDir dir;
  auto r = quiltone ({ "test-gen-noise", "--test-key", "3", dir.path ("a.wav"), "0.5", "8000" });
  ASSERT_EQ (r.status, 0) << r.err;
  ASSERT_EQ (quiltone ({ "test-gen-noise", "--test-key", "3", dir.path ("b.wav"), "0.5", "8000" }).status, 0);
  ASSERT_EQ (quiltone ({ "test-gen-noise", "--test-key", "4", dir.path ("c.wav"), "0.5", "8000" }).status, 0);
  ASSERT_EQ (quiltone ({ "test-gen-noise", "--bits", "32", dir.path ("f.wav"), "0.0001", "44100" }).status, 0);

  WavData a = load (dir.path ("a.wav"));
  expect_format (a, 2, 8000, 16);
  EXPECT_EQ (a.n_frames(), 4000u);
  for (float v : a.samples())
    ASSERT_TRUE (v >= -1 && v <= 1) << v;
  // The same key must give the same file byte for byte, header included, while another key must
  // give other samples.
  EXPECT_EQ (testutil::read_file (dir.path ("a.wav")), testutil::read_file (dir.path ("b.wav")));
  EXPECT_NE (a.samples(), load (dir.path ("c.wav")).samples());

  // 32-bit output keeps the values as drawn, left and right alternating
  WavData f = load (dir.path ("f.wav"));
  expect_format (f, 2, 44100, 32);
  ASSERT_EQ (f.n_frames(), 4u);   // 4.41 frames, truncated
  // This repeats the program's draws for a run without a key option: default key, seed 0 and the
  // same stream. The draws must be taken one for each value in interleaved order, since a skipped
  // or extra draw would shift all later ones. 2 * x - 1 maps a draw of 0.75 to the sample 0.5.
  Random random (Key(), 0, Random::Stream::data_up_down);
  for (size_t i = 0; i < f.n_values(); i++)
    EXPECT_NEAR (f.samples()[i], float (2 * random.random_double() - 1), 1e-6) << i;

  // The two huge lengths fail at different points. 1e300 is beyond the range of a float and is
  // refused when parsed. 1e30 fits in a float, but at rate 8000 it means 8e33 frames, more than a
  // 64-bit count can hold, and is reported as out of memory.
  struct Case { std::vector<std::string> args; std::string err; };
  const Case cases[] = {
    { { " -1", "8000" },  "quiltone: test-gen-noise: bad length -1.000000, seconds must not be negative\n" },
    { { "1", "0" },       "quiltone: test-gen-noise: bad sample rate 0\n" },
    { { "1", " -8000" },  "quiltone: test-gen-noise: bad sample rate -8000\n" },
    { { "nan", "8000" },  "quiltone: error during string->float conversion: nan\n" },
    { { "1e300", "8000" }, "quiltone: error during string->float conversion: 1e300\n" },
    { { "1e30", "8000" }, "quiltone: out of memory\n" },
  };
  for (const auto& c : cases)
    {
      std::vector<std::string> args { "test-gen-noise", dir.path ("bad.wav") };
      args.insert (args.end(), c.args.begin(), c.args.end());
      r = quiltone (args);
      EXPECT_EQ (r.status, 1) << c.args[0] << " " << c.args[1];
      EXPECT_EQ (r.err, c.err);
    }
  EXPECT_FALSE (std::filesystem::exists (dir.path ("bad.wav")));
}

// The clip starts at a keyed position within the first two mark blocks,
// whose length follows the payload options.
TEST (TestClip, KeyedExcerpt)
{
  testutil::TempDir dir;
  const int rate = 4000;
  const std::string in_path = dir.path ("in.wav");
  save (make_wav (30 * rate, 2, rate), in_path);
  const WavData in = load (in_path);

  // The numeric fields repeat in this process what the options tell the program, so each row has
  // to be consistent in itself. A payload_short of 0 stands for the normal 128-bit payload.
  struct Case { std::vector<std::string> options; size_t payload_short; int frames_per_bit; int seed; int seconds; };
  const Case cases[] = {
    { {},                                           0,  2, 1, 2 },
    { {},                                           0,  2, 2, 2 },
    { { "--test-key", "9" },                        0,  2, 1, 5 },
    { { "--short", "16" },                          16, 2, 1, 2 },
    { { "--frames-per-bit", "4" },                  0,  4, 3, 1 },
  };
  testutil::ParamsGuard guard;
  for (const auto& c : cases)
    {
      Key key;
      // Only the first option is looked at, so a row that sets a key has to put --test-key first,
      // and its value has to be 9.
      if (!c.options.empty() && c.options[0] == "--test-key")
        key.set_test_key (9);
      Params::payload_size = c.payload_short ? c.payload_short : 128;
      Params::payload_short = c.payload_short != 0;
      if (c.payload_short)
        short_code_init (c.payload_short);
      Params::frames_per_bit = c.frames_per_bit;

      // Payload size, short code and frames per bit have to be set before this point, because the
      // frame counts are derived from them. A wrong block length would change the range of the
      // start position and with it each expected clip.
      const uint64_t block = (mark_sync_frame_count() + mark_data_frame_count()) * Params::frame_size;
      if (c.options.empty())
        {
          // For the default options the length is also checked against a fixed number, 2226 * 1024
          // = 2279424 frames, so a change of the block layout shows here and not only as a clip
          // that differs.
          EXPECT_EQ (block, 2226u * 1024);
        }
      Random   random (key, c.seed, Random::Stream::data_up_down);
      uint64_t start, end;
      do
        {
          // The draw covers the values of two stereo blocks and is halved to a frame number. With
          // the default block, a draw of 0.01 gives 91176 values and so start frame 45588; 2 s at
          // rate 4000 then end at 53588, inside the 120000 frames. A draw of 0.5 starts at frame
          // 2279424, past the end, and is repeated. The program has to reject the same draws, or
          // its clip starts elsewhere.
          start = uint64_t (double (2 * block * 2) * random.random_double()) / 2;
          end = start + uint64_t (c.seconds) * rate;
        }
      while (end >= in.n_frames());

      std::vector<std::string> args { "test-clip", in_path, dir.path ("clip.wav"), std::to_string (c.seed),
                                      std::to_string (c.seconds) };
      args.insert (args.end(), c.options.begin(), c.options.end());
      auto r = quiltone (args);
      ASSERT_EQ (r.status, 0) << r.err;
      WavData clip = load (dir.path ("clip.wav"));
      expect_format (clip, 2, rate, 16);
      EXPECT_EQ (clip.samples(), values (in, start * 2, end * 2)) << "seed " << c.seed;
    }

  // no clip fits: refused instead of drawing forever
  for (const char *seconds : { "30", "31", "0", " -1" })
    {
      // The input has 30 * 4000 = 120000 frames, and a clip has to end before that count. Even
      // from frame 0 a clip of 30 s ends at 120000, so no draw could be accepted. Zero and
      // negative lengths are refused with the same message.
      auto r = quiltone ({ "test-clip", in_path, dir.path ("none.wav"), "1", seconds });
      EXPECT_EQ (r.status, 1) << seconds;
      EXPECT_EQ (r.err, "quiltone: input file " + in_path + " too short\n");
    }
  auto r = quiltone ({ "test-clip", in_path, dir.path ("none.wav"), "1", "1", "--test-key", "1", "--test-key", "2" });
  EXPECT_EQ (r.err, "quiltone test-clip: watermark key can at most be set once (--key / --test-key option)\n");
  EXPECT_FALSE (std::filesystem::exists (dir.path ("none.wav")));
}

TEST (TestSpeed, KeyedSpeedInRange)
{
  std::vector<std::string> outputs;
  for (int seed = 0; seed < 6; seed++)
    {
      auto r = quiltone ({ "test-speed", std::to_string (seed) });
      ASSERT_EQ (r.status, 0) << r.err;
      // A second run with the same seed must print the same text, so the speed depends on nothing
      // that changes between runs.
      EXPECT_EQ (quiltone ({ "test-speed", std::to_string (seed) }).out, r.out);
      const double speed = std::stod (r.out);
      EXPECT_GE (speed, 0.85);
      EXPECT_LE (speed, 1.15);
      outputs.push_back (r.out);
    }
  // std::unique only drops equal neighbours, so the outputs have to be sorted first. Its result
  // equals end() only if all six seeds gave different speeds.
  std::sort (outputs.begin(), outputs.end());
  EXPECT_EQ (std::unique (outputs.begin(), outputs.end()), outputs.end());
}

TEST (TestChangeSpeed, ResamplesByTheInverseSpeed)
{
  testutil::TempDir dir;
  save (make_wav (8000, 2, 8000), dir.path ("in.wav"));

  struct Case { const char *speed; size_t frames; };
  // The expected length is the 8000 input frames divided by the speed: 8000 / 1.25 = 6400. All
  // four results are whole numbers, so no rounding rule comes into play.
  const Case cases[] = { { "2", 4000 }, { "0.5", 16000 }, { "1", 8000 }, { "1.25", 6400 } };
  for (const auto& c : cases)
    {
      auto r = quiltone ({ "test-change-speed", dir.path ("in.wav"), dir.path ("out.wav"), c.speed });
      ASSERT_EQ (r.status, 0) << r.err;
      WavData out = load (dir.path ("out.wav"));
      expect_format (out, 2, 8000, 16);   // the rate label stays
      EXPECT_EQ (out.n_frames(), c.frames) << c.speed;
    }
  for (const char *speed : { "0", " -1" })
    {
      auto r = quiltone ({ "test-change-speed", dir.path ("in.wav"), dir.path ("bad.wav"), speed });
      EXPECT_EQ (r.status, 1) << speed;
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test. The rest of the message is left open.
      EXPECT_EQ (r.err.rfind ("quiltone: ", 0), 0u) << r.err;
    }
  EXPECT_FALSE (std::filesystem::exists (dir.path ("bad.wav")));
}

TEST (TestResample, NewRate)
{
  testutil::TempDir dir;
  const std::string in_path = dir.path ("in.wav");
  save (make_wav (48000, 1, 48000), in_path);

  auto r = quiltone ({ "test-resample", in_path, dir.path ("44k.wav"), "44100" });
  ASSERT_EQ (r.status, 0) << r.err;
  WavData out = load (dir.path ("44k.wav"));
  expect_format (out, 1, 44100, 16);
  // One second of audio stays one second: 48000 frames at the old rate become 44100 at the new
  // one.
  EXPECT_EQ (out.n_frames(), 44100u);

  // the own rate gives a copy
  r = quiltone ({ "test-resample", in_path, dir.path ("same.wav"), "48000" });
  ASSERT_EQ (r.status, 0) << r.err;
  WavData same = load (dir.path ("same.wav"));
  expect_format (same, 1, 48000, 16);
  EXPECT_EQ (same.samples(), load (in_path).samples());

  r = quiltone ({ "test-resample", in_path, dir.path ("bad.wav"), "0" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, "quiltone: resampling from rate 48000 to rate 0 not supported.\n");
}

TEST (TestInfo, Properties)
{
  testutil::TempDir dir;
  save (make_wav (1000, 2, 8000), dir.path ("in.wav"));
  // make_wav only makes 16-bit data, so the 24-bit file comes from the noise command. 0.01 s at
  // rate 8000 is just under 80 frames once the length is a float, and truncation leaves 79.
  ASSERT_EQ (quiltone ({ "test-gen-noise", "--bits", "24", dir.path ("n24.wav"), "0.01", "8000" }).status, 0);

  struct Case { const char *file; const char *property; int status; std::string out; };
  const Case cases[] = {
    { "in.wav",  "frames",    0, "1000\n" },
    { "in.wav",  "bit_depth", 0, "16\n" },
    { "n24.wav", "bit_depth", 0, "24\n" },
    { "n24.wav", "frames",    0, "79\n" },   // 0.01 as a float is a little below 0.01
    { "in.wav",  "rate",      1, "" },
  };
  for (const auto& c : cases)
    {
      auto r = quiltone ({ "test-info", dir.path (c.file), c.property });
      EXPECT_EQ (r.status, c.status) << c.file << " " << c.property;
      EXPECT_EQ (r.out, c.out) << c.file << " " << c.property;
    }
  auto r = quiltone ({ "test-info", dir.path ("in.wav"), "rate" });
  EXPECT_EQ (r.err, "quiltone: unsupported property for test_info: rate\n");
}

// Every command that loads audio reports an unreadable input the same way,
// and writes nothing.
TEST (ToolCommands, LoadAndSaveErrors)
{
  testutil::TempDir dir;
  const std::string missing = dir.path ("missing.wav"), junk = dir.path ("junk.wav"), out = dir.path ("out.wav");
  // This file exists and can be read but has no WAV header, so loading fails on its content, while
  // the missing file already fails on opening.
  testutil::write_file (junk, std::string (2000, 'j'));
  save (make_wav (100, 1, 8000), dir.path ("ok.wav"));

  // "IN" marks where the bad input goes. test-subtract gets it as its second file, after one that
  // loads, so the error has to name the file that failed and not simply the first argument.
  const std::vector<std::vector<std::string>> commands = {
    { "gentest", "IN", out },
    { "cut-start", "IN", out, "0" },
    { "test-subtract", dir.path ("ok.wav"), "IN", out },
    { "test-snr", "IN", dir.path ("ok.wav") },
    { "test-clip", "IN", out, "1", "1" },
    { "test-change-speed", "IN", out, "1.1" },
    { "test-resample", "IN", out, "22050" },
    { "test-info", "IN", "frames" },
  };
  for (const std::string& in : { missing, junk })
    for (auto args : commands)
      {
        // args is a copy made for this round, so the table keeps its "IN" entries for the second
        // bad input.
        std::replace (args.begin(), args.end(), std::string ("IN"), in);
        auto r = quiltone (args);
        EXPECT_EQ (r.status, 1) << args[0] << " " << in;
        EXPECT_EQ (r.err.rfind ("quiltone: error loading " + in + ": ", 0), 0u) << args[0] << ": " << r.err;
        EXPECT_FALSE (std::filesystem::exists (out)) << args[0];
      }

  // Here the input loads and only the output directory is missing, so the failure has to be
  // reported as a saving error that names the output path.
  auto r = quiltone ({ "cut-start", dir.path ("ok.wav"), dir.path ("no/such/dir/out.wav"), "0" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err.rfind ("quiltone: error saving " + dir.path ("no/such/dir/out.wav") + ": ", 0), 0u) << r.err;
}
