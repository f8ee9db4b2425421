#include "wmget.hh"
#include "threadpool.hh"
#include "utils.hh"
#include "wavchunkloader.hh"
#include "payloadcode.hh"
#include "wmcommon.hh"
#include "wmspeed.hh"
#include "resample.hh"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <utility>

/* ---------------------------------------------------------------------------
 * Result set
 */

void
ResultSet::add_pattern (const Key& key, double time, SyncFinder::Score sync_score, const std::vector<int>& bits,
                        float decode_error, Type type, double speed)
{
  Pattern pattern;
  pattern.key = key;
  pattern.time = time;
  pattern.bits = bits;
  pattern.decode_error = decode_error;
  pattern.sync_score = sync_score;
  pattern.type = type;
  pattern.speed = speed;

  std::lock_guard<std::mutex> lock (mutex);
  patterns.push_back (pattern);
}

void
ResultSet::apply_time_offset (double seconds)
{
  for (auto& pattern : patterns)
    pattern.time += seconds;
}

bool
ResultSet::Pattern::approx_match (const Pattern& p) const
{
  const double frame_seconds = double (Params::frame_size) / Params::mark_sample_rate;

  return key == p.key &&
         (fabs (time - p.time) < frame_seconds || type == Type::ALL) &&
         bits == p.bits &&
         sync_score.block_type == p.sync_score.block_type &&
         type == p.type &&
         fabs (speed - p.speed) < 0.01;
}

void
ResultSet::merge (ResultSet& other)
{
  std::vector<Pattern> other_patterns = other.patterns;
  std::stable_sort (other_patterns.begin(), other_patterns.end(),
                    [] (const Pattern& a, const Pattern& b) { return a.time < b.time; });

  // chunks overlap: a pattern seen in two chunks is kept once, from the earlier chunk
  for (const auto& p : other_patterns)
    {
      bool found = false;
      for (const auto& q : patterns)
        if (q.approx_match (p))
          {
            found = true;
            break;
          }
      if (!found)
        patterns.push_back (p);
    }
  if (debug_sync_text.empty())
    debug_sync_text = other.debug_sync_text;
}

void
ResultSet::rate_patterns (const Key& key)
{
  std::map<std::string, float> bits_rating;
  for (const auto& pattern : patterns)
    if (pattern.key == key)
      bits_rating[bit_vec_to_str (pattern.bits)] += pattern.sync_score.quality * (pattern.type == Type::ALL ? 2 : 1);

  for (auto& pattern : patterns)
    if (pattern.key == key)
      pattern.rating = bits_rating[bit_vec_to_str (pattern.bits)];
}

static int
block_type_rank (ConvBlockType block_type)
{
  switch (block_type)
    {
      case ConvBlockType::a:  return 0;
      case ConvBlockType::b:  return 1;
      case ConvBlockType::ab: return 2;
    }
  return 99;
}

void
ResultSet::sort (const std::vector<Key>& keys)
{
  for (const auto& key : keys)
    rate_patterns (key);

  // stable: patterns that compare equal keep the (deterministic) order in which they were found
  std::stable_sort (patterns.begin(), patterns.end(), [] (const Pattern& a, const Pattern& b) {
    if (a.key.name() != b.key.name())
      return a.key.name() < b.key.name();
    if (a.rating != b.rating)
      return a.rating > b.rating;
    const bool a_all = a.type == Type::ALL;
    const bool b_all = b.type == Type::ALL;
    if (a_all != b_all)
      return b_all;
    if (a.time != b.time)
      return a.time < b.time;
    const int a_rank = block_type_rank (a.sync_score.block_type);
    const int b_rank = block_type_rank (b.sync_score.block_type);
    if (a_rank != b_rank)
      return a_rank < b_rank;
    return bit_vec_to_str (a.bits) < bit_vec_to_str (b.bits);
  });
}

static bool
is_normal_speed (double speed)
{
  return speed == 1;   // false for NaN as well
}

static std::string
type_text (const ResultSet::Pattern& pattern, bool json)
{
  std::string text;
  if (json && pattern.type == ResultSet::Type::ALL)
    {
      text = "ALL";
    }
  else
    {
      switch (pattern.sync_score.block_type)
        {
          case ConvBlockType::a:  text = "A";  break;
          case ConvBlockType::b:  text = "B";  break;
          case ConvBlockType::ab: text = "AB"; break;
        }
      if (pattern.type == ResultSet::Type::CLIP)
        text = "CLIP-" + text;
    }
  if (!is_normal_speed (pattern.speed))
    text += "-SPEED";
  return text;
}

