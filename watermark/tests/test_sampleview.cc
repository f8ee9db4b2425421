// SampleView: 16-bit and float samples read as the same floats, pieces with
// silence around them, and the windowed frames that detection transforms.
#include "sampleview.hh"
#include "wmcommon.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// the windowed frames as detection computed them from a padded float copy
std::vector<float>
plain_window_frames (const std::vector<float>& padded, size_t n_channels, size_t start, const std::vector<float>& window)
{
  const size_t       n = Params::frame_size;
  std::vector<float> out (n * n_channels);
  for (size_t c = 0; c < n_channels; c++)
    for (size_t x = 0; x < n; x++)
      out[c * n + x] = padded[(start + x) * n_channels + c] * window[x];
  return out;
}

bool
same_bits (const std::vector<float>& a, const std::vector<float>& b)
{
  return a.size() == b.size() && memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0;
}

TEST (SampleView, ShortsReadAsTheFloatsTheyStandFor)
{
  std::mt19937 rng (7);
  for (int n_channels : { 1, 2, 3 })
    {
      SCOPED_TRACE (n_channels);
      const size_t         n_frames = 5000;
      std::vector<int16_t> shorts (n_frames * n_channels);
      std::vector<float>   floats (shorts.size());
      for (size_t i = 0; i < shorts.size(); i++)
        {
          shorts[i] = int16_t (rng());
          floats[i] = shorts[i] * (1.0f / 32768.0f);   // as the sound-file stream delivers 16-bit data
        }
      shorts[0] = -32768;
      floats[0] = -1;

      const SampleView from_shorts (shorts.data(), n_frames, n_channels, 44100, 16);
      const SampleView from_floats (floats.data(), n_frames, n_channels, 44100, 16);
      EXPECT_EQ (from_shorts.to_wav_data().samples(), floats);
      EXPECT_EQ (from_floats.to_wav_data().samples(), floats);

      /* pieces with silence around them, windowed frames everywhere: inside
       * the samples, across both edges and in the silence */
      const std::vector<float> window = FFTAnalyzer::gen_normalized_window (Params::frame_size);
      const size_t before = 1500, first = 700, n = 3000, after = 2000;
      std::vector<float> padded (before * n_channels, 0.0f);
      padded.insert (padded.end(), floats.begin() + first * n_channels, floats.begin() + (first + n) * n_channels);
      padded.resize (padded.size() + after * n_channels, 0.0f);

      for (const SampleView& view : { from_shorts, from_floats })
        {
          const SampleView piece = view.piece (first, n, before, after);
          ASSERT_EQ (piece.n_frames(), before + n + after);
          EXPECT_EQ (piece.data_start(), before);
          EXPECT_EQ (piece.data_end(), before + n);
          EXPECT_EQ (piece.origin(), int64_t (first) - int64_t (before));
          EXPECT_TRUE (piece.same_samples (view));
          EXPECT_EQ (piece.to_wav_data().samples(), padded);

          std::vector<float> out (Params::frame_size * n_channels);
          for (size_t start : { size_t (0), before - 1024, before - 1000, before, size_t (3000), before + n - 1024,
                                before + n - 24, before + n, piece.n_frames() - 1024 })
            {
              piece.window_frames (start, window.data(), out.data());
              EXPECT_TRUE (same_bits (out, plain_window_frames (padded, n_channels, start, window))) << start;
              EXPECT_EQ (piece.only_silence (start, 1024), start + 1024 <= before || start >= before + n) << start;
            }
        }
    }
}

TEST (SampleView, NonzeroRange)
{
  struct Case { std::vector<float> samples; size_t before; size_t start, end; };
  const Case cases[] = {
    // values (two channels), frames of silence before: the range in values of the padded view
    { { 0, 0, 0, 0.5, 0.25, 0, 0, 0 }, 3, 6 + 3, 6 + 5 },
    { { -0.0f, 0, 0, 0 }, 2, 10, 10 },   // -0 is silence too: an empty range at the very end
    { { 1, 0, 0, 1 }, 0, 0, 4 },
  };
  for (const auto& c : cases)
    {
      const SampleView view = SampleView (c.samples.data(), c.samples.size() / 2, 2, 44100, 32).piece (0, c.samples.size() / 2,
                                                                                                   c.before, 1);
      size_t start, end;
      view.nonzero_range (start, end);
      EXPECT_EQ (std::make_pair (start, end), std::make_pair (c.start, c.end));
    }
}

} // namespace
