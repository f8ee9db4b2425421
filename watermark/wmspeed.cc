#include "wmspeed.hh"
#include "fft.hh"
#include "resample.hh"
#include "syncfinder.hh"
#include "threadpool.hh"
#include "utils.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <utility>

/* Spectra are taken at half the mark rate: a 512-point spectrum at 22050 Hz
 * has the bin frequencies of the mark's 1024-point spectra at 44100 Hz, and
 * a hop of 128 samples is a quarter of a mark frame. */
static constexpr int    speed_sample_rate = 22050;
static constexpr int    speed_fft_size = 512;
static constexpr int    speed_fft_hop = 128;
static constexpr int    rows_per_frame = 4;
static constexpr double min_seconds = 0.25;
static constexpr int    clip_candidates = 5;
static constexpr double smooth_distance = 20.0;
static constexpr double min_quality = 0.4;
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
  auto band_sums = [db_by_band] (const std::vector<int>& bands, BlockSums& sums) {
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

void *
alloc_large_pages (size_t bytes)
{
  const size_t large_page = size_t (2) << 20;
  bytes = (std::max<size_t> (bytes, 1) + large_page - 1) / large_page * large_page;
  void *data = aligned_alloc (large_page, bytes);
  if (!data)
    throw std::bad_alloc();
  // only a hint: where the system has no large pages, nothing changes
  madvise (data, bytes, MADV_HUGEPAGE);
  return data;
}

/* Storage of freed magnitude matrices, handed to the next matrix that fits.
 * The batches of a scan need matrices of one size in turn. Emptied when
 * detect_speed returns. */
namespace {

std::mutex                                    recycled_mutex;
std::vector<LargePageBuffer<float>> recycled;

LargePageBuffer<float>
take_storage (size_t n)
{
  std::lock_guard<std::mutex> lock (recycled_mutex);
  for (size_t i = 0; i < recycled.size(); i++)
    if (recycled[i].capacity() >= n)
      {
        LargePageBuffer<float> storage = std::move (recycled[i]);
        recycled.erase (recycled.begin() + i);
        return storage;
      }
  recycled.clear();   // left from a scan with shorter clips: not needed again
  return {};
}

void
give_storage (LargePageBuffer<float>&& storage)
{
  std::lock_guard<std::mutex> lock (recycled_mutex);
  if (storage.capacity() > 0 && recycled.size() < 64)
    recycled.push_back (std::move (storage));
}

void
free_recycled_storage()
{
  std::lock_guard<std::mutex> lock (recycled_mutex);
  recycled.clear();
  recycled.shrink_to_fit();
}

} // namespace

void
MagMatrix::resize (int rows, int cols)
{
  const size_t n = 2 * size_t (rows) * size_t (cols);

  if (n > m_storage.capacity() || n == 0)
    {
      give_storage (std::move (m_storage));
      m_storage = n ? take_storage (n) : LargePageBuffer<float>();
    }
  m_data = m_storage.reserve (n);
  m_rows = rows;
  m_cols = cols;
}

/* ---------------------------------------------------------------------------
 * SpeedSync
 */

SpeedSync::SpeedSync (const Key& key, const WavData& in_data, double center) :
  SpeedSync (key, SpeedClip { &in_data, 0, in_data.n_frames() }, center)
{
}

SpeedSync::SpeedSync (const Key& key, const SpeedClip& clip, double center) :
  clip (clip),
  center (center),
  frames_per_block (int (mark_sync_frame_count() + mark_data_frame_count()))
{
  auto frame_bits = SyncFinder::get_sync_bits (key, SyncFinder::Mode::BLOCK);
  for (int bit = 0; bit < int (frame_bits.size()); bit++)
    for (const auto& frame_bit : frame_bits[bit])
      sync_bits.push_back ({ bit, frame_bit.frame, frame_bit.up, frame_bit.down });

  // frames are distinct, so the order is fully defined
  std::stable_sort (sync_bits.begin(), sync_bits.end(),
                    [] (const SyncBit& a, const SyncBit& b) { return a.frame < b.frame; });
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

  thread_local LargePageBuffer<float> resampled;
  float *samples = resampled.reserve (n_frames * n_channels);
  std::fill (samples, samples + n_frames * n_channels, 0.0f);
  resample_ratio_truncate (in_data.samples().data() + clip.start * n_channels, clip.n_frames(), n_channels,
                           in_data.sample_rate(), ratio, seconds, samples);

  const std::vector<float> window = FFTAnalyzer::gen_normalized_window (speed_fft_size);
  FFTProcessor             fft_processor (speed_fft_size);
  float                   *fft_in = fft_processor.in();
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
  std::vector<BlockSums> db_by_band (SyncFinder::n_bands);
  for (int row_start = 0; row_start < rows; row_start += mag_block_rows)
    {
      const int block_rows = std::min (mag_block_rows, rows - row_start);

      std::fill (db_by_band.begin(), db_by_band.end(), BlockSums());
      for (int r = 0; r < block_rows; r++)
        {
          const size_t pos = size_t (row_start + r) * speed_fft_hop;
          for (int ch = 0; ch < n_channels; ch++)
            {
              for (int x = 0; x < speed_fft_size; x++)
                fft_in[x] = samples[(pos + x) * n_channels + ch] * window[x];
              fft_processor.fft();
              for (int band = 0; band < SyncFinder::n_bands; band++)
                db_by_band[band].v[r / 8][r % 8] += db_from_complex (fft_out[band + SyncFinder::min_band], -96);
            }
        }
      store_band_sums (sync_bits, db_by_band.data(), sync_mags, row_start, block_rows);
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
  thread_local std::vector<CmpStates>  group_states;
  thread_local std::vector<FrameRange> group_ranges;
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

static std::pair<size_t, size_t> speed_clip_range (double location, const WavData& wav_data, double seconds);

/* ---------------------------------------------------------------------------
 * SpeedSearch
 */

SpeedSearch::SpeedSearch (const WavData& in_data, double clip_location) :
  in_data (&in_data),
  clip_location (clip_location)
{
}

std::vector<SpeedSync::Jobs>
SpeedSearch::get_jobs (const Key& key, const SpeedScanParams& params, const std::vector<double>& speeds)
{
  // the extra 30 % serves centre speeds below 1, which need more input
  syncs.clear();
  const auto [start, end] = speed_clip_range (clip_location, *in_data, params.seconds * 1.3);
  in_clip = { in_data, start, end };

  for (double speed : speeds)
    for (int i = -params.n_center_steps; i <= params.n_center_steps; i++)
      {
        const double center = speed * pow (params.step, i * (2 * params.n_steps + 1));
        syncs.push_back (std::make_unique<SpeedSync> (key, in_clip, center));
      }

  std::vector<SpeedSync::Jobs> jobs;
  for (auto& sync : syncs)
    jobs.push_back (sync->get_jobs (params, sync->center_speed()));
  return jobs;
}

std::vector<SpeedSync::Score>
SpeedSearch::get_results() const
{
  std::vector<SpeedSync::Score> results;
  for (const auto& sync : syncs)
    {
      const auto scores = sync->get_scores();
      results.insert (results.end(), scores.begin(), scores.end());
    }
  return results;
}

/* ---------------------------------------------------------------------------
 * Clip choice
 */

std::vector<double>
get_clip_locations (const Key& key, const WavData& wav_data, int n)
{
  Random random (key, 0, Random::Stream::speed_clip);

  // a keyed sample of the audio makes the locations depend on the content too
  const std::vector<float>& samples = wav_data.samples();
  std::vector<float>        picked;
  size_t pos = 0;
  while (pos < samples.size())
    {
      picked.push_back (samples[pos]);
      pos += random() % 1000;
    }
  random.seed (Random::seed_from_hash (picked), Random::Stream::speed_clip);

  std::vector<double> locations;
  for (int i = 0; i < n; i++)
    locations.push_back (random.random_double());
  return locations;
}

// frames [start, end) of the clip of get_speed_clip
static std::pair<size_t, size_t>
speed_clip_range (double location, const WavData& wav_data, double seconds)
{
  const int    rate = wav_data.sample_rate();
  const size_t n_frames = wav_data.n_frames();
  const double duration = double (n_frames) / rate;

  const double start_s = std::max (location * (duration - seconds), 0.0);
  const size_t start = std::min<size_t> (start_s * rate, n_frames);
  const size_t end = std::min<size_t> (seconds * rate + start, n_frames);
  return { start, end };
}

WavData
get_speed_clip (double location, const WavData& wav_data, double seconds)
{
  const auto [start, end] = speed_clip_range (location, wav_data, seconds);
  const int  n_channels = wav_data.n_channels();

  WavData clip ({}, n_channels, wav_data.sample_rate(), wav_data.bit_depth());
  clip.mutable_samples().assign (wav_data.samples().begin() + start * n_channels,
                                 wav_data.samples().begin() + end * n_channels);
  return clip;
}

double
get_best_clip_location (const Key& key, const WavData& wav_data, double seconds, int candidates)
{
  double best_location = 0;
  double best_energy = 0;
  for (double location : get_clip_locations (key, wav_data, candidates))
    {
      // the energy of get_speed_clip (location, wav_data, seconds), without a copy
      const auto [start, end] = speed_clip_range (location, wav_data, seconds);
      const float *samples = wav_data.samples().data();

      double energy = 0;
      for (size_t i = start * wav_data.n_channels(); i < end * wav_data.n_channels(); i++)
        energy += samples[i] * samples[i];
      if (energy > best_energy)
        {
          best_energy = energy;
          best_location = location;
        }
    }
  return best_location;
}

/* ---------------------------------------------------------------------------
 * Score selection
 */

static bool
by_speed (const SpeedSync::Score& a, const SpeedSync::Score& b)
{
  return a.speed < b.speed;
}

void
select_n_best_scores (std::vector<SpeedSync::Score>& scores, size_t n)
{
  std::stable_sort (scores.begin(), scores.end(), by_speed);

  // local maxima of the quality over speed; of two equal neighbours the first
  auto quality = [&] (int i) { return i >= 0 && i < int (scores.size()) ? scores[i].quality : 0; };

  std::vector<SpeedSync::Score> kept;
  for (int i = 0; i < int (scores.size()); i++)
    {
      if (quality (i) >= quality (i - 1) && quality (i) >= quality (i + 1))
        {
          kept.push_back (scores[i]);
          i++;
        }
    }
  // stable: equal qualities stay ordered by speed
  std::stable_sort (kept.begin(), kept.end(),
                    [] (const SpeedSync::Score& a, const SpeedSync::Score& b) { return a.quality > b.quality; });
  if (kept.size() > n)
    kept.resize (n);
  scores = kept;
}

double
score_smooth_find_best (const std::vector<SpeedSync::Score>& scores, double step, double distance)
{
  std::vector<SpeedSync::Score> sorted = scores;
  std::stable_sort (sorted.begin(), sorted.end(), by_speed);

  double best_speed = 0;
  double best_quality = 0;
  if (sorted.empty())
    return best_speed;

  const double width = step * distance;
  for (double s = sorted.front().speed; s < sorted.back().speed; s += 0.000001)
    {
      double sum_qw = 0, sum_w = 0;
      for (const auto& score : sorted)
        {
          const double w = window_cos ((score.speed - s) / width);
          sum_qw += score.quality * w;
          sum_w += w;
        }
      if (sum_w > 0)   // a gap wider than the kernel between two scores
        {
          const double smoothed = sum_qw / sum_w;
          if (smoothed > best_quality)
            {
              best_speed = s;
              best_quality = smoothed;
            }
        }
    }
  return best_speed;
}

std::vector<int>
split_jobs (int count, int n_threads)
{
  std::vector<int> result;
  int remaining = count;
  while (2 * n_threads < remaining)
    {
      result.push_back (n_threads);
      remaining -= n_threads;
    }
  if (n_threads < remaining)
    {
      const int half = (remaining + 1) / 2;
      result.push_back (half);
      remaining -= half;
    }
  if (remaining > 0)
    result.push_back (remaining);
  return result;
}

/* ---------------------------------------------------------------------------
 * detect_speed
 */

namespace {

struct KeySpeedSearch
{
  Key                           key;
  std::unique_ptr<SpeedSearch>  search;
  std::vector<SpeedSync::Score> scores;
};

const SpeedScanParams scan1_normal  { 25.0, 1.0007, 5, 28 };
const SpeedScanParams scan1_patient { 50.0, 1.00035, 11, 28 };
const SpeedScanParams scan2_normal  { 50.0, 1.00035, 1, 0 };
const SpeedScanParams scan2_patient { 50.0, 1.000175, 1, 0 };
const SpeedScanParams scan3         { 50.0, 1.00005, 40, 0 };

/* A comparison that found no block start at all (digital silence, or a clip
 * too short for one spectrum) scores {0, 0}. Such a score says nothing
 * about the speed and must never become a starting speed: resampling by 0
 * cannot be done. */
std::vector<SpeedSync::Score>
without_zero_scores (const std::vector<SpeedSync::Score>& scores)
{
  std::vector<SpeedSync::Score> result;
  for (const auto& score : scores)
    if (score.quality > 0 && score.speed > 0)
      result.push_back (score);
  return result;
}

void
run_scan (ThreadPool& pool, std::vector<KeySpeedSearch>& searches, const SpeedScanParams& params,
          const std::function<std::vector<double> (const KeySpeedSearch&)>& start_speeds)
{
  std::vector<SpeedSync::Jobs> jobs;
  for (auto& s : searches)
    {
      auto search_jobs = s.search->get_jobs (s.key, params, start_speeds (s));
      for (auto& job : search_jobs)
        jobs.push_back (std::move (job));
    }

  // batches of about one job per worker bound the number of magnitude matrices alive
  size_t first = 0;
  for (int n : split_jobs (jobs.size(), pool.n_threads()))
    {
      for (int i = 0; i < n; i++)
        pool.add_job (jobs[first + i].prepare_job);
      pool.wait_all();

      for (int i = 0; i < n; i++)
        for (const auto& compare_job : jobs[first + i].compare_jobs)
          pool.add_job (compare_job);
      pool.wait_all();

      for (int i = 0; i < n; i++)
        jobs[first + i].finish_job();
      first += n;
    }
  assert (first == jobs.size());

  for (auto& s : searches)
    s.scores = without_zero_scores (s.search->get_results());
}

} // namespace

std::vector<DetectSpeedResult>
detect_speed (const std::vector<Key>& keys, const WavData& wav_data, bool print_results)
{
  if (wav_data.sample_rate() <= 0 || double (wav_data.n_frames()) / wav_data.sample_rate() < min_seconds)
    return {};

  const bool             patient = Params::detect_speed_patient;
  const SpeedScanParams& scan1 = patient ? scan1_patient : scan1_normal;
  const SpeedScanParams& scan2 = patient ? scan2_patient : scan2_normal;
  const size_t           n_best = patient ? 15 : 5;

  ThreadPool pool;
  struct FreeRecycled
  {
    ~FreeRecycled() { free_recycled_storage(); }
  } free_recycled;

  std::vector<KeySpeedSearch> searches;
  for (const auto& key : keys)
    {
      const double location = get_best_clip_location (key, wav_data, scan1.seconds, clip_candidates);
      searches.push_back ({ key, std::make_unique<SpeedSearch> (wav_data, location), {} });
    }

  // wide coarse scan around 1.0
  run_scan (pool, searches, scan1, [] (const KeySpeedSearch&) { return std::vector<double> { 1.0 }; });

  // finer scan around the best few candidates
  for (auto& s : searches)
    select_n_best_scores (s.scores, n_best);
  run_scan (pool, searches, scan2, [] (const KeySpeedSearch& s) {
    std::vector<double> speeds;
    for (const auto& score : s.scores)
      speeds.push_back (score.speed);
    return speeds;
  });

  // fine scan around the best one
  for (auto& s : searches)
    select_n_best_scores (s.scores, 1);
  run_scan (pool, searches, scan3, [] (const KeySpeedSearch& s) {
    return s.scores.empty() ? std::vector<double>() : std::vector<double> { s.scores[0].speed };
  });

  std::vector<DetectSpeedResult> results;
  for (const auto& s : searches)
    {
      const double speed = score_smooth_find_best (s.scores, 1.0 - scan3.step, smooth_distance);
      double quality = 0;
      for (const auto& score : s.scores)
        quality = std::max (quality, score.quality);

      if (print_results)
        {
          double error = -1;
          if (Params::test_speed > 0)
            error = 100 * fabs (speed - Params::test_speed) / Params::test_speed;
          printf ("detect_speed %f %f %.4f\n", speed, quality, error);
        }
      // speed > 0: a lone score leaves the smoothing without a speed
      if (quality > min_quality && speed > 0 && (speed < 0.9999 || speed > 1.0001))
        results.push_back ({ s.key, speed });
    }
  return results;
}
