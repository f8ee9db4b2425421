#include "syncfinder.hh"
#include "threadpool.hh"
#include "utils.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

FrameBandAnalyzer::FrameBandAnalyzer (int n_channels) :
  m_n_channels (n_channels),
  m_window (FFTAnalyzer::gen_normalized_window (Params::frame_size)),
  m_fft_processor (Params::frame_size)
{
}

void
FrameBandAnalyzer::fft_channel (const std::vector<float>& samples, size_t start_index, int channel)
{
  assert (samples.size() >= (start_index + Params::frame_size) * m_n_channels);

  window_frame (&samples[start_index * m_n_channels], m_n_channels, channel, m_window.data(), m_fft_processor.in());
  m_fft_processor.fft();
}

void
FrameBandAnalyzer::run_summed (const std::vector<float>& samples, size_t start_index, float *out)
{
  // the first channel is stored, not added to 0: the same values (a dB value is never -0), no clearing needed
  const std::complex<float> *bins = m_fft_processor.out() + SyncFinder::min_band;
  for (int c = 0; c < m_n_channels; c++)
    {
      fft_channel (samples, start_index, c);
      if (c == 0)
        for (int b = 0; b < SyncFinder::n_bands; b++)
          out[b] = db_from_complex (bins[b], -96);
      else
        for (int b = 0; b < SyncFinder::n_bands; b++)
          out[b] += db_from_complex (bins[b], -96);
    }
}

void
FrameBandAnalyzer::run_channels (const std::vector<float>& samples, size_t start_index, float *out)
{
  const std::complex<float> *bins = m_fft_processor.out() + SyncFinder::min_band;
  for (int c = 0; c < m_n_channels; c++)
    {
      fft_channel (samples, start_index, c);
      for (int b = 0; b < SyncFinder::n_bands; b++)
        out[c * SyncFinder::n_bands + b] = db_from_complex (bins[b], -96);
    }
}

SyncFinder::SyncFinder()
{
}

// frames of one block, doubled in CLIP mode (an A block directly followed by a B block)
static size_t
search_block_frames (SyncFinder::Mode mode)
{
  size_t frames = mark_sync_frame_count() + mark_data_frame_count();
  return mode == SyncFinder::Mode::CLIP ? frames * 2 : frames;
}

static bool
by_index (const SyncFinder::SearchScore& a, const SyncFinder::SearchScore& b)
{
  return a.index < b.index;
}

std::vector<SyncFinder::KeyResult>
SyncFinder::search (const std::vector<Key>& keys, const WavData& wav_data, Mode mode)
{
  if (Params::test_no_sync)
    return fake_sync (keys, wav_data, mode);

  if (mode == Mode::CLIP)
    {
      scan_silence (wav_data);
    }
  else
    {
      silence_start = 0;
      silence_end = wav_data.n_values();
    }

  std::vector<SearchKeyResult> key_results;
  std::vector<SyncBits>        sync_bits;
  for (const auto& key : keys)
    {
      SearchKeyResult key_result;
      key_result.key = key;
      key_results.push_back (key_result);
      sync_bits.push_back (get_sync_bits (key, mode));
    }
  search_approx (key_results, sync_bits, wav_data, mode);

  std::vector<KeyResult> results;
  for (size_t k = 0; k < key_results.size(); k++)
    {
      auto& scores = key_results[k].scores;

      sync_select_local_maxima (scores);
      sync_mask_avg_false_positives (scores);
      sync_select_threshold_and_n_best (scores, Params::sync_threshold2 * 0.75);
      if (mode == Mode::CLIP)
        sync_select_truncate_n (scores, std::max (Params::get_n_best, 5));
      search_refine (wav_data, mode, key_results[k], sync_bits[k]);
      sync_select_threshold_and_n_best (scores, Params::sync_threshold2);
      std::stable_sort (scores.begin(), scores.end(), by_index);

      KeyResult key_result;
      key_result.key = key_results[k].key;
      for (const auto& score : scores)
        {
          Score s;
          s.index = score.index;
          s.quality = score.abs_quality();
          s.block_type = score.raw_quality - score.local_mean > 0 ? ConvBlockType::a : ConvBlockType::b;
          key_result.sync_scores.push_back (s);
        }
      results.push_back (key_result);
    }
  return results;
}