void
ResultSet::print()
{
  std::string last_key_name;
  bool        new_key = true;

  for (const auto& pattern : patterns)
    {
      if (pattern.key.name() != last_key_name)
        {
          printf ("key %s\n", pattern.key.name().c_str());
          last_key_name = pattern.key.name();
          new_key = true;
        }
      if (new_key)
        {
          for (const auto& p : patterns)
            if (p.key == pattern.key && !is_normal_speed (p.speed))
              {
                printf ("speed %.6f\n", p.speed);
                break;
              }
          new_key = false;
        }

      const std::string bits = bit_vec_to_str (pattern.bits);
      if (pattern.type == Type::ALL)
        {
          printf ("pattern   all %s %.3f %.3f%s\n", bits.c_str(), pattern.sync_score.quality, pattern.decode_error,
                  is_normal_speed (pattern.speed) ? "" : " SPEED");
        }
      else
        {
          const int s = pattern.time;
          printf ("pattern %2d:%02d %s %.3f %.3f %s\n", s / 60, s % 60, bits.c_str(), pattern.sync_score.quality,
                  pattern.decode_error, type_text (pattern, false).c_str());
        }
    }
}

std::string
ResultSet::json_escape (const std::string& text)
{
  std::string result;
  for (unsigned char c : text)
    {
      if (c == '"' || c == '\\')
        {
          result += '\\';
          result += c;
        }
      else if (c < 32)
        {
          result += string_printf ("\\u%04x", c);
        }
      else
        {
          result += c;
        }
    }
  return result;
}

[[noreturn]] static void
json_file_failed (const std::string& json_file, int err)
{
  errno = err;
  perror (("quiltone: failed to open \"" + json_file + "\"").c_str());
  exit (127);
}

void
ResultSet::print_json (size_t seconds, const std::string& json_file)
{
  /* "-" writes to our own standard output (after what is already buffered
   * there) instead of reopening /dev/stdout, which would truncate a file that
   * standard output is redirected to */
  FILE *file;
  if (json_file == "-")
    {
      if (fflush (stdout) != 0)
        json_file_failed (json_file, errno);
      file = stdout;
    }
  else
    {
      file = fopen (json_file.c_str(), "w");
      if (!file)
        json_file_failed (json_file, errno);
    }

  std::string text = string_printf ("{ \"length\": \"%ld:%02ld\",\n", long (seconds / 60), long (seconds % 60));
  text += "  \"matches\": [\n";
  for (size_t i = 0; i < patterns.size(); i++)
    {
      const auto& pattern = patterns[i];
      const int   s = pattern.time;
      if (i > 0)
        text += ",\n";
      text += string_printf ("    { \"key\": \"%s\", \"pos\": \"%d:%02d\", \"bits\": \"%s\", \"quality\": %.5f, "
                             "\"error\": %.6f, \"rating\": %.5f, \"type\": \"%s\", \"speed\": %.6f }",
                             json_escape (pattern.key.name()).c_str(), s / 60, s % 60,
                             bit_vec_to_str (pattern.bits).c_str(), pattern.sync_score.quality,
                             pattern.decode_error, pattern.rating, type_text (pattern, true).c_str(), pattern.speed);
    }
  text += " ]\n}\n";

  // a result file that was not written completely must not pass for success
  errno = 0;
  bool ok = fwrite (text.data(), 1, text.size(), file) == text.size();
  int  err = errno;
  if ((file == stdout ? fflush (stdout) : fclose (file)) != 0 && ok)
    {
      ok = false;
      err = errno;
    }
  if (!ok)
    json_file_failed (json_file, err ? err : EIO);
}

int
ResultSet::print_match_count (const std::vector<int>& orig_bits)
{
  int match_count = 0;
  for (const auto& pattern : patterns)
    if (pattern.bits == orig_bits)
      match_count++;

  printf ("match_count %d %zd\n", match_count, patterns.size());
  return match_count;
}

void
ResultSet::print_debug_sync()
{
  printf ("%s", debug_sync_text.c_str());
}

void
ResultSet::set_debug_sync (const std::string& text)
{
  debug_sync_text = text;
}

/* ---------------------------------------------------------------------------
 * Soft bits
 */

static size_t
block_frame_count()
{
  return mark_sync_frame_count() + mark_data_frame_count();
}

/* The decoders work on a table of band powers in dB: one row of 81 values
 * (bins 20 ... 100) per frame and channel (row = frame * channels + channel),
 * from the spectra of a block or straight from the samples. Only the rows of
 * frames that touch samples are stored: a frame of the silence around them
 * (the clip decoder's padding) has -96 dB in every band. */
namespace {

struct BlockDbTable
{
  const float *db = nullptr;     // the stored rows
  size_t       n_rows = 0;
  size_t       first_stored = 0;
  size_t       end_stored = 0;

