// Resampling: frame counts, alignment (an impulse stays where it belongs),
// the ratios that are refused, and the streaming form against the one-shot
// form.
#include "resample.hh"
#include "testutil.hh"
#include "wavdata.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

// Channel 0 gets a positive peak and the others a negative one, so the sign tells the channels
// apart after resampling. The position must be below n_frames, as it is used as an index
// unchecked.
WavData
impulse (size_t n_frames, int n_channels, int rate, size_t position)
{
  // The vector starts out as all zeros, so only the impulse frame needs to be set.
  std::vector<float> samples (n_frames * n_channels);
  for (int c = 0; c < n_channels; c++)
    samples[position * n_channels + c] = c ? -0.5f : 0.5f;
  return WavData (samples, n_channels, rate, 24);
}

// frame of the largest magnitude in channel c
size_t
peak_frame (const std::vector<float>& samples, int n_channels, int c = 0)
{
  // The comparison is strict, so the earliest of equally large frames wins, and an empty or silent
  // signal gives 0. The result counts frames, not values in the interleaved vector.
  size_t best = 0;
  for (size_t i = 0; i * n_channels < samples.size(); i++)
    if (std::fabs (samples[i * n_channels + c]) > std::fabs (samples[best * n_channels + c]))
      best = i;
  return best;
}

// A linear congruential generator makes the same samples for the same seed on each run, so
// failures can be repeated. The uint32_t arithmetic wraps by definition. Read as int32_t and
// scaled, the values lie in [-0.5, 0.5), which leaves headroom for filter overshoot.
std::vector<float>
noise (size_t n_values, uint32_t seed)
{
  std::vector<float> samples (n_values);
  for (auto& v : samples)
    {
      seed = seed * 1664525 + 1013904223;
      v = (int32_t (seed) / 2147483648.0) * 0.5;
    }
  return samples;
}

} // namespace

TEST (Resample, FrameCountsRoundHalfToEven)
{
  struct Case { int from; int to; size_t in_frames; size_t out_frames; };
  // The two halves together pin down the rounding. Rounding halves up would turn 500.5 into 501,
  // and cutting off would turn 501.5 into 501; only half-to-even gives both 500 and 502.
  const Case cases[] = {
    { 48000, 44100, 48000, 44100 },
    { 48000, 44100, 1000, 919 },     // 918.75
    { 44100, 22050, 1001, 500 },     // 500.5 goes to the even neighbour
    { 44100, 22050, 1003, 502 },     // 501.5 likewise
    { 22050, 44100, 777, 1554 },
    { 44100, 44101, 10000, 10000 },  // 10000.23; not a fixed-ratio pair
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (testing::Message() << c.from << " -> " << c.to << ", " << c.in_frames << " frames");
      // Two channels make a mix-up of frames and values visible, since the two counts then differ
      // by a factor of 2.
      const WavData in (noise (c.in_frames * 2, 1), 2, c.from, 16);
      const WavData out = resample (in, c.to);
      EXPECT_EQ (out.n_frames(), c.out_frames);
      EXPECT_EQ (out.n_values(), 2 * c.out_frames);
      EXPECT_EQ (out.sample_rate(), c.to);
      EXPECT_EQ (out.n_channels(), 2);
      EXPECT_EQ (out.bit_depth(), 16);
    }
}

TEST (Resample, ImpulseStaysAligned)
{
  struct Case { int from; int to; size_t position; size_t expected; };
  // The expected frame is position * to / from, and the positions are chosen to land on a whole
  // output frame, such as 480 * 44100 / 48000 = 441. For 44101 the exact place is 2000.05, so the
  // peak is still at frame 2000.
  const Case cases[] = {
    { 44100, 22050, 1000, 500 },
    { 48000, 44100, 480, 441 },
    { 22050, 44100, 300, 600 },
    { 44100, 44101, 2000, 2000 },    // through the variable-ratio resampler
    { 44100, 48000, 0, 0 },          // no lead-in lost at the very start
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (testing::Message() << c.from << " -> " << c.to);
      const WavData out = resample (impulse (4000, 2, c.from, c.position), c.to);
      // Both channels are checked, since a delay could affect just one of them.
      EXPECT_EQ (peak_frame (out.samples(), 2, 0), c.expected);
      EXPECT_EQ (peak_frame (out.samples(), 2, 1), c.expected);
      EXPECT_LT (out.samples()[c.expected * 2 + 1], 0);   // channels not swapped
    }
}

