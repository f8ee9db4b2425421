/*
 * Scores possible block starts in steps of 256 samples against each key's up and down bands, then
 * thins the scores to likely positions. A search runs as search_start, search_refine and
 * search_finish, in that order, and hands its candidates on in m_key_results, with the matching
 * patterns in m_sync_bits at the same index. The coarse pass builds one band table per shift,
 * shared by the keys, and scores it in thread pool jobs that write to separate slots. The
 * selection steps work on the list in place, and some of them rely on its being in position order.
 * With the test switch for no sync, positions are computed from the block layout instead.
 */
#include "syncfinder.hh"
#include "threadpool.hh"
#include "utils.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <cstdint>
#include <utility>

SyncFinder::SyncFinder()
{
}

// The one-finder form of the three steps; search_refine takes a list so that several finders can
// be refined together.
std::vector<SyncFinder::KeyResult>
SyncFinder::search (const std::vector<Key>& keys, const SampleView& audio, Mode mode)
{
  search_start (keys, audio, mode);
  search_refine ({ this });
  return search_finish();
}

// Drops the state of an earlier search, then leaves a short list of coarse candidates per key for
// the refinement.
void
SyncFinder::search_start (const std::vector<Key>& keys, const SampleView& audio, Mode mode)
{
  m_audio = audio;
  m_mode = mode;
  m_key_results.clear();
  m_sync_bits.clear();
  m_fake = Params::test_no_sync;
  // Here m_key_results stays empty, and search_finish returns the stored fake results.
  if (m_fake)
    {
      m_fake_results = fake_sync (keys, audio, mode);
      return;
    }

  if (mode == Mode::CLIP)
    {
      scan_silence (audio);
    }
  else
    {
      // The range covers the whole input, so in_skipped_silence is false for each frame that lies
      // inside the audio and block mode analyses them all.
      silence_start = 0;
      silence_end = audio.n_values();
    }

  // Both vectors grow together: entry k of m_sync_bits belongs to entry k of m_key_results, and
  // search_approx relies on that.
  for (const auto& key : keys)
    {
      SearchKeyResult key_result;
      key_result.key = key;
      m_key_results.push_back (key_result);
      m_sync_bits.push_back (get_sync_bits (key, mode));
    }
  search_approx (m_key_results, m_sync_bits, audio, mode);

  for (auto& key_result : m_key_results)
    {
      // The order matters. The local maximum and masking steps compare neighbours in position
      // order, while the threshold step sorts by quality and so destroys that order.
      auto& scores = key_result.scores;

      sync_select_local_maxima (scores);
      sync_mask_avg_false_positives (scores);
      // The coarse positions can miss the true start by a little and score too low, so the limit
      // is 75% of the final one. The full threshold is applied in search_finish.
      sync_select_threshold_and_n_best (scores, Params::sync_threshold2 * 0.75);
      // An upper bound for clips: at most 5 candidates per key go on, or get_n_best if that is
      // larger.
      if (mode == Mode::CLIP)
        sync_select_truncate_n (scores, std::max (Params::get_n_best, 5));
    }
}

// Trims and reorders m_key_results in place, so search_candidates shows the final selection
// afterwards.
std::vector<SyncFinder::KeyResult>
SyncFinder::search_finish()
{
  if (m_fake)
    return m_fake_results;

  std::vector<KeyResult> results;
  for (auto& search_key_result : m_key_results)
    {
      auto& scores = search_key_result.scores;

      // Sorts by quality, hence the sort by position that follows. With get_n_best set, scores
      // below the threshold can remain.
      sync_select_threshold_and_n_best (scores, Params::sync_threshold2);
      std::stable_sort (scores.begin(), scores.end(), by_index);

      KeyResult key_result;
      key_result.key = search_key_result.key;
      for (const auto& score : scores)
        {
          Score s;
          s.index = score.index;
          s.quality = score.abs_quality();
          // The sign is taken relative to the local mean, as abs_quality is: a raw quality of 0.2
          // over a mean of 0.3 gives block type b although it is positive.
          s.block_type = score.raw_quality - score.local_mean > 0 ? ConvBlockType::a : ConvBlockType::b;
          key_result.sync_scores.push_back (s);
        }
      results.push_back (key_result);
    }
  return results;
}

