#include "softbits.hh"
#include "threadpool.hh"
#include "payloadcode.hh"
#include "scratchbuffer.hh"

#include <cassert>
#include <cmath>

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
db_table_from_samples (const SampleView& audio, size_t start_index, size_t frame_count, ScratchBuffer<float>& storage)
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
  // every value used is written below
  float *db = storage.reserve ((end - first) * n_channels * SyncFinder::n_bands);

  FrameBandAnalyzer& analyzer = FrameBandAnalyzer::for_thread (n_channels);
  for (size_t f = first; f < end; f++)
    analyzer.run_channels (audio, frame_start (f), db + (f - first) * n_channels * SyncFinder::n_bands);
  table.db = db;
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

} // namespace

/* Raw soft bits of one block in code order, from the samples. mix_entries
 * are the key's (only used in the mixed layout). */
std::vector<float>
block_raw_bits (const Key& key, const std::vector<MixEntry>& mix_entries, const SampleView& audio,
                size_t start_index, bool *ok)
{
  // the table of a block takes megabytes: one per thread, kept for its next block
  auto& storage = thread_scratch<ScratchBuffer<float>>();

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
bool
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