TEST (Resample, SameRateAndEmptyInput)
{
  const WavData in (noise (300, 7), 3, 32000, 24);
  const WavData same = resample (in, 32000);
  // Exact equality is intended: at the same rate the samples must come back untouched, without
  // passing through a filter.
  EXPECT_EQ (same.samples(), in.samples());
  EXPECT_EQ (same.sample_rate(), 32000);
  EXPECT_EQ (same.n_channels(), 3);

  // One input is default constructed and one has a real format but no samples. Channels and bit
  // depth are compared with the input's own values below, so the test does not depend on the
  // defaults.
  const WavData empties[] = { WavData(), WavData ({}, 2, 44100, 16) };
  for (const auto& empty : empties)
    {
      const WavData out = resample (empty, 48000);
      EXPECT_EQ (out.n_values(), 0u);
      EXPECT_EQ (out.sample_rate(), 48000);
      EXPECT_EQ (out.n_channels(), empty.n_channels());
      EXPECT_EQ (out.bit_depth(), empty.bit_depth());

      // The ratio and the new rate are separate arguments, and the rate must be set even when
      // there is nothing to convert.
      const WavData ratio_out = resample_ratio (empty, 0.5, 22050);
      EXPECT_EQ (ratio_out.n_values(), 0u);
      EXPECT_EQ (ratio_out.sample_rate(), 22050);
    }
}

TEST (ResampleRatio, TruncationAndFrameCounts)
{
  const WavData in (noise (44100 * 2, 3), 1, 44100, 16);   // 2 seconds
  struct Case { double ratio; double seconds; size_t out_frames; };
  // The limit is in seconds of input and applies before the ratio: 1.5 s are 66150 input frames,
  // and half of them makes 33075. A limit of 0, a negative one or one beyond the 2 seconds of
  // input leaves all 88200 frames in.
  const Case cases[] = {
    { 0.5, -1, 44100 },
    { 0.5, 0, 44100 },
    { 0.5, 10, 44100 },
    { 0.5, 1.5, 33075 },             // 66150 input frames
    { 1.25, 1.5, 82688 },            // 82687.5, to even
    { 1.0 / 1.1, 0.5, 20045 },       // 22050 / 1.1 = 20045.45
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (testing::Message() << "ratio " << c.ratio << ", " << c.seconds << " s");
      // The rate 12345 fits none of the ratios, which shows that it is only stored in the result
      // and plays no part in the frame count.
      const WavData out = resample_ratio_truncate (in, c.ratio, 12345, c.seconds);
      EXPECT_EQ (out.n_frames(), c.out_frames);
      EXPECT_EQ (out.sample_rate(), 12345);
    }
}

TEST (ResampleRatio, RatioOneKeepsLengthAndPosition)
{
  const WavData in = impulse (5000, 2, 44100, 1234);
  const WavData out = resample_ratio (in, 1.0, 44100);
  ASSERT_EQ (out.n_frames(), 5000u);
  EXPECT_EQ (peak_frame (out.samples(), 2, 0), 1234u);

  // well inside the passband the signal comes through unchanged
  std::vector<float> tone;
  // A 1000 Hz sine at half of full scale lies far below the filter's cutoff, so a wrong gain or a
  // shift in time would show up as a difference.
  for (int i = 0; i < 5000; i++)
    tone.push_back (0.5 * std::sin (2 * M_PI * 1000 * i / 44100));
  const WavData tone_out = resample_ratio (WavData (tone, 1, 44100, 16), 1.0, 44100);
  ASSERT_EQ (tone_out.n_values(), tone.size());
  // The first and last 100 frames are left out because the filter reaches beyond the signal there
  // and the tone starts and stops abruptly.
  for (size_t i = 100; i < tone.size() - 100; i++)
    ASSERT_NEAR (tone_out.samples()[i], tone[i], 1e-3) << "frame " << i;

  // a speed change moves the impulse by the ratio
  const WavData faster = resample_ratio (in, 0.8, 44100);
  EXPECT_EQ (faster.n_frames(), 4000u);
  // The exact place is 987.2, between two frames, hence the tolerance of one frame.
  EXPECT_NEAR (double (peak_frame (faster.samples(), 2, 0)), 1234 * 0.8, 1.0);
}

