#include "speedsync.hh"
#include "fft.hh"
#include "framebands.hh"
#include "resample.hh"
#include "scratchbuffer.hh"
#include "syncfinder.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

/* Spectra are taken at half the mark rate: a 512-point spectrum at 22050 Hz
 * has the bin frequencies of the mark's 1024-point spectra at 44100 Hz, and
 * a hop of 128 samples is a quarter of a mark frame. */
static constexpr int    speed_sample_rate = 22050;
static constexpr int    speed_fft_size = 512;
static constexpr int    speed_fft_hop = 128;
static constexpr int    rows_per_frame = 4;
static constexpr double fixed_one = 65536;   // 1.0 in 16.16 fixed point
static constexpr size_t compare_group_size = 11;

/* The inner loops below run on vectors of eight floats. Every lane gets the
 * same single-precision additions in the same order as a plain loop would
 * make, so the results do not depend on the vector width; on processors with
 * AVX2 a clone of each loop uses it. */
typedef float Float8 __attribute__ ((vector_size (8 * sizeof (float))));
typedef int   Int8 __attribute__ ((vector_size (8 * sizeof (int))));

// band sums of a block of 32 magnitude rows, one vector per 8 rows
static constexpr int mag_block_rows = 32;
struct BlockSums
{
  Float8 v[4];
};

/* For every sync frame j, the sums of its up and its down bands over the
 * rows of one block, written to rows row_start.. of column j. Bands are
 * added in the order of their lists, starting from 0. */
__attribute__ ((target_clones ("avx2", "default"))) static void
store_band_sums (const std::vector<SpeedSync::SyncBit>& sync_bits, const BlockSums *db_by_band, MagMatrix& mags,
                 int row_start, int block_rows)
{
  auto band_sums = [db_by_band] (const std::array<int, Params::bands_per_frame>& bands, BlockSums& sums) {
    Float8 s0 = {}, s1 = {}, s2 = {}, s3 = {};
    for (int b : bands)
      {
        const BlockSums& db = db_by_band[b];
        s0 += db.v[0];
        s1 += db.v[1];
        s2 += db.v[2];
        s3 += db.v[3];
      }
    sums.v[0] = s0;
    sums.v[1] = s1;
    sums.v[2] = s2;
    sums.v[3] = s3;
  };
  for (size_t j = 0; j < sync_bits.size(); j++)
    {
      BlockSums umag, dmag;
      band_sums (sync_bits[j].up, umag);
      band_sums (sync_bits[j].down, dmag);

      float *ucolumn = mags.umag_column (j) + row_start;
      float *dcolumn = mags.dmag_column (j) + row_start;
      if (block_rows == mag_block_rows)
        {
          memcpy (ucolumn, umag.v, sizeof umag.v);
          memcpy (dcolumn, dmag.v, sizeof dmag.v);
        }
      else
        {
          for (int r = 0; r < block_rows; r++)
            {
              ucolumn[r] = umag.v[r / 8][r % 8];
              dcolumn[r] = dmag.v[r / 8][r % 8];
            }
        }
    }
}

/* ---------------------------------------------------------------------------
 * SpeedSync
 */

namespace {

/* The spectrum analysis of prepare_mags, made once per thread: a scan's
 * jobs allocate nothing but what the resampling library makes for itself.
 * Where all workers share one malloc arena (under an address space limit),
 * buffers made per job land next to other workers' data, and writes to
 * shared cache lines slow both down. */
struct SpeedAnalysis
{
  std::vector<float> window = FFTAnalyzer::gen_normalized_window (speed_fft_size);
  FFTProcessor       fft_processor { speed_fft_size };
};

} // namespace

SpeedSync::SpeedSync (const Key& key, const WavData& in_data, double center) :
  SpeedSync (key, SpeedClip { &in_data, 0, in_data.n_frames() }, center)
{
}

SpeedSync::SpeedSync (const Key& key, const SpeedClip& clip, double center) :
  SpeedSync (sync_bit_table (key), clip, center)
{
}