  // a row of the silence around the samples: -96 dB in every band
  bool
  silent (size_t row) const
  {
    return row < first_stored || row >= end_stored;
  }
  float
  get (size_t row, int band) const
  {
    if (silent (row))
      return -96;
    return db[(row - first_stored) * SyncFinder::n_bands + band - SyncFinder::min_band];
  }
};

BlockDbTable
db_table_from_spectra (const FFTSpectra& fft_out, std::vector<float>& storage)
{
  BlockDbTable table;
  table.n_rows = table.end_stored = fft_out.size();
  storage.resize (table.n_rows * SyncFinder::n_bands);
  for (size_t row = 0; row < table.n_rows; row++)
    for (int b = 0; b < SyncFinder::n_bands; b++)
      storage[row * SyncFinder::n_bands + b] = db_from_complex (fft_out[row][SyncFinder::min_band + b], -96);
  table.db = storage.data();
  return table;
}

// no rows when the block runs past the end of the samples
BlockDbTable
db_table_from_samples (const SampleView& audio, size_t start_index, size_t frame_count, std::vector<float>& storage)
{
  BlockDbTable table;
  const size_t n_channels = audio.n_channels();
  if ((start_index + frame_count * Params::frame_size) * n_channels > audio.n_values())
    return table;

  auto frame_start = [&] (size_t f) { return start_index + f * Params::frame_size; };
  size_t first = 0;
  while (first < frame_count && audio.only_silence (frame_start (first), Params::frame_size))
    first++;
  size_t end = first;
  while (end < frame_count && !audio.only_silence (frame_start (end), Params::frame_size))
    end++;

  table.n_rows = frame_count * n_channels;
  table.first_stored = first * n_channels;
  table.end_stored = end * n_channels;
  // grown only: fresh memory is costly, and every value used is written below
  if (storage.size() < (end - first) * n_channels * SyncFinder::n_bands)
    storage.resize ((end - first) * n_channels * SyncFinder::n_bands);

  FrameBandAnalyzer& analyzer = FrameBandAnalyzer::for_thread (n_channels);
  for (size_t f = first; f < end; f++)
    analyzer.run_channels (audio, frame_start (f), &storage[(f - first) * n_channels * SyncFinder::n_bands]);
  table.db = storage.data();
  return table;
}

/* Each bin is measured against the mean of the same bin in the previous and
 * the next frame of the same channel, which removes most of the music. At the
 * block's first and last frame both neighbours are the one frame inside. */
inline double
bin_delta (const BlockDbTable& table, size_t row, size_t prev, size_t next, int band)
{
  return table.get (row, band) - 0.5 * (table.get (prev, band) + table.get (next, band));
}

inline void
neighbour_rows (size_t row, size_t n_channels, size_t n_rows, size_t& prev, size_t& next)
{
  next = row + n_channels < n_rows ? row + n_channels : row - n_channels;
  prev = row >= n_channels ? row - n_channels : row + n_channels;
}

/* Soft bits from the band deltas of the data frames: add_frame (i, umag,
 * dmag) adds those of data frame i, and every Params::frames_per_bit frames
 * give one bit, up minus down. */
template<class AddFrame> std::vector<float>
collect_raw_bits (const AddFrame& add_frame)
{
  const size_t data_frames = mark_data_frame_count();
  const size_t frames_per_bit = Params::frames_per_bit;

  std::vector<float> raw_bits;
  double umag = 0, dmag = 0;
  for (size_t i = 0; i < data_frames; i++)
    {
      add_frame (i, umag, dmag);
      if (i % frames_per_bit == frames_per_bit - 1)
        {
          raw_bits.push_back (umag - dmag);
          umag = 0;
          dmag = 0;
        }
    }
  return raw_bits;
}

std::vector<float>
mix_decode_table (const std::vector<MixEntry>& mix_entries, const BlockDbTable& table, int n_channels)
{
  return collect_raw_bits ([&] (size_t i, double& umag, double& dmag) {
    for (int c = 0; c < n_channels; c++)
      for (int k = 0; k < Params::bands_per_frame; k++)
        {
          const auto&  entry = mix_entries[i * Params::bands_per_frame + k];
          const size_t row = size_t (entry.frame) * n_channels + c;
          size_t prev, next;
          neighbour_rows (row, n_channels, table.n_rows, prev, next);

          /* Three frames of silence give -96 - 0.5 * (-96 + -96) = +0 in
           * every band: adding that changes neither sum (neither is ever
           * -0), so they are skipped (most of a padded piece's block). */
          if (table.silent (row) && table.silent (prev) && table.silent (next))
            continue;

          umag += bin_delta (table, row, prev, next, entry.up);
          dmag += bin_delta (table, row, prev, next, entry.down);
        }
  });
}

std::vector<float>
linear_decode_table (const Key& key, const BlockDbTable& table, int n_channels)
{
  UpDownGen up_down_gen (key, Random::Stream::data_up_down);
  BitPosGen bit_pos_gen (key);

  return collect_raw_bits ([&] (size_t i, double& umag, double& dmag) {
    std::array<int, Params::bands_per_frame> up, down;
    up_down_gen.get (i, up, down);
    const size_t frame = bit_pos_gen.data_frame (i);

    for (int c = 0; c < n_channels; c++)
      {
        const size_t row = frame * n_channels + c;
        size_t prev, next;
        neighbour_rows (row, n_channels, table.n_rows, prev, next);

        for (int band : up)
          umag += bin_delta (table, row, prev, next, band);
        for (int band : down)
          dmag += bin_delta (table, row, prev, next, band);
      }
  });
}

/* Raw soft bits of one block in code order, from the samples. mix_entries
 * are the key's (only used in the mixed layout). */
std::vector<float>
block_raw_bits (const Key& key, const std::vector<MixEntry>& mix_entries, const SampleView& audio,
                size_t start_index, bool *ok)
{
  // the table of a block takes megabytes: one per thread, kept for its next block
  thread_local std::vector<float> storage;

  const size_t       frames_per_block = mark_sync_frame_count() + mark_data_frame_count();
  const BlockDbTable table = db_table_from_samples (audio, start_index, frames_per_block, storage);

  *ok = table.n_rows > 0;
  if (!*ok)
    return {};

  const int          n_channels = audio.n_channels();
  std::vector<float> raw_bit_vec = Params::mix ? mix_decode_table (mix_entries, table, n_channels)
                                               : linear_decode_table (key, table, n_channels);
  assert (raw_bit_vec.size() == code_size (ConvBlockType::a, Params::payload_size));
  return randomize_bit_order (key, raw_bit_vec, /* encode */ false);
}

/* Queues the raw soft bits of the block at offset after each sync score of
 * every key (when the mixed layout is used, with the key's mix entries, made
 * here) into slots per key and score; the slots, the mix entries and the
 * scores must stay in place until the jobs are done. */
void
queue_raw_bits (ThreadPool& thread_pool, const SampleView& audio, const std::vector<SyncFinder::KeyResult>& sync_results,
                std::vector<std::vector<MixEntry>>& mix_entries, std::vector<std::vector<BlockRawBits>>& slots,
                size_t offset)
{
  mix_entries.resize (sync_results.size());
  slots.assign (sync_results.size(), {});
  for (size_t k = 0; k < sync_results.size(); k++)
    {
      if (Params::mix && mix_entries[k].empty())
        mix_entries[k] = gen_mix_entries (sync_results[k].key);
      slots[k].resize (sync_results[k].sync_scores.size());
    }
  for (size_t k = 0; k < sync_results.size(); k++)
    for (size_t i = 0; i < slots[k].size(); i++)
      thread_pool.add_job ([&, audio, offset, k, i]() {
        BlockRawBits& slot = slots[k][i];
        slot.bits = block_raw_bits (sync_results[k].key, mix_entries[k], audio,
                                    sync_results[k].sync_scores[i].index + offset, &slot.ok);
      });
}

} // namespace