// Returns one list per sync bit, in frame order: 85 entries for a block, 170 for a clip, whose
// second half of the pattern lies one block later.
SyncFinder::SyncBits
SyncFinder::get_sync_bits (const Key& key, Mode mode)
{
  const int block_frames = int (mark_sync_frame_count() + mark_data_frame_count());
  const int copies = mode == Mode::CLIP ? 2 : 1;

  UpDownGen up_down_gen (key, Random::Stream::sync_up_down);
  BitPosGen bit_pos_gen (key);

  SyncBits sync_bits;
  sync_bits.reserve (n_sync_bits);
  for (int bit = 0; bit < n_sync_bits; bit++)
    {
      std::vector<FrameBit> frame_bits;
      frame_bits.reserve (frames_per_sync_bit * copies);
      for (int i = 0; i < frames_per_sync_bit; i++)
        {
          std::array<int, Params::bands_per_frame> frame_up, frame_down;
          // Numbers the sync frames across the bits: bit 2, i 3 gives 2 * 85 + 3 = 173. Both
          // generators are asked with this same number.
          const int n = bit * frames_per_sync_bit + i;
          up_down_gen.get (n, frame_up, frame_down);

          for (int c = 0; c < copies; c++)
            {
              FrameBit frame_bit;
              frame_bit.frame = bit_pos_gen.sync_frame (n) + c * block_frames;
              // the second block of a clip is the other block type: its bands work the other way round
              const auto& up = c == 0 ? frame_up : frame_down;
              const auto& down = c == 0 ? frame_down : frame_up;
              for (int k = 0; k < Params::bands_per_frame; k++)
                {
                  // Columns of the band tables start at min_band, so the stored values index them
                  // directly.
                  frame_bit.up[k] = up[k] - min_band;
                  frame_bit.down[k] = down[k] - min_band;
                }
              // Fixes the order in which a frame's bands are summed. Float sums depend on it, and
              // sync_decode and the batch code are meant to agree.
              std::sort (frame_bit.up.begin(), frame_bit.up.end());
              std::sort (frame_bit.down.begin(), frame_bit.down.end());
              frame_bits.push_back (frame_bit);
            }
        }
      std::sort (frame_bits.begin(), frame_bits.end(),
                 [] (const FrameBit& a, const FrameBit& b) { return a.frame < b.frame; });
      sync_bits.push_back (std::move (frame_bits));
    }
  return sync_bits;
}

// The divisor stops growing at a water_delta of 0.08. With a water_delta of 0.01 a raw quality of
// 0.029 becomes 0.029 / 0.01 / 2.9 = 1.
double
SyncFinder::normalize_sync_quality (double raw_quality)
{
  // quality scales with the strength of the mark: make it independent of it
  return raw_quality / std::min (Params::water_delta, 0.08) / 2.9;
}

// Averages the bit qualities, each weighted by the number of its frames present. The caller must
// make sure that start_frame plus the largest frame offset lies inside both tables, as nothing is
// checked here.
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
          // A skipped frame must not count in n_b, or bits lying partly in silence would weigh too
          // much.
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
      // For sums of 90 up and 100 down, bit_quality gives 0.1 on an odd bit and -0.1 on an even
      // one. A bit without frames adds 0 with weight 0.
      sum_q += bit_quality (umag, dmag, bit) * n_b;
      sum_n += n_b;
    }
  // Without a single frame present the quality is 0 rather than 0 / 0.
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

/* The sync frames of all six bits in frame order (each bit's own frames
 * still in the order of its sums), so that one sweep over the table serves
 * all bits and the part of the table in use stays in the cache. A frame's
 * bands are added to 32 candidates at a time held in vector registers, each
 * candidate's sums band by band as in the plain loop; the processor picks
 * AVX-512, AVX2 or plain vector instructions for the same additions. */