SpeedSync::SpeedSync (SyncBitTable sync_bits, const SpeedClip& clip, double center) :
  shared_sync_bits (std::move (sync_bits)),
  sync_bits (*shared_sync_bits),
  clip (clip),
  center (center),
  frames_per_block (int (mark_sync_frame_count() + mark_data_frame_count()))
{
}

SpeedSync::SyncBitTable
SpeedSync::sync_bit_table (const Key& key)
{
  const auto frame_bits = SyncFinder::get_sync_bits (key, SyncFinder::Mode::BLOCK);

  auto table = std::make_shared<std::vector<SyncBit>>();
  for (int bit = 0; bit < int (frame_bits.size()); bit++)
    for (const auto& frame_bit : frame_bits[bit])
      table->push_back ({ bit, frame_bit.frame, frame_bit.up, frame_bit.down });

  // frames are distinct, so the order is fully defined
  std::stable_sort (table->begin(), table->end(), [] (const SyncBit& a, const SyncBit& b) { return a.frame < b.frame; });
  return table;
}

void
SpeedSync::make_fft_plans()
{
  FFTProcessor::make_plans (speed_fft_size);
}

double
SpeedSync::center_speed() const
{
  return center;
}

SpeedSync::Jobs
SpeedSync::get_jobs (const SpeedScanParams& params, double center)
{
  Jobs jobs;
  jobs.prepare_job = [this, params] { prepare_mags (params); };

  const size_t n_speeds = 2 * params.n_steps + 1;
  result_scores.assign (n_speeds, Score());
  std::vector<double> relative_speeds;
  for (int i = -params.n_steps; i <= params.n_steps; i++)
    relative_speeds.push_back (pow (params.step, i) * center / this->center);

  // neighbouring speeds share their reads of the matrix: up to compare_group_size of them per job
  for (size_t first = 0; first < n_speeds; first += compare_group_size)
    {
      const size_t n = std::min (compare_group_size, n_speeds - first);
      jobs.compare_jobs.push_back ([this, relative_speeds, first, n] {
        compare_group (&relative_speeds[first], n, &result_scores[first]);
      });
    }
  jobs.finish_job = [this] { sync_mags.resize (0, 0); };
  return jobs;
}

void
SpeedSync::prepare_mags (const SpeedScanParams& params)
{
  /* Undo the centre speed and halve the rate in one step, into a buffer of
   * this thread's: every scan converts dozens of clips. */
  const WavData& in_data = *clip.data;
  const int      n_channels = in_data.n_channels();
  const double   ratio = center * 0.5;
  const double   seconds = params.seconds / center;
  const size_t   n_frames = resample_ratio_frames (clip.n_frames(), in_data.sample_rate(), ratio, seconds);

  auto& resampled = thread_scratch<LargePageBuffer<float>>();
  float *samples = resampled.reserve (n_frames * n_channels);
  std::fill (samples, samples + n_frames * n_channels, 0.0f);
  resample_ratio_truncate (in_data.samples().data() + clip.start * n_channels, clip.n_frames(), n_channels,
                           in_data.sample_rate(), ratio, seconds, samples);

  SpeedAnalysis&             analysis = thread_scratch<SpeedAnalysis>();
  const std::vector<float>&  window = analysis.window;
  FFTProcessor&              fft_processor = analysis.fft_processor;
  float                     *fft_in = fft_processor.in();
  const std::complex<float> *fft_out = fft_processor.out();

  int rows = 0;
  while (size_t (rows) * speed_fft_hop + speed_fft_size < n_frames)
    rows++;

  const int cols = sync_bits.size();
  sync_mags.resize (rows, cols);

  /* The band sums are computed for a block of rows at once, from a band-major
   * table of the block's dB values: for one sync frame and one band the
   * additions then run over contiguous rows (and vectorise), while every
   * entry still adds its bands in the same order, starting from 0. */
  BlockSums db_by_band[SyncFinder::n_bands];   // 10 KiB, on this thread's stack for the same reason
  for (int row_start = 0; row_start < rows; row_start += mag_block_rows)
    {
      const int block_rows = std::min (mag_block_rows, rows - row_start);

      std::fill (db_by_band, db_by_band + SyncFinder::n_bands, BlockSums());
      for (int r = 0; r < block_rows; r++)
        {
          const size_t pos = size_t (row_start + r) * speed_fft_hop;
          for (int ch = 0; ch < n_channels; ch++)
            {
              for (int x = 0; x < speed_fft_size; x++)
                fft_in[x] = samples[(pos + x) * n_channels + ch] * window[x];
              fft_processor.fft();
              float db[SyncFinder::n_bands];
              db_from_bins (fft_out + SyncFinder::min_band, SyncFinder::n_bands, db);
              for (int band = 0; band < SyncFinder::n_bands; band++)
                db_by_band[band].v[r / 8][r % 8] += db[band];
            }
        }
      store_band_sums (sync_bits, db_by_band, sync_mags, row_start, block_rows);
    }
}

