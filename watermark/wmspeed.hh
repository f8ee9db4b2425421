// Speed detection: estimates, per key, the factor by which the input was
// played faster or slower, so that detection can undo it and decode again.
#pragma once

#include "random.hh"
#include "speedsync.hh"
#include "wavdata.hh"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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