/* The check that callers make before deriving anything from a ratio refuses
 * exactly the ratios the conversion refuses, with its message. */
TEST (ResampleRatioDeathTest, CheckAgreesWithTheConversion)
{
  const WavData in (noise (1000 * 2, 5), 2, 44100, 16);
  // The text in shown is the ratio with six decimals, as it appears in the error message.
  struct Case { double ratio; const char *shown; bool refused; };
  // NAN needs its own case: comparisons with it are false, so a plain test for too small or too
  // large would let it pass.
  const Case cases[] = {
    { 1.0 / 16, "0.062500", false },   // the resampler's range ends here ...
    { 64, "64.000000", false },        // ... and here
    { 0.062, "0.062000", true },
    { 64.5, "64.500000", true },
    { 1e9, "1000000000.000000", true },
    { 0, "0.000000", true },
    { -1, "-1.000000", true },
    { NAN, "nan", true },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.shown);
      const std::string message = std::string ("quiltone: failed to setup vresampler with ratio=") + c.shown + "\n";
      if (c.refused)
        {
          // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
          // program. The message is matched as a regular expression against what the child wrote
          // to stderr.
          EXPECT_EXIT (check_resample_ratio (c.ratio, 2), testing::ExitedWithCode (1), message);
          EXPECT_EXIT (resample_ratio (in, c.ratio, 44100), testing::ExitedWithCode (1), message);
        }
      else
        {
          // An accepted ratio is checked in this process, where a wrong refusal would end the
          // whole test run.
          check_resample_ratio (c.ratio, 2);
          // nearbyint() rounds halves to even by default, like the conversion: 1000 / 16 = 62.5
          // gives 62 frames.
          EXPECT_EQ (resample_ratio (in, c.ratio, 44100).n_frames(), size_t (std::nearbyint (1000 * c.ratio)));
        }
    }
}

TEST (ResamplerImpl, SameRateGivesNoResampler)
{
  testing::internal::CaptureStderr();
  // No resampler is needed for equal rates, so the null result is a normal answer and must not
  // print an error.
  EXPECT_FALSE (ResamplerImpl::create (2, 44100, 44100));
  EXPECT_EQ (testing::internal::GetCapturedStderr(), "");
}

TEST (ResamplerImpl, StreamMatchesOneShotConversion)
{
  // fed in irregular blocks, the stream must produce what the one-shot
  // conversion produces: same alignment, same values, about the same length
  struct Case { int from; int to; };
  // The last pair is the one without a fixed ratio, so the variable-ratio resampler is compared as
  // well.
  const Case cases[] = { { 48000, 44100 }, { 44100, 22050 }, { 16000, 44100 }, { 44100, 44101 } };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (testing::Message() << c.from << " -> " << c.to);
      const size_t       n_frames = 20000;
      const WavData      in (noise (n_frames * 2, 11), 2, c.from, 16);
      const WavData      expected = resample (in, c.to);

      auto resampler = ResamplerImpl::create (2, c.from, c.to);
      ASSERT_TRUE (resampler);

      // an empty first write only runs the lead-in
      resampler->write_frames ({});
      EXPECT_EQ (resampler->can_read_frames(), 0u);

      std::vector<float> out;
      size_t pos = 0, block = 1;
      // The blocks grow to 9841 frames, and the tenth is cut to the 5243 that are left. This
      // covers writes far smaller and far larger than the filter needs at once.
      while (pos < n_frames)
        {
          const size_t n = std::min (block, n_frames - pos);
          resampler->write_frames (std::vector<float> (in.samples().begin() + pos * 2,
                                                       in.samples().begin() + (pos + n) * 2));
          pos += n;
          block = block * 3 + 1;   // 1, 4, 13, ... frames
          // Only half of what is available is taken, so output stays queued across the next write
          // and its order is tested too.
          const auto got = resampler->read_frames (resampler->can_read_frames() / 2);
          out.insert (out.end(), got.begin(), got.end());
        }
      // The last input frames are still inside the filter at this point. Without this call the end
      // of the signal would be missing from the output.
      resampler->write_trailing_frames();
      const auto rest = resampler->read_frames (resampler->can_read_frames());
      out.insert (out.end(), rest.begin(), rest.end());
      EXPECT_EQ (resampler->can_read_frames(), 0u);

      // The stream does not know the total length in advance, so its frame count may differ
      // slightly from the rounded one. The check also ensures that the value comparison below does
      // not run over an empty range.
      EXPECT_NEAR (double (out.size() / 2), double (expected.n_frames()), 2);
      const size_t common = std::min (out.size(), expected.n_values());
      for (size_t i = 0; i < common; i++)
        ASSERT_NEAR (out[i], expected.samples()[i], 1e-6) << "value " << i;
    }
}

