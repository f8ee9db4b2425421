// Speed detection: estimates, per key, the factor by which the input was
// played faster or slower, so that detection can undo it and decode again.
#pragma once

#include "random.hh"
#include "wavdata.hh"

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

// Memory in large pages where the system has them: a few faults where fresh
// small pages would take thousands. Throws std::bad_alloc.
void *alloc_large_pages (size_t bytes);

// A growable array in large pages, for buffers reused many times; its values
// are undefined until written.
template<class T> class LargePageBuffer
{
  struct Free
  {
    void operator() (T *data) const { free (data); }
  };
  std::unique_ptr<T[], Free> m_data;
  size_t                     m_capacity = 0;
public:
  // room for at least n values; earlier values are lost when it grows
  T *
  reserve (size_t n)
  {
    if (n > m_capacity)
      {
        m_data.reset();
        m_data.reset (static_cast<T *> (alloc_large_pages (n * sizeof (T))));
        m_capacity = n;
      }
    return m_data.get();
  }
  T     *data() const { return m_data.get(); }
  size_t capacity() const { return m_capacity; }
};

// Summed dB of the up and down bands, rows = spectrum positions, columns =
// sync frames. The up sums and the down sums are two planes, each stored
// column by column, so one sync frame's values over time are contiguous for
// the comparison sweep.
class MagMatrix
{
public:
  struct Mags
  {
    float umag = 0;
    float dmag = 0;
  };

  /* rows × cols entries whose values are undefined until written; (0, 0)
   * gives the storage back. Storage is reused between matrices: fresh memory
   * costs a page fault per page on first use. */
  void resize (int rows, int cols);

  float       *umag_column (int col)       { return m_data + size_t (col) * m_rows; }
  float       *dmag_column (int col)       { return m_data + (size_t (m_cols) + col) * m_rows; }
  const float *umag_column (int col) const { return m_data + size_t (col) * m_rows; }
  const float *dmag_column (int col) const { return m_data + (size_t (m_cols) + col) * m_rows; }

  Mags
  operator() (int row, int col) const
  {
    return { umag_column (col)[row], dmag_column (col)[row] };
  }
  int rows() const { return m_rows; }
  int cols() const { return m_cols; }
private:
  LargePageBuffer<float> m_storage;
  float                 *m_data = nullptr;
  int                    m_cols = 0;
  int                    m_rows = 0;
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
    int              bit = 0;     // sync bit number 0..5
    int              frame = 0;   // frame offset from the block start
    std::vector<int> up;          // 30 band indices each, counted from band 20
    std::vector<int> down;
  };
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

  SpeedSync (const Key& key, const SpeedClip& clip, double center);
  // the whole of in_data as the clip
  SpeedSync (const Key& key, const WavData& in_data, double center);
  SpeedSync (const SpeedSync&) = delete;
  SpeedSync& operator= (const SpeedSync&) = delete;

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
  std::vector<SyncBit> sync_bits;   // sorted by frame
  MagMatrix            sync_mags;
  /* one slot per compared speed, sized when the jobs are made: each compare
   * job writes only its own slot, so the order never depends on timing */
  std::vector<Score>   result_scores;
  SpeedClip            clip;
  double               center = 1;
  int                  frames_per_block = 0;
};

// One key's search on one clip location of the input.
class SpeedSearch
{
  std::vector<std::unique_ptr<SpeedSync>> syncs;
  const WavData                          *in_data = nullptr;
  SpeedClip                               in_clip;
  double                                  clip_location = 0;
public:
  SpeedSearch (const WavData& in_data, double clip_location);
  SpeedSearch (const SpeedSearch&) = delete;
  SpeedSearch& operator= (const SpeedSearch&) = delete;

  std::vector<SpeedSync::Jobs> get_jobs (const Key& key, const SpeedScanParams& params,
                                         const std::vector<double>& speeds);
  std::vector<SpeedSync::Score> get_results() const;
};

struct DetectSpeedResult
{
  Key    key;
  double speed = 0;
};

// At most one result per key, in key order. wav_data must be at 44100 Hz.
// print_results prints the "detect_speed" line of each key (cmp).
std::vector<DetectSpeedResult> detect_speed (const std::vector<Key>& keys, const WavData& wav_data,
                                             bool print_results);

std::vector<double> get_clip_locations (const Key& key, const WavData& wav_data, int n);
double              get_best_clip_location (const Key& key, const WavData& wav_data, double seconds,
                                            int candidates);
WavData             get_speed_clip (double location, const WavData& wav_data, double seconds);
void                select_n_best_scores (std::vector<SpeedSync::Score>& scores, size_t n);
double              score_smooth_find_best (const std::vector<SpeedSync::Score>& scores, double step,
                                            double distance);
std::vector<int>    split_jobs (int count, int n_threads);