std::vector<float>
mix_decode (const Key& key, const FFTSpectra& fft_out, int n_channels)
{
  std::vector<float> storage;
  return mix_decode_table (gen_mix_entries (key), db_table_from_spectra (fft_out, storage), n_channels);
}

std::vector<float>
linear_decode (const Key& key, const FFTSpectra& fft_out, int n_channels)
{
  std::vector<float> storage;
  return linear_decode_table (key, db_table_from_spectra (fft_out, storage), n_channels);
}

std::vector<float>
mix_or_linear_decode (const Key& key, const FFTSpectra& fft_out, int n_channels)
{
  if (Params::mix)
    return mix_decode (key, fft_out, n_channels);
  else
    return linear_decode (key, fft_out, n_channels);
}

static double
mean_abs (const std::vector<float>& values)
{
  double sum = 0;
  for (float v : values)
    sum += fabs (v);
  return values.empty() ? 0 : sum / values.size();
}

/* Digital silence and DC give raw soft bits that are all zero: they carry no
 * information, and decoding them would still yield some message (for a
 * 128-bit payload, whatever the all-undecided codeword decodes to). */
static bool
soft_bits_have_energy (const std::vector<float>& raw_bits)
{
  const double m = mean_abs (raw_bits);
  return m > 0 && std::isfinite (m);
}

std::vector<float>
normalize_soft_bits (const std::vector<float>& soft_bits)
{
  std::vector<float> norm_soft_bits;

  if (Params::hard)
    {
      for (float v : soft_bits)
        norm_soft_bits.push_back (v > 0 ? 1.0 : 0.0);
      return norm_soft_bits;
    }

  const double m = mean_abs (soft_bits);
  for (float v : soft_bits)
    {
      if (m > 0 && std::isfinite (m))
        norm_soft_bits.push_back ((v / m + 1) * 0.5);
      else
        norm_soft_bits.push_back (0.5);   // nothing to go by: undecided
    }
  return norm_soft_bits;
}

/* ---------------------------------------------------------------------------
 * Decoding jobs
 *
 * Jobs finish in any order; each writes into a slot of its own, and the slots
 * are added to the result set in the order the jobs were queued, so the
 * result never depends on timing or on the number of threads.
 */