typedef float Float16 __attribute__ ((vector_size (16 * sizeof (float))));

// Adds to umag and dmag, which must hold zeros at the start. It handles a full batch of 256 even
// if fewer candidates are in use; the padding of batch_size values per row keeps those extra reads
// inside the table.
__attribute__ ((target_clones ("avx512f", "avx2", "default"))) static void
add_rows (const RefineRows& rows, const float *table_by_band, size_t row_size, size_t first,
          float (*__restrict umag)[batch_size], float (*__restrict dmag)[batch_size])
{
  static_assert (batch_size % 32 == 0);
  for (size_t r = 0; r < rows.frame.size(); r++)
    {
      // Candidate first + j needs table frame first + j + rows.frame[r], so a whole batch reads
      // one contiguous stretch of each band's row.
      const size_t offset = first + rows.frame[r];
      float       *u = umag[rows.bit[r]];
      float       *d = dmag[rows.bit[r]];
      const float *up_rows[Params::bands_per_frame], *down_rows[Params::bands_per_frame];
      for (int k = 0; k < Params::bands_per_frame; k++)
        {
          up_rows[k] = table_by_band + rows.up[r][k] * row_size + offset;
          down_rows[k] = table_by_band + rows.down[r][k] * row_size + offset;
        }
      for (size_t j = 0; j < batch_size; j += 32)
        {
          Float16 u0, u1, d0, d1;
          // memcpy loads and stores the vectors without asking for alignment, which the row
          // pointers, at arbitrary frame offsets, do not have.
          memcpy (&u0, u + j, sizeof u0);
          memcpy (&u1, u + j + 16, sizeof u1);
          memcpy (&d0, d + j, sizeof d0);
          memcpy (&d1, d + j + 16, sizeof d1);
          // The sums stay in the four accumulators for all bands of the frame and go back to
          // memory once.
          for (int k = 0; k < Params::bands_per_frame; k++)
            {
              Float16 a, b;
              memcpy (&a, up_rows[k] + j, sizeof a);
              memcpy (&b, up_rows[k] + j + 16, sizeof b);
              u0 += a;
              u1 += b;
              memcpy (&a, down_rows[k] + j, sizeof a);
              memcpy (&b, down_rows[k] + j + 16, sizeof b);
              d0 += a;
              d1 += b;
            }
          memcpy (u + j, &u0, sizeof u0);
          memcpy (u + j + 16, &u1, sizeof u1);
          memcpy (d + j, &d0, sizeof d0);
          memcpy (d + j + 16, &d1, sizeof d1);
        }
    }
}

// start_frames must hold at most 256 consecutive frames, which the asserts check, because add_rows
// knows just the first one.
static void
score_batch (const RefineRows& rows, const std::vector<int>& start_frames, const std::vector<float>& table_by_band,
             size_t table_frames, const std::vector<char>& have_frames, std::vector<double>& out)
{
  constexpr int n_bits = SyncFinder::n_sync_bits;
  const size_t  n = start_frames.size();
  assert (n <= batch_size);
  const size_t first = start_frames.empty() ? 0 : start_frames[0];
  for (size_t j = 0; j < n; j++)
    assert (size_t (start_frames[j]) == first + j);

  const size_t row_size = table_frames + batch_size;

  // Zeroed for each batch because add_rows accumulates.
  alignas (64) float umag[n_bits][batch_size] = {};
  alignas (64) float dmag[n_bits][batch_size] = {};
  int                n_b[n_bits][batch_size] = {};
  add_rows (rows, table_by_band.data(), row_size, first, umag, dmag);
  for (size_t r = 0; r < rows.frame.size(); r++)
    {
      // have_frames has no padding, unlike the table, so the count runs over the n real candidates
      // and not over the full batch.
      const char *have = &have_frames[first + rows.frame[r]];
      int        *count = n_b[rows.bit[r]];
      for (size_t j = 0; j < n; j++)
        count[j] += have[j] ? 1 : 0;
    }

  double sum_q[batch_size] = { 0, };
  int    sum_n[batch_size] = { 0, };
  for (int bit = 0; bit < n_bits; bit++)
    for (size_t j = 0; j < n; j++)
      {
        // Bits are added in rising order for each candidate, as in sync_decode, so that the double
        // sums are built the same way.
        sum_q[j] += SyncFinder::bit_quality (umag[bit][j], dmag[bit][j], bit) * n_b[bit][j];
        sum_n[j] += n_b[bit][j];
      }
  out.resize (n);
  for (size_t j = 0; j < n; j++)
    out[j] = SyncFinder::normalize_sync_quality (sum_n[j] ? sum_q[j] / sum_n[j] : 0);
}

