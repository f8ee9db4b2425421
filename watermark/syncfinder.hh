// Synchronisation search: finds, per key, the positions at which watermark
// blocks start, from the keyed pattern of the six sync bits.
#pragma once

#include "convcode.hh"
#include "fft.hh"
#include "random.hh"
#include "sampleview.hh"
#include "wmcommon.hh"

#include <cmath>
#include <complex>
#include <mutex>
#include <string>
#include <vector>

class ThreadPool;

/* Band powers of one frame in dB (bins 20 ... 100), computed exactly as
 * FFTAnalyzer::run_fft followed by db_from_complex, but without building the
 * whole spectra: the search and the decoders analyse a great many frames.
 * One pass over the interleaved frame windows all channels. */
class FrameBandAnalyzer
{
  int                      m_n_channels;
  std::vector<float>       m_window;
  FFTProcessor             m_fft_processor;
  FFTProcessor::FFTWBuffer m_in;    // the windowed channels, frame_size floats each
  FFTProcessor::FFTWBuffer m_out;   // the spectrum of one channel

  void channel_db (int channel, float *out);
public:
  explicit FrameBandAnalyzer (int n_channels);

  // the dB values summed over all channels into out[0 ... 80]
  void run_summed (const SampleView& audio, size_t start_index, float *out);
  // channel c's dB values into out[c * 81 ... c * 81 + 80]
  void run_channels (const SampleView& audio, size_t start_index, float *out);

  // one analyzer per thread and channel count, kept for the next job
  static FrameBandAnalyzer& for_thread (int n_channels);
};

// Power of one FFT bin in dB; min_dB for a bin without power.
inline float
db_from_complex (std::complex<float> value, float min_dB)
{
  float p = value.real() * value.real() + value.imag() * value.imag();
  if (p > 0)
    return log2f (p) * 3.0103f;   // 10 * log10 (p)
  return min_dB;
}

/* db_from_complex (bins[b], -96) for b = 0 ... n - 1, the same values, in
 * fewer steps: the logarithm follows the C library's log2f (table and
 * polynomial in double precision) for several values at once, with the
 * library function only for powers outside the normal range. */
void db_from_bins (const std::complex<float> *bins, int n, float *out);
// every form of db_from_bins that this processor runs (the one in use first), for the tests
std::vector<void (*) (const std::complex<float> *, int, float *)> db_from_bins_forms();

class SyncFinder
{
public:
  enum class Mode { BLOCK = 0, CLIP = 1 };

  struct FrameBit
  {
    int              frame = 0;
    std::vector<int> up;
    std::vector<int> down;
  };
  struct Score
  {
    size_t        index = 0;
    double        quality = 0;
    ConvBlockType block_type = ConvBlockType::a;
  };
  struct KeyResult
  {
    Key                key;
    std::vector<Score> sync_scores;
  };
  struct SearchScore
  {
    size_t index = 0;
    double raw_quality = 0;
    double local_mean = 0;

    double
    abs_quality() const
    {
      return fabs (raw_quality - local_mean);
    }
  };
  struct SearchKeyResult
  {
    Key                      key;
    std::vector<SearchScore> scores;
  };
  typedef std::vector<std::vector<FrameBit>> SyncBits;

  SyncFinder();

  std::vector<KeyResult> search (const std::vector<Key>& keys, const SampleView& audio, Mode mode);

  /* The search in three steps, so that the refinements of several searches
   * over the same samples (the block and the clip searches of a pass) run
   * together: frames that they share are analysed once. The finders of one
   * search_refine must stay alive and unchanged meanwhile. */
  void                   search_start (const std::vector<Key>& keys, const SampleView& audio, Mode mode);
  static void            search_refine (const std::vector<SyncFinder *>& finders);
  std::vector<KeyResult> search_finish();
  // the candidates of each key between the steps
  const std::vector<SearchKeyResult>& search_candidates() const { return m_key_results; }

  static SyncBits get_sync_bits (const Key& key, Mode mode);
  // inline: the speed search evaluates it for thousands of block starts per speed
  static double
  bit_quality (float umag, float dmag, int bit)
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
  static double   normalize_sync_quality (double raw_quality);

  // the quality of a block at start_frame of a band table of frames (frame-major) in the plain order of the sums
  static double sync_decode (const SyncBits& sync_bits, size_t start_frame, const std::vector<float>& fft_db,
                             const std::vector<char>& have_frames);
  // the band table (frame-major) of frame_count frames from index, in the plain form sync_decode reads
  void sync_fft (const SampleView& audio, size_t index, size_t frame_count, std::vector<float>& fft_out_db,
                 std::vector<char>& have_frames, const std::vector<char>& want_frames);
  /* The band table of all frames of the input from index on, computed in
   * jobs straight into band-major rows of row_size values. */
  void sync_fft_parallel (ThreadPool& thread_pool, const SampleView& audio, size_t index,
                          std::vector<float>& table_by_band, size_t row_size, std::vector<char>& have_frames);
  void search_approx (std::vector<SearchKeyResult>& key_results, const std::vector<SyncBits>& sync_bits,
                      const SampleView& audio, Mode mode);

  static void sync_select_local_maxima (std::vector<SearchScore>& scores);
  static void sync_mask_avg_false_positives (std::vector<SearchScore>& scores);
  static void sync_select_by_threshold (std::vector<SearchScore>& scores);
  static void sync_select_threshold_and_n_best (std::vector<SearchScore>& scores, double threshold);
  static void sync_select_truncate_n (std::vector<SearchScore>& scores, size_t n);

  void scan_silence (const SampleView& audio);

  static std::vector<std::vector<int>> split_vector (std::vector<int>& in, size_t piece_size);

  std::vector<KeyResult> fake_sync (const std::vector<Key>& keys, const SampleView& audio, Mode mode);
  std::string            find_closest_sync (size_t index);

  static constexpr int    mask_distance = 23;
  static constexpr double mask_factor = 3.0;
  static constexpr int    n_sync_bits = 6;
  static constexpr int    frames_per_sync_bit = 85;
  static constexpr int    n_bands = Params::max_band - Params::min_band + 1;
  static constexpr int    min_band = Params::min_band;
private:
  size_t silence_start = 0;
  size_t silence_end = 0;

  // the search between search_start and search_finish
  SampleView                   m_audio;
  Mode                         m_mode = Mode::BLOCK;
  std::vector<SearchKeyResult> m_key_results;
  std::vector<SyncBits>        m_sync_bits;
  bool                         m_fake = false;
  std::vector<KeyResult>       m_fake_results;

  // whether the frame from index lies in the silence that the search skips
  bool in_skipped_silence (size_t index, size_t n_channels) const;
};
