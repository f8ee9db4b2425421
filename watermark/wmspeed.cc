/*
 * Estimates for each key how fast the input was played, by scanning candidate speeds in three
 * passes with ever finer steps. detect_speed picks one loud stretch of audio per key and keeps the
 * key's state in a KeySpeedSearch. Each run_scan turns start speeds into SpeedSync objects, runs
 * their jobs in batches on a shared pool and replaces the key's scores, which select_n_best_scores
 * then narrows to the start speeds of the next pass. After the last pass score_smooth_find_best
 * reads one speed off the scores. A search's get_jobs has to come before its get_results, with the
 * jobs run in between.
 */
#include "wmspeed.hh"
#include "params.hh"
#include "threadpool.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

static constexpr double min_seconds = 0.25;
static constexpr int    clip_candidates = 5;
// counted in steps of scan3, not in seconds or speed
static constexpr double smooth_distance = 20.0;
static constexpr double min_quality = 0.4;

static std::pair<size_t, size_t> speed_clip_range (double location, const WavData& wav_data, double seconds);

/* ---------------------------------------------------------------------------
 * SpeedSearch
 */

SpeedSearch::SpeedSearch (const WavData& in_data, double clip_location) :
  in_data (&in_data),
  clip_location (clip_location)
{
}

// Each call drops the SpeedSync objects of the previous scan, so the earlier jobs must be done and
// their results fetched by then. No start speeds means no jobs, and get_results is then empty.
std::vector<SpeedSync::Jobs>
SpeedSearch::get_jobs (const Key& key, const SpeedScanParams& params, const std::vector<double>& speeds)
{
  // the extra 30 % serves centre speeds below 1, which need more input
  syncs.clear();
  const auto [start, end] = speed_clip_range (clip_location, *in_data, params.seconds * 1.3);
  in_clip = { in_data, start, end };

  const SpeedSync::SyncBitTable sync_bits = SpeedSync::sync_bit_table (key);
  for (double speed : speeds)
    for (int i = -params.n_center_steps; i <= params.n_center_steps; i++)
      {
        // Centres lie 2 * n_steps + 1 steps apart, which leaves room for n_steps speeds on either
        // side of each. With step 1.0007 and n_steps 5, i = 1 gives speed * 1.0007^11, about
        // 1.0077 * speed.
        const double center = speed * pow (params.step, i * (2 * params.n_steps + 1));
        syncs.push_back (std::make_unique<SpeedSync> (sync_bits, in_clip, center));
      }

  std::vector<SpeedSync::Jobs> jobs;
  for (auto& sync : syncs)
    jobs.push_back (sync->get_jobs (params, sync->center_speed()));
  return jobs;
}

// Valid once the jobs of the last get_jobs have finished. The scores come grouped by centre, not
// sorted by speed, which is why the selection functions sort first.
std::vector<SpeedSync::Score>
SpeedSearch::get_results() const
{
  std::vector<SpeedSync::Score> results;
  for (const auto& sync : syncs)
    {
      const auto scores = sync->get_scores();
      results.insert (results.end(), scores.begin(), scores.end());
    }
  return results;
}

/* ---------------------------------------------------------------------------
 * Clip choice
 */

std::vector<double>
get_clip_locations (const Key& key, const WavData& wav_data, int n)
{
  Random random (key, 0, Random::Stream::speed_clip);

  // a keyed sample of the audio makes the locations depend on the content too
  const std::vector<float>& samples = wav_data.samples();
  std::vector<float>        picked;
  size_t pos = 0;
  // Positions count interleaved values, not frames. The gap is at most 999; a gap of 0 picks the
  // same value again, and the first value is always picked.
  while (pos < samples.size())
    {
      picked.push_back (samples[pos]);
      pos += random() % 1000;
    }
  random.seed (Random::seed_from_hash (picked), Random::Stream::speed_clip);

  std::vector<double> locations;
  for (int i = 0; i < n; i++)
    locations.push_back (random.random_double());
  return locations;
}