// Positions are counted in interleaved values. The strict comparisons keep a frame that just
// touches the range: with 2 channels, frames of 1024 and silence_start 4096, index 1024 ends at
// 4096 and is analysed, while index 1023 ends at 4094 and is skipped.
bool
SyncFinder::in_skipped_silence (size_t index, size_t n_channels) const
{
  const size_t s = index * n_channels;
  const size_t e = (index + Params::frame_size) * n_channels;
  return e < silence_start || s > silence_end;
}

// If the requested frames reach past the end of the audio, both outputs are left empty, so callers
// have to check before they index them. An empty want_frames asks for all frames.
void
SyncFinder::sync_fft (const SampleView& audio, size_t index, size_t frame_count, std::vector<float>& fft_out_db,
                      std::vector<char>& have_frames, const std::vector<char>& want_frames)
{
  fft_out_db.clear();
  have_frames.clear();

  const size_t n_channels = audio.n_channels();
  if (audio.n_values() < (index + frame_count * Params::frame_size) * n_channels)
    return;

  fft_out_db.assign (frame_count * n_bands, 0);
  have_frames.assign (frame_count, 0);

  FrameBandAnalyzer& analyzer = FrameBandAnalyzer::for_thread (n_channels);
  for (size_t f = 0; f < frame_count; f++)
    {
      const size_t frame_index = index + f * Params::frame_size;
      if ((!want_frames.empty() && !want_frames[f]) || in_skipped_silence (frame_index, n_channels))
        continue;

      analyzer.run_summed (audio, frame_index, &fft_out_db[f * n_bands]);
      // The flag tells an analysed frame from one that was left at its initial zeros.
      have_frames[f] = 1;
    }
}

/* Frames 0 .. F - 2 from index (F = whole frames of the input: with any of
 * the four shifts, every frame lies inside it), in jobs of 256 frames that
 * write their columns of the band-major table themselves. */
static constexpr size_t frames_per_fft_job = 256;

void
SyncFinder::sync_fft_parallel (ThreadPool& thread_pool, const SampleView& audio, size_t index,
                               std::vector<float>& table_by_band, size_t row_size, std::vector<char>& have_frames)
{
  const size_t n_frames = audio.n_frames() / Params::frame_size;
  // Avoids unsigned wrap-around for input shorter than one frame. With 10 whole frames the table
  // has 9; at shift 768 the last one covers samples 8960 to 9983 of 10240.
  const size_t table_frames = n_frames > 0 ? n_frames - 1 : 0;
  const size_t n_channels = audio.n_channels();
  assert (table_by_band.size() >= n_bands * row_size && row_size >= table_frames);

  // Cleared on each call, as the flags of the previous shift are still in it. Elements of type
  // char let jobs set different frames at the same time, which the packed std::vector<bool> would
  // not allow.
  have_frames.assign (table_frames, 0);
  // declared after what its jobs use, so that it is gone (its jobs finished) first
  JobGroup jobs (thread_pool);
  for (size_t job_start = 0; job_start < table_frames; job_start += frames_per_fft_job)
    jobs.add_job ([&, job_start]() {
      FrameBandAnalyzer& analyzer = FrameBandAnalyzer::for_thread (n_channels);
      const size_t       job_end = std::min (job_start + frames_per_fft_job, table_frames);
      float              db[n_bands];
      for (size_t f = job_start; f < job_end; f++)
        {
          const size_t frame_index = index + f * Params::frame_size;
          // The zeros have to be written out, since the table is reused and still holds this
          // frame's values from the previous shift.
          if (in_skipped_silence (frame_index, n_channels))
            {
              std::fill (db, db + n_bands, 0.0f);   // skipped frames hold zeros
            }
          else
            {
              analyzer.run_summed (audio, frame_index, db);
              have_frames[f] = 1;
            }
          // Spreads one frame over the band rows. Jobs own separate ranges of f, so they need no
          // lock.
          for (int b = 0; b < n_bands; b++)
            table_by_band[b * row_size + f] = db[b];
        }
    });
  jobs.wait_all();
}

