// Synchronisation search: finds, per key, the positions at which watermark
// blocks start, from the keyed pattern of the six sync bits.
#pragma once

#include "convcode.hh"
#include "fft.hh"
#include "random.hh"
#include "wavdata.hh"
#include "wmcommon.hh"

#include <cmath>
#include <complex>
#include <mutex>
#include <string>
#include <vector>

class ThreadPool;

/* Band powers of one frame in dB (bins 20 ... 100), computed exactly as
 * FFTAnalyzer::run_fft followed by db_from_complex, but without building the
 * whole spectra: the search and the decoders analyse every frame of the input
 * several times. */
class FrameBandAnalyzer
{
  int                m_n_channels;
  std::vector<float> m_window;
  FFTProcessor       m_fft_processor;

  void fft_channel (const std::vector<float>& samples, size_t start_index, int channel);
public:
  explicit FrameBandAnalyzer (int n_channels);

  // the dB values summed over all channels into out[0 ... 80]
  void run_summed (const std::vector<float>& samples, size_t start_index, float *out);
  // channel c's dB values into out[c * 81 ... c * 81 + 80]
  void run_channels (const std::vector<float>& samples, size_t start_index, float *out);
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

  std::vector<KeyResult> search (const std::vector<Key>& keys, const WavData& wav_data, Mode mode);

  static SyncBits get_sync_bits (const Key& key, Mode mode);
  static double   bit_quality (float umag, float dmag, int bit);
  static double   normalize_sync_quality (double raw_quality);

  double sync_decode (const SyncBits& sync_bits, size_t start_frame,
                      const std::vector<float>& fft_db, const std::vector<char>& have_frames);
  void   sync_fft (const WavData& wav_data, size_t index, size_t frame_count,
                   std::vector<float>& fft_out_db, std::vector<char>& have_frames,
                   const std::vector<char>& want_frames);
  void   sync_fft_parallel (ThreadPool& thread_pool, const WavData& wav_data, size_t index,
                            std::vector<float>& fft_out_db, std::vector<char>& have_frames);
  void   search_approx (std::vector<SearchKeyResult>& key_results, const std::vector<SyncBits>& sync_bits,
                        const WavData& wav_data, Mode mode);
  void   search_refine (const WavData& wav_data, Mode mode, SearchKeyResult& key_result,
                        const SyncBits& sync_bits);

  static void sync_select_local_maxima (std::vector<SearchScore>& scores);
  static void sync_mask_avg_false_positives (std::vector<SearchScore>& scores);
  static void sync_select_by_threshold (std::vector<SearchScore>& scores);
  static void sync_select_threshold_and_n_best (std::vector<SearchScore>& scores, double threshold);
  static void sync_select_truncate_n (std::vector<SearchScore>& scores, size_t n);

  void scan_silence (const WavData& wav_data);

  static std::vector<std::vector<int>> split_vector (std::vector<int>& in, size_t piece_size);

  std::vector<KeyResult> fake_sync (const std::vector<Key>& keys, const WavData& wav_data, Mode mode);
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

  void score_batch (const SyncBits& sync_bits, const std::vector<int>& start_frames,
                    const std::vector<float>& table_by_band, size_t table_frames,
                    const std::vector<char>& have_frames, std::vector<double>& out);
};