// frames [start, end) of the clip of get_speed_clip
static std::pair<size_t, size_t>
speed_clip_range (double location, const WavData& wav_data, double seconds)
{
  // The location is a fraction of the free room, not a time: 100 s of input, a 25 s clip and
  // location 0.5 give 0.5 * 75 = 37.5 s to 62.5 s. Input shorter than the clip makes the room
  // negative; the start is then held at 0 and the end at n_frames, so the whole input is used.
  const int    rate = wav_data.sample_rate();
  const size_t n_frames = wav_data.n_frames();
  const double duration = double (n_frames) / rate;

  const double start_s = std::max (location * (duration - seconds), 0.0);
  const size_t start = std::min<size_t> (start_s * rate, n_frames);
  const size_t end = std::min<size_t> (seconds * rate + start, n_frames);
  return { start, end };
}

WavData
get_speed_clip (double location, const WavData& wav_data, double seconds)
{
  const auto [start, end] = speed_clip_range (location, wav_data, seconds);
  const int  n_channels = wav_data.n_channels();

  WavData clip ({}, n_channels, wav_data.sample_rate(), wav_data.bit_depth());
  clip.mutable_samples().assign (wav_data.samples().begin() + start * n_channels,
                                 wav_data.samples().begin() + end * n_channels);
  return clip;
}

double
get_best_clip_location (const Key& key, const WavData& wav_data, double seconds, int candidates)
{
  double best_location = 0;
  double best_energy = 0;
  for (double location : get_clip_locations (key, wav_data, candidates))
    {
      // the energy of get_speed_clip (location, wav_data, seconds), without a copy
      const auto [start, end] = speed_clip_range (location, wav_data, seconds);
      const float *samples = wav_data.samples().data();

      double energy = 0;
      for (size_t i = start * wav_data.n_channels(); i < end * wav_data.n_channels(); i++)
        energy += samples[i] * samples[i];
      // Strictly greater: the first of equally loud locations wins, and for digital silence the
      // result stays 0.
      if (energy > best_energy)
        {
          best_energy = energy;
          best_location = location;
        }
    }
  return best_location;
}

/* ---------------------------------------------------------------------------
 * Score selection
 */

static bool
by_speed (const SpeedSync::Score& a, const SpeedSync::Score& b)
{
  return a.speed < b.speed;
}

// Works in place and leaves the scores ordered by falling quality, so that scores[0] is the best
// one. Positions outside the list count as quality 0, which lets the lowest and highest speeds be
// maxima too.
void
select_n_best_scores (std::vector<SpeedSync::Score>& scores, size_t n)
{
  std::stable_sort (scores.begin(), scores.end(), by_speed);

  // local maxima of the quality over speed; of two equal neighbours the first
  auto quality = [&] (int i) { return i >= 0 && i < int (scores.size()) ? scores[i].quality : 0; };

  std::vector<SpeedSync::Score> kept;
  for (int i = 0; i < int (scores.size()); i++)
    {
      if (quality (i) >= quality (i - 1) && quality (i) >= quality (i + 1))
        {
          kept.push_back (scores[i]);
          // The next score is no better than this one, so it can be skipped. Qualities 1, 3, 3, 2
          // keep only the first 3.
          i++;
        }
    }
  // stable: equal qualities stay ordered by speed
  std::stable_sort (kept.begin(), kept.end(),
                    [] (const SpeedSync::Score& a, const SpeedSync::Score& b) { return a.quality > b.quality; });
  if (kept.size() > n)
    kept.resize (n);
  scores = kept;
}

