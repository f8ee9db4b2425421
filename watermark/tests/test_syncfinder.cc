// The synchronisation search's shared work: dB values in batches (every form
// this processor runs) and the refinement of several searches at once, which
// must give each search what it finds alone.
#include "syncfinder.hh"
#include "testutil.hh"
#include "wmcommon.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

TEST (SyncFinderDb, BatchesGiveTheValuesOfDbFromComplex)
{
  std::mt19937                      rng (3);
  std::uniform_real_distribution<float> mantissa (-1, 1);
  std::uniform_int_distribution<int>    exponent (-80, 70);

  std::vector<std::complex<float>> bins;
  for (int i = 0; i < 200000; i++)
    bins.push_back ({ std::ldexp (mantissa (rng), exponent (rng)), std::ldexp (mantissa (rng), exponent (rng)) });
  // zero, subnormal, overflowing and not-a-number powers, and a power of exactly 1
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (std::complex<float> special : { std::complex<float> (0, 0), { -0.0f, 0 }, { 1e-20f, 0 }, { 0, 3e-22f },
                                       { 1e20f, 1e20f }, { inf, 0 }, { nan, 1 }, { 1, 0 }, { 0.6f, 0.8f } })
    for (int at : { 0, 5, 7, 8, 80 })   // at every lane of a batch and in the tail
      {
        std::vector<std::complex<float>> batch (81, { 0.5f, 0.25f });
        batch[at] = special;
        bins.insert (bins.end(), batch.begin(), batch.end());
      }

  std::vector<float> expected (bins.size());
  for (size_t i = 0; i < bins.size(); i++)
    expected[i] = db_from_complex (bins[i], -96);

  const auto forms = db_from_bins_forms();
  ASSERT_FALSE (forms.empty());
  for (size_t f = 0; f < forms.size(); f++)
    for (int n : { 81, 13, 8, 1 })   // batch lengths with and without a tail
      {
        std::vector<float> out (bins.size());
        for (size_t i = 0; i + n <= bins.size(); i += n)
          forms[f] (&bins[i], n, &out[i]);
        const size_t done = bins.size() / n * n;
        EXPECT_EQ (memcmp (out.data(), expected.data(), done * sizeof (float)), 0) << "form " << f << ", n " << n;
      }
}

class SyncRefineTest : public testing::Test
{
  testutil::ParamsGuard params_guard;
protected:
  // n_frames of stereo noise in 16-bit values from -amplitude to amplitude - 1
  static std::vector<int16_t>
  stereo_noise (unsigned seed, size_t n_frames, int amplitude)
  {
    std::mt19937         rng (seed);
    std::vector<int16_t> samples (n_frames * 2);
    for (auto& s : samples)
      s = int16_t (rng() % (2 * amplitude)) - amplitude;
    return samples;
  }
};

TEST_F (SyncRefineTest, TogetherAsAlone)
{
  // shorter blocks (510 + 858 frames) keep it quick
  Params::frames_per_bit = 1;
  const size_t block = mark_sync_frame_count() + mark_data_frame_count();

  // 40 s of stereo noise in 16-bit values, and the pieces the clip decoder would search
  const size_t               n_frames = 40 * 44100;
  const std::vector<int16_t> samples = stereo_noise (11, n_frames, 10000);
  const SampleView audio (samples.data(), n_frames, 2, 44100, 16);
  const size_t     n = (block + 5) * Params::frame_size;
  const SampleView start = audio.piece (0, n, n, n), end = audio.piece (n_frames - n, n, n, n);

  const std::vector<Key> keys { testutil::test_key (1), testutil::test_key (2) };
  struct Search { const SampleView& audio; SyncFinder::Mode mode; };
  const Search searches[] = { { audio, SyncFinder::Mode::BLOCK }, { start, SyncFinder::Mode::CLIP },
                              { end, SyncFinder::Mode::CLIP } };

  std::vector<std::vector<SyncFinder::KeyResult>> alone;
  for (const auto& s : searches)
    {
      SyncFinder finder;
      alone.push_back (finder.search (keys, s.audio, s.mode));
    }

  SyncFinder                finders[3];
  std::vector<SyncFinder *> all;
  for (int i = 0; i < 3; i++)
    {
      finders[i].search_start (keys, searches[i].audio, searches[i].mode);
      all.push_back (&finders[i]);
    }
  SyncFinder::search_refine (all);
  for (int i = 0; i < 3; i++)
    {
      SCOPED_TRACE (i);
      const auto together = finders[i].search_finish();
      ASSERT_EQ (together.size(), alone[i].size());
      for (size_t k = 0; k < together.size(); k++)
        {
          const auto& a = alone[i][k].sync_scores;
          const auto& t = together[k].sync_scores;
          ASSERT_EQ (t.size(), a.size()) << k;
          EXPECT_GT (t.size(), 0u);
          for (size_t j = 0; j < t.size(); j++)
            {
              EXPECT_EQ (t[j].index, a[j].index);
              EXPECT_EQ (t[j].quality, a[j].quality);
              EXPECT_EQ (t[j].block_type, a[j].block_type);
            }
        }
    }
}

