// Soft bits of watermark blocks: the band powers of a block's frames, the
// raw soft bits of the mixed and the linear layout (one per coded bit, up
// bands minus down bands), and their normalisation for the soft decoder.
#pragma once

#include "random.hh"
#include "sampleview.hh"
#include "syncfinder.hh"
#include "wmcommon.hh"

#include <complex>
#include <vector>

class ThreadPool;

typedef std::vector<std::vector<std::complex<float>>> FFTSpectra;

// frames of one block of the mark
inline size_t
block_frame_count()
{
  return mark_sync_frame_count() + mark_data_frame_count();
}

// the raw soft bits of one block; not ok when the block runs past the end of the input
struct BlockRawBits
{
  bool               ok = false;
  std::vector<float> bits;
};

std::vector<float> mix_decode (const Key& key, const FFTSpectra& fft_out, int n_channels);
std::vector<float> linear_decode (const Key& key, const FFTSpectra& fft_out, int n_channels);
std::vector<float> mix_or_linear_decode (const Key& key, const FFTSpectra& fft_out, int n_channels);
std::vector<float> normalize_soft_bits (const std::vector<float>& soft_bits);
// false for soft bits of digital silence or DC (all zero): they carry no information and are not decoded
bool               soft_bits_have_energy (const std::vector<float>& raw_bits);

/* Raw soft bits of the block at start_index in code order, from the samples;
 * ok false (and no bits) when the block runs past the end of the samples.
 * mix_entries are the key's (only used in the mixed layout). */
std::vector<float> block_raw_bits (const Key& key, const std::vector<MixEntry>& mix_entries, const SampleView& audio,
                                   size_t start_index, bool *ok);
/* Queues the raw soft bits of the block at offset after each sync score of
 * every key (when the mixed layout is used, with the key's mix entries, made
 * here) into slots per key and score; the slots, the mix entries and the
 * scores must stay in place until the jobs are done. */
void queue_raw_bits (ThreadPool& thread_pool, const SampleView& audio,
                     const std::vector<SyncFinder::KeyResult>& sync_results,
                     std::vector<std::vector<MixEntry>>& mix_entries, std::vector<std::vector<BlockRawBits>>& slots,
                     size_t offset);
// entry 2k: A block's bit k, entry 2k + 1: B block's bit k
std::vector<float> interleave_ab (const std::vector<float>& a_bits, const std::vector<float>& b_bits);