namespace {

struct PatternSlot
{
  bool              valid = false;
  Key               key;
  double            time = 0;
  SyncFinder::Score sync_score;
  std::vector<int>  bits;
  float             decode_error = 0;
  ResultSet::Type   type = ResultSet::Type::BLOCK;
};

} // namespace

class DecodeJobs
{
  ThreadPool&                               m_thread_pool;
  std::vector<std::shared_ptr<PatternSlot>> m_slots;   // shared with the job that fills it
public:
  explicit DecodeJobs (ThreadPool& thread_pool) :
    m_thread_pool (thread_pool)
  {
  }

  // soft_bits must be normalised already
  void
  add (const Key& key, double time, const SyncFinder::Score& sync_score, ConvBlockType block_type,
       std::vector<float> soft_bits, ResultSet::Type type)
  {
    auto slot = std::make_shared<PatternSlot>();
    m_slots.push_back (slot);

    slot->key = key;
    slot->time = time;
    slot->sync_score = sync_score;
    slot->type = type;

    m_thread_pool.add_job ([slot, block_type, soft_bits = std::move (soft_bits)]() {
      float decode_error = 0;
      slot->bits = code_decode_soft (block_type, soft_bits, &decode_error);
      slot->decode_error = decode_error;
      slot->valid = !slot->bits.empty();   // a short codeword may match no message
    });
  }

  void
  wait_and_add_to (ResultSet& result_set, double speed)
  {
    m_thread_pool.wait_all();
    for (const auto& slot : m_slots)
      if (slot->valid)
        result_set.add_pattern (slot->key, slot->time, slot->sync_score, slot->bits, slot->decode_error,
                                slot->type, speed);
    m_slots.clear();
  }
};

namespace {

// entry 2k: A block's bit k, entry 2k + 1: B block's bit k
std::vector<float>
interleave_ab (const std::vector<float>& a_bits, const std::vector<float>& b_bits)
{
  assert (a_bits.size() == b_bits.size());

  std::vector<float> ab_bits (a_bits.size() * 2);
  for (size_t k = 0; k < a_bits.size(); k++)
    {
      ab_bits[2 * k] = a_bits[k];
      ab_bits[2 * k + 1] = b_bits[k];
    }
  return ab_bits;
}

struct PatternRawBits
{
  size_t             index = 0;
  double             quality = 0;
  std::vector<float> raw_bits;
  ConvBlockType      block_type = ConvBlockType::a;
};

int64_t
distance (int64_t a, int64_t b)
{
  return a > b ? a - b : b - a;
}

/* The best chain of blocks A, B, A, B, ... of one key (gaps allowed), as list
 * indexes; the chain with the highest summed sync quality wins. */
std::vector<size_t>
best_block_chain (const std::vector<PatternRawBits>& list)
{
  std::vector<size_t> best_chain;
  if (list.empty())
    return best_chain;

  const int64_t block_size = block_frame_count() * Params::frame_size;
  const int64_t k_max = std::nearbyint (double (list.back().index) / block_size + 0.5);   // ties to even

  float best_score = 0;
  for (size_t start = 0; start < list.size(); start++)
    {
      std::vector<size_t> chain { start };
      int64_t             k = 1;
      while (k <= k_max)
        {
          const auto&         last = list[chain.back()];
          const int64_t       expected = int64_t (last.index) + k * block_size;
          const ConvBlockType wanted_type = (k & 1) ? (last.block_type == ConvBlockType::a ? ConvBlockType::b
                                                                                            : ConvBlockType::a)
                                                    : last.block_type;
          const int64_t       tolerance = k * 512;

          int64_t best_distance = -1;
          size_t  best_j = 0;
          for (size_t j = chain.back(); j < list.size(); j++)
            {
              if (list[j].block_type != wanted_type)
                continue;
              const int64_t d = distance (expected, list[j].index);
              if (d < tolerance && (best_distance < 0 || d < best_distance))
                {
                  best_distance = d;
                  best_j = j;
                }
            }
          if (best_distance >= 0)
            {
              chain.push_back (best_j);
              k = 1;
            }
          else
            {
              k++;
            }
        }

      float score = 0;
      for (size_t i : chain)
        score += list[i].quality;
      if (score > best_score)
        {
          best_score = score;
          best_chain = chain;
        }
    }
  return best_chain;
}

} // namespace

/* ---------------------------------------------------------------------------
 * Block decoder
 */

BlockDecoder::BlockDecoder (double speed) :
  speed (speed)
{
}

void
BlockDecoder::run (const std::vector<Key>& keys, const SampleView& audio, ResultSet& result_set)
{
  ThreadPool thread_pool;
  start_search (keys, audio, thread_pool);
  thread_pool.wait_all();
  SyncFinder::search_refine ({ sync_finder() });

  start_decoding (audio, thread_pool);
  thread_pool.wait_all();

  DecodeJobs jobs (thread_pool);
  finish (audio, jobs);
  jobs.wait_and_add_to (result_set, speed);
}