void
SpeedSync::CmpStates::resize (size_t n)
{
  offset.assign (n, 0);
  for (auto& bit_value : bit_values)
    {
      bit_value.umag.assign (n, 0);
      bit_value.dmag.assign (n, 0);
      bit_value.count_delta.assign (n + 1, 0);
    }
}

/* Adds entry (offset[i] + pos) >> 16 of the two columns of a sync frame to
 * the accumulators of the states i in [lo, hi).
 *
 * Neighbouring states are 65536 / relative_speed apart, so their rows
 * advance by 0 or 1 (speed >= 1) or by 1 or 2 (speed <= 1), never mixed:
 * eight states whose rows span exactly 7 read eight consecutive rows, which
 * is done with one vector addition per field. Each state still gets the same
 * single addition as in the plain loop. */
__attribute__ ((target_clones ("avx2", "default"))) static void
add_column (const float *ucolumn, const float *dcolumn, const int64_t *offset, int64_t pos, size_t lo, size_t hi,
            float *umag, float *dmag)
{
  size_t i = lo;
  for (; i + 8 <= hi; i += 8)
    {
      const int64_t row = (offset[i] + pos) >> 16;
      if (((offset[i + 7] + pos) >> 16) - row == 7)
        {
          Float8 mu, md, u, d;
          memcpy (&mu, ucolumn + row, sizeof mu);
          memcpy (&md, dcolumn + row, sizeof md);
          memcpy (&u, umag + i, sizeof u);
          memcpy (&d, dmag + i, sizeof d);
          u += mu;
          d += md;
          memcpy (umag + i, &u, sizeof u);
          memcpy (dmag + i, &d, sizeof d);
        }
      else
        {
          for (size_t k = i; k < i + 8; k++)
            {
              const int64_t r = (offset[k] + pos) >> 16;
              umag[k] += ucolumn[r];
              dmag[k] += dcolumn[r];
            }
        }
    }
  for (; i < hi; i++)
    {
      const int64_t r = (offset[i] + pos) >> 16;
      umag[i] += ucolumn[r];
      dmag[i] += dcolumn[r];
    }
}

template<int B> void
SpeedSync::frame_ranges (CmpStates& states, double relative_speed, FrameRange *ranges) const
{
  const int64_t  rows = sync_mags.rows();
  const int64_t *offset = states.offset.data();

  /* States are ordered by offset and sync frames by position, so the range of
   * states whose row lies inside the matrix only moves towards lower offsets. */
  size_t lo = states.offset.size();
  size_t hi = states.offset.size();
  for (size_t j = 0; j < sync_bits.size(); j++)
    {
      const SyncBit& sync_bit = sync_bits[j];
      const int64_t  pos = ((B * frames_per_block + sync_bit.frame) * rows_per_frame * (1 / relative_speed) + 0.5) *
                           fixed_one;

      while (lo > 0 && offset[lo - 1] + pos >= 0)
        lo--;
      while (hi > 0 && ((offset[hi - 1] + pos) >> 16) >= rows)
        hi--;
      ranges[j] = { pos, lo, std::max (lo, hi) };
      if (lo < hi)
        {
          BitValues& bit_value = states.bit_values[sync_bit.bit];
          bit_value.count_delta[lo]++;
          bit_value.count_delta[hi]--;
        }
    }
}