TEST (ResamplerImpl, ImpulseAtFrameZeroPeaksAtFrameZero)
{
  auto resampler = ResamplerImpl::create (1, 48000, 44100);
  ASSERT_TRUE (resampler);
  std::vector<float> in (3000);
  in[0] = 1;
  resampler->write_frames (in);
  resampler->write_trailing_frames();
  const auto out = resampler->read_frames (resampler->can_read_frames());
  // The exact length is 2756.25 frames.
  EXPECT_NEAR (double (out.size()), 3000 * 44100.0 / 48000, 2);
  EXPECT_EQ (peak_frame (out, 1), 0u);
}

TEST (ResamplerImpl, SkipStandsForLeadingSilence)
{
  // skipping n frames of silence must leave the stream exactly where writing
  // n zero frames would have left it, minus the reported output frames
  struct Case { int from; int to; size_t skip; };
  // For scale, 1024 * 100 frames at 48000 Hz are two whole seconds and 6400 frames.
  const Case cases[] = {
    { 48000, 44100, 1024 * 100 },   // whole seconds jumped over
    { 44100, 48000, 1024 * 10 },    // less than a second
    { 48000, 22050, 97280 },        // the jumped-over seconds end past the last whole block
    { 44100, 8000, 90112 },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (testing::Message() << c.from << " -> " << c.to << ", skip " << c.skip);
      const std::vector<float> signal = noise (5000, 5);

      auto skipping = ResamplerImpl::create (1, c.from, c.to);
      auto writing = ResamplerImpl::create (1, c.from, c.to);
      ASSERT_TRUE (skipping && writing);

      // The return value counts output frames that the skipping stream will not deliver, so the
      // caller has to add them to its position.
      const size_t skipped = skipping->skip (c.skip);
      EXPECT_EQ (skipped % 1024, 0u);
      // For the first case the ideal count is 94080, which is not a multiple of 1024. The
      // tolerance therefore has to cover a whole block and a little more.
      EXPECT_NEAR (double (skipped), c.skip * double (c.to) / c.from, 1024 + 64);

      writing->write_frames (std::vector<float> (c.skip));
      // Both streams get the same signal and the same ending, so the only difference left is how
      // they got past the silence.
      for (auto *r : { skipping.get(), writing.get() })
        {
          r->write_frames (signal);
          r->write_trailing_frames();
        }
      auto reference = writing->read_frames (writing->can_read_frames());
      // This guards the erase below, which would run past the end of a shorter vector.
      ASSERT_GE (reference.size(), skipped);
      reference.erase (reference.begin(), reference.begin() + skipped);

      const auto out = skipping->read_frames (skipping->can_read_frames());
      // The lengths must agree exactly, as an offset of even one frame would mean that the skip
      // lost its alignment.
      ASSERT_EQ (out.size(), reference.size());
      for (size_t i = 0; i < out.size(); i++)
        ASSERT_NEAR (out[i], reference[i], 1e-6) << "frame " << i;
    }
}
