// The look-ahead limiter: block buffering, untouched quiet audio, gain
// ramps around a peak, the ceiling, and silence skipped at the start.
#include "limiter.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

Limiter
make_limiter (int n_channels, int sample_rate, int block_ms, float ceiling)
{
  Limiter limiter (n_channels, sample_rate);
  limiter.set_block_size_ms (block_ms);
  limiter.set_ceiling (ceiling);
  return limiter;
}

// Feeds the input in uneven pieces, then silence until all of it is back.
std::vector<float>
run_all (Limiter& limiter, const std::vector<float>& input, int n_channels)
{
  std::vector<float> out;
  size_t pos = 0, piece = 1;
  while (pos < input.size())
    {
      const size_t n = std::min (piece * n_channels, input.size() - pos);
      std::vector<float> part = limiter.process (std::vector<float> (input.begin() + pos, input.begin() + pos + n));
      out.insert (out.end(), part.begin(), part.end());
      pos += n;
      piece = piece * 3 % 1031 + 1;
    }
  while (out.size() < input.size())
    {
      std::vector<float> part = limiter.process (std::vector<float> (1024 * n_channels));
      out.insert (out.end(), part.begin(), part.end());
    }
  out.resize (input.size());
  return out;
}

} // namespace

TEST (Limiter, OutputsWholeBlocksBehindOneBlockOfLookAhead)
{
  Limiter limiter = make_limiter (1, 4000, 1, 1.0);   // 4 frames per block
  EXPECT_TRUE (limiter.process ({ 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f }).empty());
  EXPECT_EQ (limiter.process ({ 0.8f }), (std::vector<float> { 0.1f, 0.2f, 0.3f, 0.4f }));
  EXPECT_TRUE (limiter.process ({ 0.9f, 0.9f, 0.9f }).empty());
  EXPECT_EQ (limiter.process ({ 0.9f, 0.1f }), (std::vector<float> { 0.5f, 0.6f, 0.7f, 0.8f }));
}

TEST (Limiter, BlockSizeFromMilliseconds)
{
  struct { int rate, ms; size_t frames; } cases[] = { { 44100, 1000, 44100 }, { 22050, 1000, 22050 }, { 48000, 10, 480 }, { 44100, 3, 132 } };
  for (auto& c : cases)
    {
      Limiter limiter = make_limiter (2, c.rate, c.ms, 1.0);
      EXPECT_TRUE (limiter.process (std::vector<float> ((2 * c.frames - 1) * 2)).empty()) << c.rate;
      EXPECT_EQ (limiter.process ({ 0, 0 }).size(), c.frames * 2) << c.rate;
    }
}

TEST (Limiter, QuietAudioPassesBitIdentical)
{
  std::mt19937 rng (21);
  std::uniform_real_distribution<float> dist (-0.99f, 0.99f);
  std::vector<float> input (2 * 30000);
  for (auto& v : input)
    v = dist (rng);
  input[777] = 0.99f;    // exactly at the ceiling still passes
  input[778] = -0.99f;

  Limiter limiter = make_limiter (2, 8000, 500, 0.99f);
  EXPECT_EQ (run_all (limiter, input, 2), input);
}

// One sample of 2.0 in block 2 (ceiling 1): block 2 at half gain, block 1
// ramping down to it, block 3 ramping back up, blocks 0 and 4 untouched.
TEST (Limiter, GainRampsAroundAPeak)
{
  const size_t bs = 100;
  std::vector<float> input (5 * bs, 0.5f);
  input[2 * bs + 37] = 2.0f;

  Limiter limiter = make_limiter (1, 100000, 1, 1.0);   // 100 frames per block
  const std::vector<float> out = run_all (limiter, input, 1);
  const float step = 0.5f / bs;

  for (size_t i = 0; i < bs; i++)
    {
      EXPECT_EQ (out[i], 0.5f);
      EXPECT_FLOAT_EQ (out[bs + i], 0.5f * (1.0f - i * step));
      EXPECT_EQ (out[2 * bs + i], input[2 * bs + i] * 0.5f);
      EXPECT_FLOAT_EQ (out[3 * bs + i], 0.5f * (0.5f + i * step));
      EXPECT_EQ (out[4 * bs + i], 0.5f);
    }
  EXPECT_EQ (out[2 * bs + 37], 1.0f);
  EXPECT_EQ (out[bs], 0.5f);   // each ramp starts exactly where the previous block ended
}

TEST (Limiter, NeverExceedsTheCeiling)
{
  struct { const char *name; int n_channels; float ceiling; float peak; } cases[] = {
    { "loud stereo noise", 2, 0.99f, 3.0f },
    { "mono bursts", 1, 0.5f, 40.0f },
    { "four channels", 4, 0.99f, 1.2f },
  };
  std::mt19937 rng (22);
  for (auto& c : cases)
    {
      std::uniform_real_distribution<float> dist (-c.peak, c.peak);
      std::vector<float> input (c.n_channels * 20000);
      for (size_t i = 0; i < input.size(); i++)
        input[i] = dist (rng) * ((i / 3000) % 2 ? 1.0f : 0.1f);

      Limiter limiter = make_limiter (c.n_channels, 10000, 100, c.ceiling);
      const std::vector<float> out = run_all (limiter, input, c.n_channels);
      ASSERT_EQ (out.size(), input.size());
      float max_out = 0;
      for (float v : out)
        max_out = std::max (max_out, std::fabs (v));
      EXPECT_LE (max_out, c.ceiling * (1 + 1e-6f)) << c.name;
      EXPECT_GT (max_out, c.ceiling * 0.9f) << c.name;
    }
}