SyncFinder::SyncBits
SyncFinder::get_sync_bits (const Key& key, Mode mode)
{
  const int block_frames = int (mark_sync_frame_count() + mark_data_frame_count());
  const int copies = mode == Mode::CLIP ? 2 : 1;

  UpDownGen up_down_gen (key, Random::Stream::sync_up_down);
  BitPosGen bit_pos_gen (key);

  SyncBits sync_bits;
  for (int bit = 0; bit < n_sync_bits; bit++)
    {
      std::vector<FrameBit> frame_bits;
      for (int i = 0; i < frames_per_sync_bit; i++)
        {
          std::array<int, Params::bands_per_frame> frame_up, frame_down;
          const int n = bit * frames_per_sync_bit + i;
          up_down_gen.get (n, frame_up, frame_down);

          for (int c = 0; c < copies; c++)
            {
              FrameBit frame_bit;
              frame_bit.frame = bit_pos_gen.sync_frame (n) + c * block_frames;
              // the second block of a clip is the other block type: its bands work the other way round
              const auto& up = c == 0 ? frame_up : frame_down;
              const auto& down = c == 0 ? frame_down : frame_up;
              for (int band : up)
                frame_bit.up.push_back (band - min_band);
              for (int band : down)
                frame_bit.down.push_back (band - min_band);
              std::sort (frame_bit.up.begin(), frame_bit.up.end());
              std::sort (frame_bit.down.begin(), frame_bit.down.end());
              frame_bits.push_back (frame_bit);
            }
        }
      std::sort (frame_bits.begin(), frame_bits.end(),
                 [] (const FrameBit& a, const FrameBit& b) { return a.frame < b.frame; });
      sync_bits.push_back (frame_bits);
    }
  return sync_bits;
}

double
SyncFinder::bit_quality (float umag, float dmag, int bit)
{
  /* the expected value of sync bit b in an A block is b mod 2: positive
   * quality means the A pattern, negative the inverted (B) pattern */
  float q;
  if (umag == 0 || dmag == 0)
    q = 0;
  else if (umag < dmag)
    q = 1 - umag / dmag;
  else
    q = dmag / umag - 1;

  return bit & 1 ? q : -q;
}

double
SyncFinder::normalize_sync_quality (double raw_quality)
{
  // quality scales with the strength of the mark: make it independent of it
  return raw_quality / std::min (Params::water_delta, 0.08) / 2.9;
}

double
SyncFinder::sync_decode (const SyncBits& sync_bits, size_t start_frame,
                         const std::vector<float>& fft_db, const std::vector<char>& have_frames)
{
  double sum_q = 0;
  int    sum_n = 0;

  for (int bit = 0; bit < n_sync_bits; bit++)
    {
      float umag = 0, dmag = 0;
      int   n_b = 0;
      for (const auto& frame_bit : sync_bits[bit])
        {
          const size_t f = start_frame + frame_bit.frame;
          if (!have_frames[f])
            continue;

          const size_t base = f * n_bands;
          for (size_t k = 0; k < frame_bit.up.size(); k++)
            {
              umag += fft_db[base + frame_bit.up[k]];
              dmag += fft_db[base + frame_bit.down[k]];
            }
          n_b++;
        }
      sum_q += bit_quality (umag, dmag, bit) * n_b;
      sum_n += n_b;
    }
  const double raw = sum_n ? sum_q / sum_n : 0;
  return normalize_sync_quality (raw);
}