// Fills the scores of each key with raw quality and local mean, in position order, which the
// selection steps depend on.
void
SyncFinder::search_approx (std::vector<SearchKeyResult>& key_results, const std::vector<SyncBits>& sync_bits,
                           const SampleView& audio, Mode mode)
{
  const size_t block_frames = search_block_frames (mode);
  const size_t n_frames = audio.n_frames() / Params::frame_size;
  const size_t table_frames = n_frames > 0 ? n_frames - 1 : 0;

  // candidate start frames: the whole block (both blocks in CLIP mode) inside the table, one frame to spare
  std::vector<int> candidates;
  // With 10 table frames and a block of 7, the candidates are 0, 1 and 2; the last one uses frames
  // 2 to 8.
  for (size_t f = 0; f + block_frames < table_frames; f++)
    candidates.push_back (f);
  // Input too short for one block leaves the scores as they came in, which is empty when called
  // from search_start.
  if (candidates.empty())
    return;

  /* The band table in band-major rows, zero padded at the end of each row,
   * so that a batch of candidates reads contiguous memory. One table serves
   * all four shifts. */
  const size_t row_size = table_frames + batch_size;
  std::vector<float>                            table_by_band;
  std::vector<char>                             have_frames;
  std::vector<std::vector<int>>                 pieces = split_vector (candidates, batch_size);
  std::vector<std::vector<std::vector<double>>> qualities;

  std::vector<RefineRows> rows;
  for (const auto& bits : sync_bits)
    rows.push_back (refine_rows (bits));

  // declared after what its jobs use, so that it is gone (its jobs finished) first
  ThreadPool thread_pool;

  reserve_prefaulted (thread_pool, table_by_band, n_bands * row_size);
  // Sets the padding to zero once. The shifts overwrite just the first table_frames values of a
  // row, so it stays zero.
  table_by_band.resize (n_bands * row_size);

  // one score per candidate frame and shift, in the order of their positions (frame by frame, shift by shift)
  const size_t n_shifts = Params::frame_size / 256;
  for (auto& key_result : key_results)
    key_result.scores.assign (n_shifts * candidates.size(), {});

  for (size_t shift = 0; shift < Params::frame_size; shift += 256)
    {
      sync_fft_parallel (thread_pool, audio, shift, table_by_band, row_size, have_frames);

      // pre-sized slots: one per key and piece
      qualities.assign (key_results.size(), std::vector<std::vector<double>> (pieces.size()));
      for (size_t k = 0; k < key_results.size(); k++)
        for (size_t p = 0; p < pieces.size(); p++)
          {
            // k and p are copied because the loops move on before the job runs. The rest is
            // captured by reference and stays alive until wait_all returns.
            thread_pool.add_job ([&, k, p]() {
              score_batch (rows[k], pieces[p], table_by_band, table_frames, have_frames, qualities[k][p]);
            });
          }
      // The next shift overwrites the table and flags that these jobs read, so they must be
      // finished here.
      thread_pool.wait_all();

      for (size_t k = 0; k < key_results.size(); k++)
        for (size_t p = 0; p < pieces.size(); p++)
          for (size_t j = 0; j < pieces[p].size(); j++)
            {
              // Four shifts interleave: candidate 5 at shift 512 goes to slot 5 * 4 + 2 = 22 with
              // index 5 * 1024 + 512 = 5632, which is 22 * 256.
              SearchScore& score = key_results[k].scores[pieces[p][j] * n_shifts + shift / 256];
              score.index = pieces[p][j] * Params::frame_size + shift;
              score.raw_quality = qualities[k][p][j];
            }
    }

  // the local mean of each score, over its neighbours 4 to 20 places away; in jobs of a range of scores each
  const int mean_job_size = 8192;
  // Needs the scores of all shifts, as neighbours in the list come from different shifts. The jobs
  // read raw_quality and write local_mean, so they do not disturb each other.
  for (auto& key_result : key_results)
    {
      auto&     scores = key_result.scores;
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
                  // The nearest 3 places on each side are left out so that a peak does not raise
                  // its own mean. Inside the list 34 neighbours remain; at the first entry there
                  // are 17.
                  if (std::abs (j) < 4 || i + j < 0 || i + j >= n)
                    continue;
                  sum += scores[i + j].raw_quality;
                  count++;
                }
              // A list of 4 scores, from a single candidate, has no neighbour far enough away and
              // gets a mean of 0.
              scores[i].local_mean = count ? sum / count : 0;
            }
        });
    }
  thread_pool.wait_all();
}