template<int B> void
SpeedSync::compare_bits (CmpStates& states, const FrameRange *ranges, size_t first, size_t last) const
{
  for (size_t j = 0; j < sync_bits.size(); j++)
    {
      const size_t lo = std::max (ranges[j].lo, first);
      const size_t hi = std::min (ranges[j].hi, last);
      if (lo >= hi)
        continue;

      /* A and B blocks alternate and carry inverted sync patterns: the up
       * bands of an odd block after the start count as its down bands, so
       * that the evidence of every block adds up whatever the start's type. */
      BitValues& bit_value = states.bit_values[sync_bits[j].bit];
      add_column (sync_mags.umag_column (j), sync_mags.dmag_column (j), states.offset.data(), ranges[j].pos, lo, hi,
                  B % 2 ? bit_value.dmag.data() : bit_value.umag.data(),
                  B % 2 ? bit_value.umag.data() : bit_value.dmag.data());
    }
}

SpeedSync::Score
SpeedSync::compare (double relative_speed) const
{
  Score score;
  compare_group (&relative_speed, 1, &score);
  return score;
}

void
SpeedSync::compare_group (const double *relative_speeds, size_t n, Score *scores) const
{
  /* hypothesised block starts: one block (plus one frame) before the clip
   * start, at quarter frame resolution */
  const int n_states = frames_per_block * rows_per_frame + rows_per_frame;
  const size_t n_frames = sync_bits.size();

  // one set per worker thread, reused: this runs hundreds of times per scan
  auto& group_states = thread_scratch<std::vector<CmpStates>>();
  auto& group_ranges = thread_scratch<std::vector<FrameRange>>();
  if (group_states.size() < n)
    group_states.resize (n);
  group_ranges.resize (n * 3 * n_frames);

  for (size_t g = 0; g < n; g++)
    {
      CmpStates& states = group_states[g];
      states.resize (n_states);
      for (int a = -n_states; a < 0; a++)
        states.offset[a + n_states] = a * (fixed_one / relative_speeds[g]);

      FrameRange *ranges = &group_ranges[g * 3 * n_frames];
      frame_ranges<0> (states, relative_speeds[g], ranges);
      frame_ranges<1> (states, relative_speeds[g], ranges + n_frames);
      frame_ranges<2> (states, relative_speeds[g], ranges + 2 * n_frames);
    }

  /* Each state still gets its additions in the plain order (block 0, 1, 2,
   * each in sync frame order); tiles only decide which states go together. */
  const size_t tile = 128;
  for (size_t first = 0; first < size_t (n_states); first += tile)
    {
      const size_t last = std::min (first + tile, size_t (n_states));
      for (size_t g = 0; g < n; g++)
        {
          const FrameRange *ranges = &group_ranges[g * 3 * n_frames];
          compare_bits<0> (group_states[g], ranges, first, last);
          compare_bits<1> (group_states[g], ranges + n_frames, first, last);
          compare_bits<2> (group_states[g], ranges + 2 * n_frames, first, last);
        }
    }

  for (size_t g = 0; g < n; g++)
    {
      const CmpStates& states = group_states[g];
      Score            best;
      int              count[n_sync_bits] = {};
      for (int i = 0; i < n_states; i++)
        {
          double sum = 0;
          int    total = 0;
          for (int bit = 0; bit < n_sync_bits; bit++)
            {
              const BitValues& bv = states.bit_values[bit];
              count[bit] += bv.count_delta[i];
              sum += SyncFinder::bit_quality (bv.umag[i], bv.dmag[i], bit) * count[bit];
              total += count[bit];
            }
          if (total > 0)
            {
              const double quality = fabs (SyncFinder::normalize_sync_quality (sum / total));
              if (quality > best.quality)
                best = { relative_speeds[g] * center, quality };
            }
        }
      scores[g] = best;
    }
}

std::vector<SpeedSync::Score>
SpeedSync::get_scores() const
{
  return result_scores;
}