/* The coarse pass scores every candidate start frame: the same sums as
 * sync_decode, in the same order per candidate, but for a run of consecutive
 * candidates at once over a band-major copy of the table, so that the inner
 * loop runs over contiguous memory. Frames without a flag hold zeros in the
 * table, so adding them changes no sum; they only do not count in n_b.
 *
 * table_by_band: n_bands rows of table_frames + batch_size values (zero padded). */
static constexpr size_t batch_size = 256;

void
SyncFinder::score_batch (const SyncBits& sync_bits, const std::vector<int>& start_frames,
                         const std::vector<float>& table_by_band, size_t table_frames,
                         const std::vector<char>& have_frames, std::vector<double>& out)
{
  const size_t n = start_frames.size();
  assert (n <= batch_size);
  const size_t first = start_frames.empty() ? 0 : start_frames[0];
  for (size_t j = 0; j < n; j++)
    assert (size_t (start_frames[j]) == first + j);

  const size_t row_size = table_frames + batch_size;

  alignas (16) float umag[batch_size];
  alignas (16) float dmag[batch_size];
  double             sum_q[batch_size] = { 0, };
  int                sum_n[batch_size] = { 0, };
  int                n_b[batch_size];

  for (int bit = 0; bit < n_sync_bits; bit++)
    {
      std::fill (umag, umag + batch_size, 0.0f);
      std::fill (dmag, dmag + batch_size, 0.0f);
      std::fill (n_b, n_b + batch_size, 0);

      for (const auto& frame_bit : sync_bits[bit])
        {
          const size_t offset = first + frame_bit.frame;
          for (size_t k = 0; k < frame_bit.up.size(); k++)
            {
              const float *up_row = &table_by_band[frame_bit.up[k] * row_size + offset];
              const float *down_row = &table_by_band[frame_bit.down[k] * row_size + offset];
              for (size_t j = 0; j < batch_size; j++)
                {
                  umag[j] += up_row[j];
                  dmag[j] += down_row[j];
                }
            }
          for (size_t j = 0; j < n; j++)
            n_b[j] += have_frames[offset + j] ? 1 : 0;
        }
      for (size_t j = 0; j < n; j++)
        {
          sum_q[j] += bit_quality (umag[j], dmag[j], bit) * n_b[j];
          sum_n[j] += n_b[j];
        }
    }
  out.resize (n);
  for (size_t j = 0; j < n; j++)
    out[j] = normalize_sync_quality (sum_n[j] ? sum_q[j] / sum_n[j] : 0);
}

void
SyncFinder::sync_fft (const WavData& wav_data, size_t index, size_t frame_count,
                      std::vector<float>& fft_out_db, std::vector<char>& have_frames,
                      const std::vector<char>& want_frames)
{
  fft_out_db.clear();
  have_frames.clear();

  const size_t n_channels = wav_data.n_channels();
  const auto&  samples = wav_data.samples();
  if (samples.size() < (index + frame_count * Params::frame_size) * n_channels)
    return;

  fft_out_db.assign (frame_count * n_bands, 0);
  have_frames.assign (frame_count, 0);

  FrameBandAnalyzer analyzer (n_channels);
  for (size_t f = 0; f < frame_count; f++)
    {
      const size_t frame_index = index + f * Params::frame_size;
      const size_t s = frame_index * n_channels;
      const size_t e = (frame_index + Params::frame_size) * n_channels;

      if ((!want_frames.empty() && !want_frames[f]) || e < silence_start || s > silence_end)
        continue;

      analyzer.run_summed (samples, frame_index, &fft_out_db[f * n_bands]);
      have_frames[f] = 1;
    }
}