// as a job of thread_pool (keys must stay until it has run)
void
BlockDecoder::start_search (const std::vector<Key>& keys, const SampleView& audio, ThreadPool& thread_pool)
{
  thread_pool.add_job ([this, &keys, audio]() { m_sync_finder.search_start (keys, audio, SyncFinder::Mode::BLOCK); });
}

// the raw soft bits of every block found; single blocks, pairs and chains are then decoded from them
void
BlockDecoder::start_decoding (const SampleView& audio, ThreadPool& thread_pool)
{
  sync_results = m_sync_finder.search_finish();
  queue_raw_bits (thread_pool, audio, sync_results, m_mix_entries, m_raw_bits, 0);
}

void
BlockDecoder::finish (const SampleView& audio, DecodeJobs& jobs)
{
  const int64_t block_size = block_frame_count() * Params::frame_size;
  auto&         raw_slots = m_raw_bits;

  for (size_t k = 0; k < sync_results.size(); k++)
    {
      const Key&                  key = sync_results[k].key;
      std::vector<PatternRawBits> list;

      for (size_t i = 0; i < sync_results[k].sync_scores.size(); i++)
        {
          const auto& score = sync_results[k].sync_scores[i];
          if (!raw_slots[k][i].ok)
            continue;   // block runs past the end of the input

          PatternRawBits p;
          p.index = score.index;
          p.quality = score.quality;
          p.raw_bits = std::move (raw_slots[k][i].bits);
          p.block_type = score.block_type;
          list.push_back (p);

          if (soft_bits_have_energy (p.raw_bits))
            jobs.add (key, double (score.index) / audio.sample_rate(), score, score.block_type,
                      normalize_soft_bits (p.raw_bits), ResultSet::Type::BLOCK);
        }

      // A/B pairs: a B block and the A block one block length before it
      for (size_t i = 0; i < list.size(); i++)
        {
          if (list[i].block_type != ConvBlockType::b)
            continue;

          int64_t best_distance = -1;
          size_t  best_j = 0;
          for (size_t j = 0; j < i; j++)
            {
              if (list[j].block_type != ConvBlockType::a)
                continue;
              const int64_t d = distance (int64_t (list[i].index) - int64_t (list[j].index), block_size);
              if (d < 512 && (best_distance < 0 || d < best_distance))
                {
                  best_distance = d;
                  best_j = j;
                }
            }
          if (best_distance < 0)
            continue;

          const auto ab_bits = interleave_ab (list[best_j].raw_bits, list[i].raw_bits);
          if (!soft_bits_have_energy (ab_bits))
            continue;

          SyncFinder::Score score;
          score.index = list[i].index;
          score.quality = (list[best_j].quality + list[i].quality) / 2;
          score.block_type = ConvBlockType::ab;
          jobs.add (key, double (list[i].index) / audio.sample_rate(), score, ConvBlockType::ab,
                    normalize_soft_bits (ab_bits), ResultSet::Type::BLOCK);
        }

      // all blocks of the chain, averaged per block type
      const auto chain = best_block_chain (list);
      if (chain.size() >= 2)
        {
          std::vector<float> soft_bits (code_size (ConvBlockType::ab, Params::payload_size));
          int    count[2] = { 0, 0 };
          double quality = 0;
          for (size_t i : chain)
            {
              const auto& p = list[i];
              const int   slot = p.block_type == ConvBlockType::b ? 1 : 0;
              for (size_t c = 0; c < p.raw_bits.size(); c++)
                soft_bits[2 * c + slot] += p.raw_bits[c];
              count[slot]++;
              quality += p.quality;
            }
          for (size_t i = 0; i < soft_bits.size(); i++)
            soft_bits[i] /= std::max (count[i & 1], 1);
          quality /= chain.size();

          if (soft_bits_have_energy (soft_bits))
            {
              SyncFinder::Score score;
              score.index = 0;
              score.quality = quality;
              score.block_type = ConvBlockType::a;
              jobs.add (key, 0.0, score, ConvBlockType::ab, normalize_soft_bits (soft_bits), ResultSet::Type::ALL);
            }
        }
    }
  input_frame_count = audio.n_frames() / Params::frame_size;
}

std::string
BlockDecoder::debug_sync()
{
  if (sync_results.size() != 1)
    return "";

  const auto&   sync_scores = sync_results[0].sync_scores;
  const int64_t block_size = block_frame_count() * Params::frame_size;
  const int64_t end = int64_t (input_frame_count) * Params::frame_size;

  int match_count = 0;
  for (int64_t c = Params::frames_pad_start * Params::frame_size; c + block_size < end; c += block_size)
    {
      for (const auto& score : sync_scores)
        if (distance (int64_t (score.index) + Params::test_cut, c) < 512)
          {
            match_count++;
            break;
          }
    }
  return string_printf ("sync_match %d %zd\n", match_count, sync_scores.size());
}

/* ---------------------------------------------------------------------------
 * Clip decoder
 */

ClipDecoder::ClipDecoder (double speed) :
  frames_per_block (block_frame_count()),
  speed (speed)
{
}