/* The refinement measured plainly, as documented: for each position of a
 * candidate the band table of the block's sync frames (sync_fft) and its
 * quality (sync_decode); the position farthest from the local mean wins. */
TEST_F (SyncRefineTest, SameAsThePlainMeasurement)
{
  Params::frames_per_bit = 1;
  const size_t block = mark_sync_frame_count() + mark_data_frame_count();

  const size_t               n_frames = 35 * 44100;
  const std::vector<int16_t> samples = stereo_noise (5, n_frames, 8000);
  const SampleView audio (samples.data(), n_frames, 2, 44100, 16);
  const size_t     n = (block + 5) * Params::frame_size;
  const SampleView piece = audio.piece (n_frames - n, n, n, n);
  const std::vector<Key> keys { testutil::test_key (4) };

  for (auto [view, mode] : { std::pair { audio, SyncFinder::Mode::BLOCK }, { piece, SyncFinder::Mode::CLIP } })
    {
      SCOPED_TRACE (int (mode));
      const size_t total_frames = mode == SyncFinder::Mode::CLIP ? 2 * block : block;
      SyncFinder   finder;
      finder.search_start (keys, view, mode);
      const auto candidates = finder.search_candidates()[0].scores;
      ASSERT_GT (candidates.size(), 0u);

      // the sync frames of the key's block(s)
      const auto        sync_bits = SyncFinder::get_sync_bits (keys[0], mode);
      std::vector<char> want_frames (total_frames);
      for (const auto& frame_bits : sync_bits)
        for (const auto& frame_bit : frame_bits)
          want_frames[frame_bit.frame] = 1;

      std::vector<SyncFinder::SearchScore> expected;
      for (const auto& c : candidates)
        {
          SyncFinder::SearchScore best = c;
          for (size_t p = c.index >= 256 ? c.index - 256 : 0; p <= c.index + 256; p += 8)
            {
              std::vector<float> table;
              std::vector<char>  have;
              finder.sync_fft (view, p, total_frames, table, have, want_frames);
              if (table.empty())
                continue;
              const double q = SyncFinder::sync_decode (sync_bits, 0, table, have);
              if (fabs (q - c.local_mean) > fabs (best.raw_quality - c.local_mean))
                {
                  best.index = p;
                  best.raw_quality = q;
                }
            }
          expected.push_back (best);
        }
      std::stable_sort (expected.begin(), expected.end(), [] (const auto& a, const auto& b) { return a.index < b.index; });

      // the finder's own refinement
      SyncFinder::search_refine ({ &finder });
      const auto& got = finder.search_candidates()[0].scores;
      ASSERT_EQ (got.size(), expected.size());
      for (size_t i = 0; i < got.size(); i++)
        {
          EXPECT_EQ (got[i].index, expected[i].index) << i;
          EXPECT_EQ (got[i].raw_quality, expected[i].raw_quality) << i;
          EXPECT_EQ (got[i].local_mean, expected[i].local_mean) << i;
        }
    }
}

} // namespace