void
SyncFinder::sync_fft_parallel (ThreadPool& thread_pool, const WavData& wav_data, size_t index,
                               std::vector<float>& fft_out_db, std::vector<char>& have_frames)
{
  struct PartialFFTResult
  {
    int                start_frame = 0;
    std::vector<char>  have_frames;
    std::vector<float> fft_db;
  };

  fft_out_db.clear();
  have_frames.clear();

  const size_t frames = frame_count (wav_data);
  const size_t frames_per_job = 256;

  // one slot per job, in start frame order, so the table never depends on job timing
  std::vector<PartialFFTResult> partial ((frames + frames_per_job - 1) / frames_per_job);
  for (size_t job = 0; job < partial.size(); job++)
    {
      thread_pool.add_job ([this, &wav_data, &partial, job, frames, frames_per_job, index]() {
        const size_t start_frame = job * frames_per_job;
        const size_t n = std::min (frames - start_frame - 1, frames_per_job);
        auto&        result = partial[job];

        result.start_frame = start_frame;
        if (n < 1)
          return;
        sync_fft (wav_data, index + start_frame * Params::frame_size, n, result.fft_db, result.have_frames, {});
        if (result.fft_db.empty())
          warning ("SyncFinder: sync_fft_parallel expected %d fft frames, but result was empty\n", int (n));
      });
    }
  thread_pool.wait_all();

  // joined in start frame order; the copying (the table's first write) runs in jobs
  std::vector<size_t> offsets;
  size_t              total = 0;
  for (const auto& result : partial)
    {
      offsets.push_back (total);
      total += result.fft_db.size();
      have_frames.insert (have_frames.end(), result.have_frames.begin(), result.have_frames.end());
    }
  reserve_prefaulted (thread_pool, fft_out_db, total);
  fft_out_db.resize (total);
  for (size_t job = 0; job < partial.size(); job++)
    thread_pool.add_job ([&fft_out_db, &partial, &offsets, job]() {
      std::copy (partial[job].fft_db.begin(), partial[job].fft_db.end(), fft_out_db.begin() + offsets[job]);
    });
  thread_pool.wait_all();
}

void
SyncFinder::search_approx (std::vector<SearchKeyResult>& key_results, const std::vector<SyncBits>& sync_bits,
                           const WavData& wav_data, Mode mode)
{
  const size_t block_frames = search_block_frames (mode);

  std::vector<float>                            table, table_by_band;
  std::vector<char>                             have_frames;
  std::vector<std::vector<int>>                 pieces;
  std::vector<std::vector<std::vector<double>>> qualities;

  // declared after what its jobs use, so that it is gone (its jobs finished) first
  ThreadPool thread_pool;

  // at most one score per frame and shift
  for (auto& key_result : key_results)
    key_result.scores.reserve (key_result.scores.size() + Params::frame_size / 256 * (frame_count (wav_data) + 1));

  for (size_t shift = 0; shift < Params::frame_size; shift += 256)
    {
      sync_fft_parallel (thread_pool, wav_data, shift, table, have_frames);

      std::vector<int> candidates;
      for (size_t f = 0; (f + block_frames) * n_bands < table.size(); f++)
        candidates.push_back (f);
      if (candidates.empty())
        continue;

      // band-major copy (one job per band), zero padded at the end of each row
      const size_t table_frames = have_frames.size();
      const size_t row_size = table_frames + batch_size;
      table_by_band.clear();
      reserve_prefaulted (thread_pool, table_by_band, n_bands * row_size);
      table_by_band.resize (n_bands * row_size);
      for (int b = 0; b < n_bands; b++)
        thread_pool.add_job ([&table, &table_by_band, table_frames, row_size, b]() {
          float *row = &table_by_band[b * row_size];
          for (size_t f = 0; f < table_frames; f++)
            row[f] = table[f * n_bands + b];
          std::fill (row + table_frames, row + row_size, 0.0f);
        });
      thread_pool.wait_all();

      pieces = split_vector (candidates, batch_size);

      // pre-sized slots: one per key and piece
      qualities.assign (key_results.size(), std::vector<std::vector<double>> (pieces.size()));
      for (size_t k = 0; k < key_results.size(); k++)
        for (size_t p = 0; p < pieces.size(); p++)
          {
            thread_pool.add_job ([&, k, p]() {
              score_batch (sync_bits[k], pieces[p], table_by_band, table_frames, have_frames, qualities[k][p]);
            });
          }
      thread_pool.wait_all();

      for (size_t k = 0; k < key_results.size(); k++)
        for (size_t p = 0; p < pieces.size(); p++)
          for (size_t j = 0; j < pieces[p].size(); j++)
            {
              SearchScore score;
              score.index = pieces[p][j] * Params::frame_size + shift;
              score.raw_quality = qualities[k][p][j];
              key_results[k].scores.push_back (score);
            }
    }

  // the local mean of each score, over its neighbours 4 to 20 places away; in jobs of a range of scores each
  const int mean_job_size = 8192;
  for (auto& key_result : key_results)
    {
      auto& scores = key_result.scores;
      std::stable_sort (scores.begin(), scores.end(), by_index);

      const int n = scores.size();
      for (int job_start = 0; job_start < n; job_start += mean_job_size)
        thread_pool.add_job ([&scores, n, job_start, mean_job_size]() {
          const int job_end = std::min (job_start + mean_job_size, n);
          for (int i = job_start; i < job_end; i++)
            {
              double sum = 0;
              int    count = 0;
              for (int j = -20; j <= 20; j++)
                {
                  if (std::abs (j) < 4 || i + j < 0 || i + j >= n)
                    continue;
                  sum += scores[i + j].raw_quality;
                  count++;
                }
              scores[i].local_mean = count ? sum / count : 0;
            }
        });
    }
  thread_pool.wait_all();
}