// Tries speeds on a grid of 0.000001, about 50 points between neighbouring scores of scan3, so the
// result can lie between scanned speeds. It is 0 if there are fewer than two distinct speeds or no
// smoothed quality above 0.
double
score_smooth_find_best (const std::vector<SpeedSync::Score>& scores, double step, double distance)
{
  std::vector<SpeedSync::Score> sorted = scores;
  std::stable_sort (sorted.begin(), sorted.end(), by_speed);

  double best_speed = 0;
  double best_quality = 0;
  if (sorted.empty())
    return best_speed;

  const double width = step * distance;
  for (double s = sorted.front().speed; s < sorted.back().speed; s += 0.000001)
    {
      double sum_qw = 0, sum_w = 0;
      for (const auto& score : sorted)
        {
          const double w = window_cos ((score.speed - s) / width);
          sum_qw += score.quality * w;
          sum_w += w;
        }
      if (sum_w > 0)   // a gap wider than the kernel between two scores
        {
          // Dividing by the weights gives a mean, so a speed gains nothing from merely having more
          // scores nearby.
          const double smoothed = sum_qw / sum_w;
          if (smoothed > best_quality)
            {
              best_speed = s;
              best_quality = smoothed;
            }
        }
    }
  return best_speed;
}

// Avoids a tiny last batch that would leave most workers idle: 17 jobs on 8 threads become 8, 5, 4
// rather than 8, 8, 1. The sizes add up to count, and a count of 0 gives no batches. n_threads
// must be at least 1, or the first loop would not end.
std::vector<int>
split_jobs (int count, int n_threads)
{
  std::vector<int> result;
  int remaining = count;
  while (2 * n_threads < remaining)
    {
      result.push_back (n_threads);
      remaining -= n_threads;
    }
  if (n_threads < remaining)
    {
      const int half = (remaining + 1) / 2;
      result.push_back (half);
      remaining -= half;
    }
  if (remaining > 0)
    result.push_back (remaining);
  return result;
}

/* ---------------------------------------------------------------------------
 * detect_speed
 */

namespace {

// scores holds the outcome of the latest scan only; once narrowed, it supplies the start speeds of
// the next.
struct KeySpeedSearch
{
  Key                           key;
  std::unique_ptr<SpeedSearch>  search;
  std::vector<SpeedSync::Score> scores;
};

// In both modes scan2 halves the step of scan1. The patient scans also halve the normal steps, and
// the first one listens to twice as much audio.
const SpeedScanParams scan1_normal  { 25.0, 1.0007, 5, 28 };
const SpeedScanParams scan1_patient { 50.0, 1.00035, 11, 28 };
const SpeedScanParams scan2_normal  { 50.0, 1.00035, 1, 0 };
const SpeedScanParams scan2_patient { 50.0, 1.000175, 1, 0 };
const SpeedScanParams scan3         { 50.0, 1.00005, 40, 0 };

/* A comparison that found no block start at all (digital silence, or a clip
 * too short for one spectrum) scores {0, 0}. Such a score says nothing
 * about the speed and must never become a starting speed: resampling by 0
 * cannot be done. */
std::vector<SpeedSync::Score>
without_zero_scores (const std::vector<SpeedSync::Score>& scores)
{
  std::vector<SpeedSync::Score> result;
  for (const auto& score : scores)
    if (score.quality > 0 && score.speed > 0)
      result.push_back (score);
  return result;
}

void
run_scan (ThreadPool& pool, std::vector<KeySpeedSearch>& searches, const SpeedScanParams& params,
          const std::function<std::vector<double> (const KeySpeedSearch&)>& start_speeds)
{
  std::vector<SpeedSync::Jobs> jobs;
  for (auto& s : searches)
    {
      // start_speeds reads the scores of the previous scan here, before the end of this function
      // overwrites them.
      auto search_jobs = s.search->get_jobs (s.key, params, start_speeds (s));
      for (auto& job : search_jobs)
        jobs.push_back (std::move (job));
    }

  /* The jobs use the searches, which the caller declares after its pool: in
   * a group of this scope they are done before the scope is left, also by
   * an exception. */
  JobGroup group (pool);

  // batches of about one job per worker bound the number of magnitude matrices alive
  size_t first = 0;
  for (int n : split_jobs (jobs.size(), group.n_threads()))
    {
      for (int i = 0; i < n; i++)
        group.add_job (jobs[first + i].prepare_job);
      // All prepare jobs of the batch must be done before any of its compare jobs starts.
      group.wait_all();

      for (int i = 0; i < n; i++)
        for (const auto& compare_job : jobs[first + i].compare_jobs)
          group.add_job (compare_job);
      group.wait_all();

      // Runs on the calling thread, one after another, when no compare job of the batch is left.
      for (int i = 0; i < n; i++)
        jobs[first + i].finish_job();
      first += n;
    }
  assert (first == jobs.size());

  for (auto& s : searches)
    s.scores = without_zero_scores (s.search->get_results());
}

} // namespace