void
ClipDecoder::run (const std::vector<Key>& keys, const SampleView& audio, ResultSet& result_set)
{
  ThreadPool thread_pool;
  start_search (keys, audio, thread_pool);
  thread_pool.wait_all();
  SyncFinder::search_refine (sync_finders());

  start_decoding (thread_pool);
  thread_pool.wait_all();

  DecodeJobs jobs (thread_pool);
  finish (jobs);
  jobs.wait_and_add_to (result_set, speed);
}

// one job of thread_pool per piece (keys must stay until they have run)
void
ClipDecoder::start_search (const std::vector<Key>& keys, const SampleView& audio, ThreadPool& thread_pool)
{
  m_pieces.clear();

  // only inputs too short for the block decoder to find an A block and a B block
  if (frames_per_block * 3.1 > audio.n_frames() / Params::frame_size)
    {
      add_piece (audio, Pos::START);
      add_piece (audio, Pos::END);
    }
  for (auto& piece : m_pieces)
    thread_pool.add_job ([piece = piece.get(), &keys]() {
      piece->sync_finder.search_start (keys, piece->audio, SyncFinder::Mode::CLIP);
    });
}

/* The start or the end of the input with silence around it, so that an A/B
 * pair that starts before or ends after the piece can be aligned. The
 * silence is not stored: the view reads it as zeros. */
void
ClipDecoder::add_piece (const SampleView& audio, Pos pos)
{
  const size_t n_channels = audio.n_channels();
  const size_t n = (frames_per_block + 5) * Params::frame_size;   // frames
  const size_t n_frames = audio.n_frames();

  auto piece = std::make_unique<Piece>();
  if (pos == Pos::START)
    {
      const size_t piece_frames = std::min (n, n_frames);
      piece->audio = audio.piece (0, piece_frames, n + (n - piece_frames), n);
      piece->time_offset_sec = 0;
    }
  else
    {
      if (n_frames <= n)
        return;

      piece->audio = audio.piece (n_frames - n, n, n, n);
      piece->time_offset_sec = double ((n_frames - n) * n_channels) / audio.sample_rate() / n_channels;
    }
  m_pieces.push_back (std::move (piece));
}

std::vector<SyncFinder *>
ClipDecoder::sync_finders()
{
  std::vector<SyncFinder *> finders;
  for (auto& piece : m_pieces)
    finders.push_back (&piece->sync_finder);
  return finders;
}

// both blocks of every candidate pair
void
ClipDecoder::start_decoding (ThreadPool& thread_pool)
{
  for (auto& piece : m_pieces)
    {
      piece->sync_results = piece->sync_finder.search_finish();
      queue_raw_bits (thread_pool, piece->audio, piece->sync_results, piece->mix_entries, piece->first, 0);
      queue_raw_bits (thread_pool, piece->audio, piece->sync_results, piece->mix_entries, piece->second,
                      frames_per_block * Params::frame_size);
    }
}

void
ClipDecoder::finish (DecodeJobs& jobs)
{
  for (auto& piece : m_pieces)
    {
      const auto&       sync_results = piece->sync_results;
      const SampleView& padded = piece->audio;
      const double      time_offset_sec = piece->time_offset_sec;
      for (size_t k = 0; k < sync_results.size(); k++)
        {
          const Key& key = sync_results[k].key;
          for (size_t i = 0; i < sync_results[k].sync_scores.size(); i++)
            {
              const auto&         score = sync_results[k].sync_scores[i];
              const BlockRawBits& first = piece->first[k][i];
              const BlockRawBits& second = piece->second[k][i];
              if (!first.ok || !second.ok)
                continue;

              // the search's block type tells which of the two blocks is the A block
              const auto ab_bits = score.block_type == ConvBlockType::a ? interleave_ab (first.bits, second.bits)
                                                                        : interleave_ab (second.bits, first.bits);
              if (!soft_bits_have_energy (ab_bits))
                continue;

              SyncFinder::Score clip_score;
              clip_score.index = time_offset_sec * padded.sample_rate();
              clip_score.quality = score.quality;
              clip_score.block_type = score.block_type;
              jobs.add (key, time_offset_sec, clip_score, ConvBlockType::ab, normalize_soft_bits (ab_bits),
                        ResultSet::Type::CLIP);
            }
        }
    }
}

/* ---------------------------------------------------------------------------
 * Detection driver
 */

/* One pass over a chunk at one speed: the block decoder and, on the first
 * chunk, the clip decoder. Their steps run side by side: the searches (so
 * that they analyse the frames they share once), the raw soft bits, the
 * decoding; the patterns are added in the order of the decoders. Returns the
 * block decoder's sync_match line. */