TEST (Limiter, FullScaleSquareWaveComesOutAtCeiling)
{
  std::vector<float> input (2 * 44100 * 3);
  for (size_t i = 0; i < input.size(); i++)
    input[i] = (i / 2 / 50) % 2 ? 1.0f : -1.0f;

  Limiter limiter = make_limiter (2, 44100, 1000, 0.99f);
  const std::vector<float> out = run_all (limiter, input, 2);
  for (size_t i = 0; i < out.size(); i++)
    ASSERT_NEAR (std::fabs (out[i]), 0.99f, 1e-6f) << i;
}

TEST (Limiter, SkipAccountsForLeadingSilence)
{
  // less than two blocks: all of it stays buffered
  Limiter limiter = make_limiter (2, 1000, 10, 1.0);   // 10 frames per block
  EXPECT_EQ (limiter.skip (19), 0u);
  EXPECT_EQ (limiter.process ({ 0.25f, -0.25f }).size(), 20u);

  // five blocks: four are accounted for, one stays as look-ahead
  Limiter skipping = make_limiter (2, 1000, 10, 1.0);
  EXPECT_EQ (skipping.skip (50), 40u);
  std::vector<float> signal;
  for (int i = 0; i < 30; i++)
    signal.insert (signal.end(), { 0.01f * i, -0.01f * i });
  const std::vector<float> out = skipping.process (signal);
  ASSERT_EQ (out.size(), 2 * 30u);
  for (size_t i = 0; i < 20; i++)
    EXPECT_EQ (out[i], 0.0f);                       // the last skipped block
  for (size_t i = 20; i < out.size(); i++)
    EXPECT_EQ (out[i], signal[i - 20]);             // then the signal, in step
}

TEST (Limiter, FlushReturnsExactlyWhatIsBuffered)
{
  Limiter limiter = make_limiter (2, 1000, 100, 0.5f);
  std::vector<float> input (2 * 250);
  for (size_t i = 0; i < input.size(); i++)
    input[i] = (i % 7) * 0.1f;
  std::vector<float> out = limiter.process (input);
  const std::vector<float> rest = limiter.flush();
  out.insert (out.end(), rest.begin(), rest.end());
  ASSERT_EQ (out.size(), input.size());
  for (float v : out)
    EXPECT_LE (std::fabs (v), 0.5f * (1 + 1e-6f));
}

// The block with the peak comes out at ceiling / peak, wherever in the block
// the peak lies (block sizes that are and are not a multiple of four values).
TEST (Limiter, PeakAnywhereInItsBlockSetsTheGain)
{
  struct Case { int n_channels; int frames; };
  const Case cases[] = { { 1, 7 }, { 3, 5 }, { 2, 4 } };
  for (const auto& c : cases)
    {
      const size_t bs = size_t (c.n_channels) * c.frames;   // values per block
      for (size_t pos = 0; pos < bs; pos++)
        {
          SCOPED_TRACE (testing::Message() << c.n_channels << " channels, peak at " << pos);
          std::vector<float> input (5 * bs, 0.25f);
          const float peak = pos % 2 ? -2.0f : 2.0f;
          input[2 * bs + pos] = peak;

          Limiter limiter = make_limiter (c.n_channels, 1000 * c.frames, 1, 1.0f);   // c.frames per block
          const std::vector<float> out = run_all (limiter, input, c.n_channels);
          ASSERT_EQ (out.size(), input.size());
          for (size_t i = 0; i < bs; i++)
            {
              EXPECT_EQ (out[i], 0.25f);
              EXPECT_EQ (out[2 * bs + i], input[2 * bs + i] * 0.5f);
              EXPECT_EQ (out[4 * bs + i], 0.25f);
            }
          EXPECT_EQ (out[2 * bs + pos], peak / 2);
        }
    }
}

// Output into a buffer of the caller's replaces what it held, call by call.
TEST (Limiter, ProcessIntoABufferMatchesReturnedOutput)
{
  std::vector<float> input (2 * 5000);
  for (size_t i = 0; i < input.size(); i++)
    {
      // stretches of five blocks, loud (limited) and quiet (passed as they are) in turn
      const float level = (i / 1000) % 2 ? 1.0f : 0.5f;
      input[i] = level * (float ((i * 7919) % 3001) / 1000 - 1.5f);
    }

  Limiter returning = make_limiter (2, 1000, 100, 0.99f);
  Limiter filling = make_limiter (2, 1000, 100, 0.99f);
  std::vector<float> out (12345, 7.0f);   // stale contents must go
  for (size_t pos = 0; pos < input.size(); pos += 2 * 333)
    {
      const std::vector<float> part (input.begin() + pos, input.begin() + std::min (pos + 2 * 333, input.size()));
      filling.process (part, out);
      EXPECT_EQ (out, returning.process (part)) << pos;
    }
}