void
SyncFinder::search_refine (const WavData& wav_data, Mode mode, SearchKeyResult& key_result,
                           const SyncBits& sync_bits)
{
  const size_t block_frames = mark_sync_frame_count() + mark_data_frame_count();
  const size_t total_frames = search_block_frames (mode);
  const size_t n_channels = wav_data.n_channels();
  const auto&  samples = wav_data.samples();

  /* Only the sync frames are needed to measure the sync quality. They are
   * analysed into a compact table (one row per sync frame, in frame order);
   * the sync bits are renumbered to rows, so every sum runs over the same
   * values in the same order as over a table of the whole block. */
  std::vector<char> want_frames (total_frames);
  BitPosGen         bit_pos_gen (key_result.key);
  for (int n = 0; n < int (mark_sync_frame_count()); n++)
    {
      want_frames[bit_pos_gen.sync_frame (n)] = 1;
      if (mode == Mode::CLIP)
        want_frames[bit_pos_gen.sync_frame (n) + block_frames] = 1;
    }
  std::vector<size_t> row_frames;
  std::vector<int>    frame_row (total_frames, -1);
  for (size_t f = 0; f < total_frames; f++)
    if (want_frames[f])
      {
        frame_row[f] = row_frames.size();
        row_frames.push_back (f);
      }
  SyncBits row_sync_bits = sync_bits;
  for (auto& frame_bits : row_sync_bits)
    for (auto& frame_bit : frame_bits)
      frame_bit.frame = frame_row[frame_bit.frame];

  /* The positions of each candidate, at most 65: max(index - 256, 0) ...
   * index + 256 in steps of 8. Their qualities are measured in jobs of a
   * few positions each (so that a handful of candidates still keeps every
   * thread busy), into one slot per position; NaN marks a position whose
   * block would reach past the end of the input. */
  const auto&                      candidates = key_result.scores;
  const size_t                     positions_per_job = 13;
  std::vector<size_t>              first_position (candidates.size());
  std::vector<std::vector<double>> qualities (candidates.size());
  for (size_t i = 0; i < candidates.size(); i++)
    {
      const size_t index = candidates[i].index;
      first_position[i] = index >= 256 ? index - 256 : 0;
      qualities[i].resize ((index + 256 - first_position[i]) / 8 + 1);
    }

  ThreadPool thread_pool;
  for (size_t i = 0; i < candidates.size(); i++)
    for (size_t job_start = 0; job_start < qualities[i].size(); job_start += positions_per_job)
      {
        thread_pool.add_job ([&, i, job_start]() {
          FrameBandAnalyzer  analyzer (n_channels);
          std::vector<float> table (row_frames.size() * n_bands);
          std::vector<char>  have_rows (row_frames.size());

          const size_t job_end = std::min (job_start + positions_per_job, qualities[i].size());
          for (size_t j = job_start; j < job_end; j++)
            {
              const size_t p = first_position[i] + j * 8;
              if (samples.size() < (p + total_frames * Params::frame_size) * n_channels)
                {
                  qualities[i][j] = NAN;
                  continue;
                }
              for (size_t r = 0; r < row_frames.size(); r++)
                {
                  const size_t frame_index = p + row_frames[r] * Params::frame_size;
                  const size_t s = frame_index * n_channels;
                  const size_t e = (frame_index + Params::frame_size) * n_channels;
                  float       *row = &table[r * n_bands];

                  have_rows[r] = !(e < silence_start || s > silence_end);
                  if (have_rows[r])
                    analyzer.run_summed (samples, frame_index, row);
                  else
                    std::fill (row, row + n_bands, 0.0f);
                }
              qualities[i][j] = sync_decode (row_sync_bits, 0, table, have_rows);
            }
        });
      }
  thread_pool.wait_all();

  // the best position of each candidate, measured against its own local mean; the first of equal values wins
  std::vector<SearchScore> refined (candidates.size());
  for (size_t i = 0; i < candidates.size(); i++)
    {
      const double local_mean = candidates[i].local_mean;
      size_t       best_index = candidates[i].index;
      double       best_quality = candidates[i].raw_quality;
      for (size_t j = 0; j < qualities[i].size(); j++)
        {
          const double q = qualities[i][j];
          if (!std::isnan (q) && fabs (q - local_mean) > fabs (best_quality - local_mean))
            {
              best_index = first_position[i] + j * 8;
              best_quality = q;
            }
        }
      refined[i].index = best_index;
      refined[i].raw_quality = best_quality;
      refined[i].local_mean = local_mean;
    }

  std::stable_sort (refined.begin(), refined.end(), by_index);
  key_result.scores = refined;
}