static bool
by_abs_quality_desc (const SyncFinder::SearchScore& a, const SyncFinder::SearchScore& b)
{
  return a.abs_quality() > b.abs_quality();
}

// Expects position order. A missing neighbour counts as 0, so the first and last entries can be
// selected too.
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
          // Of three equal values in a row the first and the third are kept, since the skip passes
          // over the second.
          i++;    // the next entry cannot be a maximum too (of two equal neighbours, keep the first)
        }
    }
  scores = selected;
}

// A strong peak shifts the local mean of scores around it, which makes them look like weak peaks
// of the opposite sign. A peak of 1 among zeros gives a neighbour 10 places away a mean of 1 / 34
// and so a quality of about 0.03 with negative sign; it is dropped here.
void
SyncFinder::sync_mask_avg_false_positives (std::vector<SearchScore>& scores)
{
  auto sign = [] (const SearchScore& s) { return s.raw_quality - s.local_mean < 0 ? -1 : 1; };

  std::vector<SearchScore> selected;
  const int n = scores.size();
  for (int i = 0; i < n; i++)
    {
      bool masked = false;
      // Positions are distinct multiples of 256 in rising order, so entries within 23 steps of
      // position are also within 23 places in the list.
      for (int j = std::max (i - mask_distance, 0); j <= std::min (i + mask_distance, n - 1); j++)
        {
          if (j == i)
            continue;
          // positions are far below 2^63: no overflow in the distance
          const int64_t distance = int64_t (scores[i].index) - int64_t (scores[j].index);
          // The limit is inclusive: 23 * 256 = 5888 samples still masks, 6144 does not. The
          // comparison uses the unreduced list, so an entry that is itself masked can mask others.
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

// Local maxima and the 75% threshold in one sweep. The result stays in position order, and
// get_n_best has no influence.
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

// Leaves the scores in falling order of quality. The n best act as a lower bound: with get_n_best
// 5 and ten scores, 2 above the threshold become 5, while 8 stay 8.
void
SyncFinder::sync_select_threshold_and_n_best (std::vector<SearchScore>& scores, double threshold)
{
  std::stable_sort (scores.begin(), scores.end(), by_abs_quality_desc);

  size_t n = 0;
  while (n < scores.size() && scores[n].abs_quality() > threshold)
    n++;

  // A negative setting counts as 0; converted to size_t directly it would become a huge number.
  const size_t n_best = std::max (Params::get_n_best, 0);
  if (n < n_best)
    n = std::min (n_best, scores.size());
  scores.resize (n);
}

// Sorts for itself, so the input may be in any order; a list of n or fewer is just reordered.
void
SyncFinder::sync_select_truncate_n (std::vector<SearchScore>& scores, size_t n)
{
  std::stable_sort (scores.begin(), scores.end(), by_abs_quality_desc);
  if (scores.size() > n)
    scores.resize (n);
}

// Both limits are in the units that in_skipped_silence compares with, so this has to run before
// the first frame is analysed.
void
SyncFinder::scan_silence (const SampleView& audio)
{
  audio.nonzero_range (silence_start, silence_end);
}

// The order is kept and the last piece may be shorter: 600 entries in pieces of 256 give 256, 256
// and 88. Empty input gives no pieces, and piece_size must be above 0 or the loop would not
// advance.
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

// Each key gets the same positions, whatever the audio contains. In clip mode the keys are
// returned with empty score lists.
std::vector<SyncFinder::KeyResult>
SyncFinder::fake_sync (const std::vector<Key>& keys, const SampleView& audio, Mode mode)
{
  std::vector<Score> sync_scores;

  if (mode == Mode::BLOCK)
    {
      const size_t block_size = (mark_sync_frame_count() + mark_data_frame_count()) * Params::frame_size;
      const size_t n = audio.n_frames() / Params::frame_size * Params::frame_size;
      const size_t start = Params::frames_pad_start * Params::frame_size;

      // The comparison is strict, so a block that ends exactly at the last whole frame is left
      // out. Types alternate, starting with a.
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

// Describes index by the nearest of the first 100 regular block starts: 10 samples before the
// start of block 3 gives "n:3 offset:-10".
std::string
SyncFinder::find_closest_sync (size_t index)
{
  const int64_t block_size = (mark_sync_frame_count() + mark_data_frame_count()) * Params::frame_size;
  const int64_t start = Params::frames_pad_start * Params::frame_size;

  int     best_n = 0;
  // An index two blocks or more away from each of those starts is reported relative to block 0.
  int64_t best_distance = 2 * block_size;
  for (int n = 0; n < 100; n++)
    {
      // Signed arithmetic, because index can lie before the block start.
      const int64_t distance = std::abs (int64_t (index) - n * block_size - start);
      if (distance < best_distance)
        {
          best_n = n;
          best_distance = distance;
        }
    }
  return string_printf ("n:%d offset:%d", best_n, int (int64_t (index) - best_n * block_size - start));
}

// Flattens the lists per bit into parallel vectors in which entry r describes one sync frame. Band
// numbers must fit into 8 bits, which is why they are counted from min_band.
RefineRows
refine_rows (const SyncFinder::SyncBits& sync_bits)
{
  // Sorting pointers avoids moving the band arrays; they point into sync_bits, which does not
  // change during the call.
  std::vector<std::pair<int, const SyncFinder::FrameBit *>> by_frame;
  for (int bit = 0; bit < int (sync_bits.size()); bit++)
    for (const auto& frame_bit : sync_bits[bit])
      by_frame.push_back ({ bit, &frame_bit });
  std::sort (by_frame.begin(), by_frame.end(),
             [] (const auto& a, const auto& b) { return a.second->frame < b.second->frame; });

  RefineRows rows;
  for (const auto& [bit, frame_bit] : by_frame)
    {
      std::array<uint8_t, Params::bands_per_frame> up, down;
      for (int k = 0; k < Params::bands_per_frame; k++)
        {
          up[k] = frame_bit->up[k];
          down[k] = frame_bit->down[k];
        }
      rows.frame.push_back (frame_bit->frame);
      rows.bit.push_back (bit);
      rows.up.push_back (up);
      rows.down.push_back (down);
    }
  return rows;
}

size_t
search_block_frames (SyncFinder::Mode mode)
{
  size_t frames = mark_sync_frame_count() + mark_data_frame_count();
  return mode == SyncFinder::Mode::CLIP ? frames * 2 : frames;
}

bool
by_index (const SyncFinder::SearchScore& a, const SyncFinder::SearchScore& b)
{
  return a.index < b.index;
}
