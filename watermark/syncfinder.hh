// Synchronisation search: finds, per key, the positions at which watermark
// blocks start, from the keyed pattern of the six sync bits.
#pragma once

#include "convcode.hh"
#include "framebands.hh"
#include "random.hh"
#include "sampleview.hh"
#include "wmcommon.hh"

#include <array>
#include <cmath>
#include <cstdint>
#include <complex>
#include <mutex>
#include <string>
#include <vector>

class ThreadPool;

class SyncFinder
{
public:
  enum class Mode { BLOCK = 0, CLIP = 1 };

  // one sync frame: its bands (counted from min_band) in increasing order
  struct FrameBit
  {
    int                                      frame = 0;
    std::array<int, Params::bands_per_frame> up {};
    std::array<int, Params::bands_per_frame> down {};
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
  static constexpr int    n_bands = FrameBandAnalyzer::n_bands;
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

// shared by the coarse pass and the refinement of the search
// the sync frames of one key's block (two blocks in CLIP mode) as rows in frame order
struct RefineRows
{
  std::vector<int>                                          frame;   // offset from the block start, in frames
  std::vector<int>                                          bit;
  std::vector<std::array<uint8_t, Params::bands_per_frame>> up;      // band - 20
  std::vector<std::array<uint8_t, Params::bands_per_frame>> down;
};

RefineRows refine_rows (const SyncFinder::SyncBits& sync_bits);

// frames of one block, doubled in CLIP mode (an A block directly followed by a B block)
size_t search_block_frames (SyncFinder::Mode mode);

// orders search scores by position
bool by_index (const SyncFinder::SearchScore& a, const SyncFinder::SearchScore& b);