static bool
by_abs_quality_desc (const SyncFinder::SearchScore& a, const SyncFinder::SearchScore& b)
{
  return a.abs_quality() > b.abs_quality();
}

void
SyncFinder::sync_select_local_maxima (std::vector<SearchScore>& scores)
{
  std::vector<SearchScore> selected;
  for (size_t i = 0; i < scores.size(); i++)
    {
      const double q = scores[i].abs_quality();
      const double q_prev = i > 0 ? scores[i - 1].abs_quality() : 0;
      const double q_next = i + 1 < scores.size() ? scores[i + 1].abs_quality() : 0;
      if (q >= q_prev && q >= q_next)
        {
          selected.push_back (scores[i]);
          i++;    // the next entry cannot be a maximum too (of two equal neighbours, keep the first)
        }
    }
  scores = selected;
}

void
SyncFinder::sync_mask_avg_false_positives (std::vector<SearchScore>& scores)
{
  auto sign = [] (const SearchScore& s) { return s.raw_quality - s.local_mean < 0 ? -1 : 1; };

  std::vector<SearchScore> selected;
  const int n = scores.size();
  for (int i = 0; i < n; i++)
    {
      bool masked = false;
      for (int j = std::max (i - mask_distance, 0); j <= std::min (i + mask_distance, n - 1); j++)
        {
          if (j == i)
            continue;
          // positions are far below 2^63: no overflow in the distance
          const int64_t distance = int64_t (scores[i].index) - int64_t (scores[j].index);
          if (std::abs (distance) / 256 <= mask_distance &&
              scores[j].abs_quality() > mask_factor * scores[i].abs_quality() &&
              sign (scores[i]) != sign (scores[j]))
            {
              masked = true;
              break;
            }
        }
      if (!masked)
        selected.push_back (scores[i]);
    }
  scores = selected;
}