static std::string
decode_pass (ResultSet& result_set, const std::vector<Key>& keys, const SampleView& audio, double speed,
             bool decode_clips)
{
  BlockDecoder block_decoder (speed);
  ClipDecoder  clip_decoder (speed);

  // declared after the decoders, whose data its jobs use, so that it is gone (its jobs finished) first
  ThreadPool thread_pool;

  // the searches side by side: the coarse passes, then all refinements at once
  block_decoder.start_search (keys, audio, thread_pool);
  if (decode_clips)
    clip_decoder.start_search (keys, audio, thread_pool);
  thread_pool.wait_all();

  std::vector<SyncFinder *> finders { block_decoder.sync_finder() };
  if (decode_clips)
    for (SyncFinder *finder : clip_decoder.sync_finders())
      finders.push_back (finder);
  SyncFinder::search_refine (finders);

  block_decoder.start_decoding (audio, thread_pool);
  if (decode_clips)
    clip_decoder.start_decoding (thread_pool);
  thread_pool.wait_all();

  DecodeJobs jobs (thread_pool);
  block_decoder.finish (audio, jobs);
  if (decode_clips)
    clip_decoder.finish (jobs);
  jobs.wait_and_add_to (result_set, speed);
  return block_decoder.debug_sync();
}

void
decode (ResultSet& result_set, const std::vector<Key>& keys, const SampleView& audio,
        const std::vector<int>& orig_bits, bool decode_clips)
{
  if (Params::detect_speed || Params::detect_speed_patient || Params::try_speed > 0)
    {
      // speed detection and resampling take the chunk as floats
      const WavData wav_data = audio.to_wav_data();

      std::vector<DetectSpeedResult> speeds;
      if (Params::detect_speed || Params::detect_speed_patient)
        {
          // cmp prints the detect_speed line of each key
          speeds = detect_speed (keys, wav_data, !orig_bits.empty());
        }
      else
        {
          for (const auto& key : keys)
            speeds.push_back ({ key, Params::try_speed });
        }

      // positions in the resampled data divided by its rate are times of the original chunk
      WavData resampled;
      double  resampled_speed = 0;
      for (const auto& entry : speeds)
        {
          if (entry.speed != resampled_speed)   // keys with the same speed share one resampling
            {
              resampled = resample_ratio (wav_data, entry.speed, int (entry.speed * Params::mark_sample_rate));
              resampled_speed = entry.speed;
            }
          decode_pass (result_set, { entry.key }, SampleView (resampled), entry.speed, decode_clips);
        }
    }

  result_set.set_debug_sync (decode_pass (result_set, keys, audio, 1.0, decode_clips));
}

static int
report_status (ResultSet& result_set, const std::vector<int>& orig_bits)
{
  if (orig_bits.empty())   // get
    return 0;

  const int match_count = result_set.print_match_count (orig_bits);
  result_set.print_debug_sync();

  if (Params::expect_matches < 0)
    return match_count > 0 ? 0 : 1;

  printf ("expect_matches %d\n", Params::expect_matches);
  return match_count == Params::expect_matches ? 0 : 1;
}

int
report (ResultSet& result_set, size_t seconds, const std::vector<int>& orig_bits)
{
  if (!Params::json_output.empty())
    result_set.print_json (seconds, Params::json_output);
  if (Params::json_output != "-")
    result_set.print();

  const int status = report_status (result_set, orig_bits);

  // results that did not reach standard output must not pass for success
  if (fflush (stdout) != 0 || ferror (stdout))
    {
      error ("quiltone: error writing results to standard output: %s\n", strerror (errno));
      return 1;
    }
  return status;
}

int
get_watermark (const std::vector<Key>& keys, const std::string& infile, const std::string& orig_pattern)
{
  std::vector<int> orig_bits;
  if (!orig_pattern.empty())
    {
      orig_bits = parse_payload (orig_pattern);
      if (orig_bits.empty())
        return 1;
    }

  ResultSet      result_set;
  WavChunkLoader wav_chunk_loader (infile);
  bool           first = true;
  for (;;)
    {
      if (wav_chunk_loader.done())
        {
          result_set.sort (keys);
          const size_t seconds = std::nearbyint (wav_chunk_loader.length());   // ties to even
          return report (result_set, seconds, orig_bits);
        }

      Error err = wav_chunk_loader.load_next_chunk();
      if (err)
        {
          error ("quiltone: error loading %s: %s\n", infile.c_str(), err.message());
          return 1;
        }
      if (!wav_chunk_loader.done())
        {
          const SampleView audio = wav_chunk_loader.samples();
          assert (audio.sample_rate() == Params::mark_sample_rate);

          ResultSet chunk_result_set;
          try
            {
              decode (chunk_result_set, keys, audio, orig_bits, first);
            }
          catch (const std::bad_alloc&)
            {
              // for instance a --try-speed that multiplies the length of a long chunk
              error ("quiltone: error decoding %s: out of memory\n", infile.c_str());
              return 1;
            }
          chunk_result_set.apply_time_offset (wav_chunk_loader.time_offset());
          result_set.merge (chunk_result_set);
          first = false;
        }
    }
}
