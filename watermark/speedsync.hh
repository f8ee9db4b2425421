// One centre speed of the speed search on one clip: the magnitude matrix of
// the clip with the centre speed undone, and the comparison of the key's sync
// pattern with it at neighbouring speeds.
#pragma once

#include "magmatrix.hh"
#include "params.hh"
#include "random.hh"
#include "wavdata.hh"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// One scan over candidate speeds.
struct SpeedScanParams
{
  double seconds = 0;          // clip duration examined, in seconds of speed-corrected audio
  double step = 0;             // ratio between neighbouring candidate speeds
  int    n_steps = 0;          // candidates on each side of a centre, compared on one resampled clip
  int    n_center_steps = 0;   // centre speeds on each side of each starting speed
};

// Frames [start, end) of an input, without a copy.
struct SpeedClip
{
  const WavData *data = nullptr;
  size_t         start = 0;
  size_t         end = 0;

  size_t n_frames() const { return end - start; }
};

// One centre speed on one clip: resamples the clip once to undo the centre
// speed, and compares neighbouring speeds by scaling sync frame positions.
class SpeedSync
{
public:
  struct Score
  {
    double speed = 0;     // absolute speed factor
    double quality = 0;
  };
  struct SyncBit
  {
    int                                      bit = 0;     // sync bit number 0..5
    int                                      frame = 0;   // frame offset from the block start
    std::array<int, Params::bands_per_frame> up {};       // band indices, counted from band 20
    std::array<int, Params::bands_per_frame> down {};
  };
  // the sync frames of a key, sorted by frame: the same for every centre speed, made once per search
  typedef std::shared_ptr<const std::vector<SyncBit>> SyncBitTable;
  static SyncBitTable sync_bit_table (const Key& key);
  static constexpr int n_sync_bits = 6;

  /* Accumulators of one sync bit for every hypothesised block start, stored
   * as one array per field: the sweep over the starts of one sync frame then
   * runs over contiguous memory. A sync frame adds one to the count of a
   * whole range of starts, so the counts are kept as differences (n + 1
   * entries): start i has count_delta[0] + ... + count_delta[i]. */
  struct BitValues
  {
    std::vector<float> umag;
    std::vector<float> dmag;
    std::vector<int>   count_delta;
  };
  /* The hypothesised block starts, in increasing offset order. The offsets
   * are 16.16 fixed point in rows of the magnitude matrix; 64 bits, so that
   * long blocks (large --frames-per-bit) cannot overflow the positions. */
  struct CmpStates
  {
    std::vector<int64_t> offset;
    BitValues            bit_values[n_sync_bits];

    void resize (size_t n);
  };
  /* Where one sync frame of block B after the start lands: its position in
   * 16.16 fixed point, and the states [lo, hi) whose row lies in the matrix. */
  struct FrameRange
  {
    int64_t pos = 0;
    size_t  lo = 0;
    size_t  hi = 0;
  };
  struct Jobs
  {
    std::function<void()>              prepare_job;
    std::vector<std::function<void()>> compare_jobs;
    std::function<void()>              finish_job;
  };

  SpeedSync (SyncBitTable sync_bits, const SpeedClip& clip, double center);
  SpeedSync (const Key& key, const SpeedClip& clip, double center);
  // the whole of in_data as the clip
  SpeedSync (const Key& key, const WavData& in_data, double center);
  SpeedSync (const SpeedSync&) = delete;
  SpeedSync& operator= (const SpeedSync&) = delete;

  // the FFT plans of prepare_mags, made in this thread before any job needs them (see FFTProcessor::make_plans)
  static void make_fft_plans();

  Jobs   get_jobs (const SpeedScanParams& params, double center);
  double center_speed() const;
  void   prepare_mags (const SpeedScanParams& params);
  Score  compare (double relative_speed) const;
  /* compare for n relative speeds at once: they read nearly the same rows of
   * the matrix, so it is swept in tiles of states for all of them together */
  void   compare_group (const double *relative_speeds, size_t n, Score *scores) const;
  // the ranges of block B's sync frames (one per entry of sync_bits), and their counts added to the states
  template<int B> void frame_ranges (CmpStates& states, double relative_speed, FrameRange *ranges) const;
  // adds the magnitudes of block B's sync frames to the states in [first, last)
  template<int B> void compare_bits (CmpStates& states, const FrameRange *ranges, size_t first, size_t last) const;

  std::vector<Score> get_scores() const;
  const MagMatrix&   mags() const { return sync_mags; }
private:
  SyncBitTable                shared_sync_bits;     // owns the table sync_bits refers to
  const std::vector<SyncBit>& sync_bits;            // sorted by frame
  MagMatrix                   sync_mags;
  /* one slot per compared speed, sized when the jobs are made: each compare
   * job writes only its own slot, so the order never depends on timing */
  std::vector<Score>          result_scores;
  SpeedClip                   clip;
  double                      center = 1;
  int                         frames_per_block = 0;
};