void
SyncFinder::sync_select_by_threshold (std::vector<SearchScore>& scores)
{
  const double threshold = 0.75 * Params::sync_threshold2;

  std::vector<SearchScore> selected;
  for (size_t i = 0; i < scores.size(); i++)
    {
      const double q = scores[i].abs_quality();
      const double q_prev = i > 0 ? scores[i - 1].abs_quality() : 0;
      const double q_next = i + 1 < scores.size() ? scores[i + 1].abs_quality() : 0;
      if (q > threshold && q >= q_prev && q >= q_next)
        {
          selected.push_back (scores[i]);
          i++;
        }
    }
  scores = selected;
}

void
SyncFinder::sync_select_threshold_and_n_best (std::vector<SearchScore>& scores, double threshold)
{
  std::stable_sort (scores.begin(), scores.end(), by_abs_quality_desc);

  size_t n = 0;
  while (n < scores.size() && scores[n].abs_quality() > threshold)
    n++;

  const size_t n_best = std::max (Params::get_n_best, 0);
  if (n < n_best)
    n = std::min (n_best, scores.size());
  scores.resize (n);
}

void
SyncFinder::sync_select_truncate_n (std::vector<SearchScore>& scores, size_t n)
{
  std::stable_sort (scores.begin(), scores.end(), by_abs_quality_desc);
  if (scores.size() > n)
    scores.resize (n);
}

void
SyncFinder::scan_silence (const WavData& wav_data)
{
  const auto& samples = wav_data.samples();

  silence_start = 0;
  while (silence_start < samples.size() && samples[silence_start] == 0)
    silence_start++;

  silence_end = samples.size();
  while (silence_end > silence_start && samples[silence_end - 1] == 0)
    silence_end--;
}

std::vector<std::vector<int>>
SyncFinder::split_vector (std::vector<int>& in, size_t piece_size)
{
  std::vector<std::vector<int>> pieces;
  for (size_t start = 0; start < in.size(); start += piece_size)
    {
      const size_t end = std::min (start + piece_size, in.size());
      pieces.emplace_back (in.begin() + start, in.begin() + end);
    }
  return pieces;
}

std::vector<SyncFinder::KeyResult>
SyncFinder::fake_sync (const std::vector<Key>& keys, const WavData& wav_data, Mode mode)
{
  std::vector<Score> sync_scores;

  if (mode == Mode::BLOCK)
    {
      const size_t block_size = (mark_sync_frame_count() + mark_data_frame_count()) * Params::frame_size;
      const size_t n = frame_count (wav_data) * Params::frame_size;
      const size_t start = Params::frames_pad_start * Params::frame_size;

      for (size_t k = 0; start + k * block_size + block_size < n; k++)
        {
          Score score;
          score.index = start + k * block_size;
          score.quality = 1.0;
          score.block_type = k % 2 ? ConvBlockType::b : ConvBlockType::a;
          sync_scores.push_back (score);
        }
    }

  std::vector<KeyResult> results;
  for (const auto& key : keys)
    {
      KeyResult key_result;
      key_result.key = key;
      key_result.sync_scores = sync_scores;
      results.push_back (key_result);
    }
  return results;
}

std::string
SyncFinder::find_closest_sync (size_t index)
{
  const int64_t block_size = (mark_sync_frame_count() + mark_data_frame_count()) * Params::frame_size;
  const int64_t start = Params::frames_pad_start * Params::frame_size;

  int     best_n = 0;
  int64_t best_distance = 2 * block_size;
  for (int n = 0; n < 100; n++)
    {
      const int64_t distance = std::abs (int64_t (index) - n * block_size - start);
      if (distance < best_distance)
        {
          best_n = n;
          best_distance = distance;
        }
    }
  return string_printf ("n:%d offset:%d", best_n, int (int64_t (index) - best_n * block_size - start));
}