std::vector<DetectSpeedResult>
detect_speed (const std::vector<Key>& keys, const WavData& wav_data, bool print_results)
{
  // The rate is tested first, as it is the divisor. Too short an input also prints no detect_speed
  // lines.
  if (wav_data.sample_rate() <= 0 || double (wav_data.n_frames()) / wav_data.sample_rate() < min_seconds)
    return {};

  const bool             patient = Params::detect_speed_patient;
  const SpeedScanParams& scan1 = patient ? scan1_patient : scan1_normal;
  const SpeedScanParams& scan2 = patient ? scan2_patient : scan2_normal;
  const size_t           n_best = patient ? 15 : 5;

  ThreadPool pool;
  struct FreeRecycled
  {
    // Locals are destroyed in reverse order: the searches go first, then this frees the storage,
    // then the pool ends. That holds when an exception leaves the function as well.
    ~FreeRecycled() { MagMatrix::free_unused_storage(); }
  } free_recycled;

  std::vector<KeySpeedSearch> searches;
  for (const auto& key : keys)
    {
      // One location serves all three scans; get_jobs works out a range from it for the length
      // each scan needs.
      const double location = get_best_clip_location (key, wav_data, scan1.seconds, clip_candidates);
      searches.push_back ({ key, std::make_unique<SpeedSearch> (wav_data, location), {} });
    }

  // wide coarse scan around 1.0
  run_scan (pool, searches, scan1, [] (const KeySpeedSearch&) { return std::vector<double> { 1.0 }; });

  // finer scan around the best few candidates
  for (auto& s : searches)
    select_n_best_scores (s.scores, n_best);
  run_scan (pool, searches, scan2, [] (const KeySpeedSearch& s) {
    std::vector<double> speeds;
    for (const auto& score : s.scores)
      speeds.push_back (score.speed);
    return speeds;
  });

  // fine scan around the best one
  for (auto& s : searches)
    select_n_best_scores (s.scores, 1);
  // A key without usable scores gets no start speed and so no jobs. It ends with speed 0 and is
  // not reported.
  run_scan (pool, searches, scan3, [] (const KeySpeedSearch& s) {
    return s.scores.empty() ? std::vector<double>() : std::vector<double> { s.scores[0].speed };
  });

  // Speeds from 0.9999 to 1.0001 are left out, since decode makes a pass at 1.0 in any case.
  std::vector<DetectSpeedResult> results;
  for (const auto& s : searches)
    {
      const double speed = score_smooth_find_best (s.scores, 1.0 - scan3.step, smooth_distance);
      // The threshold is applied to the best single score, not to the smoothed quality.
      double quality = 0;
      for (const auto& score : s.scores)
        quality = std::max (quality, score.quality);

      if (print_results)
        {
          // In percent of the test speed, or -1 without one: finding 1.1011 for 1.1 gives 0.1. The
          // line is printed even for a key that is then rejected.
          double error = -1;
          if (Params::test_speed > 0)
            error = 100 * fabs (speed - Params::test_speed) / Params::test_speed;
          printf ("detect_speed %f %f %.4f\n", speed, quality, error);
        }
      // speed > 0: a lone score leaves the smoothing without a speed
      if (quality > min_quality && speed > 0 && (speed < 0.9999 || speed > 1.0001))
        results.push_back ({ s.key, speed });
    }
  return results;
}

