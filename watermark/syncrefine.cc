#include "syncfinder.hh"
#include "framebands.hh"
#include "scratchbuffer.hh"
#include "threadpool.hh"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <numeric>

/* ---------------------------------------------------------------------------
 * Refinement
 *
 * Each candidate is measured at up to 65 positions (max(index - 256, 0) ...
 * index + 256 in steps of 8) over the sync frames of a block only: at most
 * 65 * 510 frames (1020 in CLIP mode) per candidate, the bulk of the search.
 * A frame at the same sample position holds the same band values for every
 * candidate, position and search that reads it, and they overlap a lot:
 * neighbouring candidates, and the block and clip searches of a short input
 * (whose padded pieces are cut from the same samples). So all positions of
 * all candidates of the searches of one call are measured together.
 *
 * The sums of a position (per sync bit, over its frames in frame order, as
 * sync_decode adds them) are built by sweeping its frames in position order:
 * all positions whose block start lies at the same sample offset modulo the
 * frame size (a "lane") read frames on one grid, so a lane is swept in one
 * job, frame by frame, and every frame is analysed once and added at once to
 * each position that reads it. Nothing but the sums is stored.
 */
namespace {

// one position of one candidate, with the sums of the sync bits of the block that would start there
struct RefineProbe
{
  size_t                                     search = 0;       // index into the searches of the call
  size_t                                     candidate = 0;    // of that search
  size_t                                     position = 0;     // block start in the search's samples
  int64_t                                    lane_frame = 0;   // first frame on the lane's grid
  std::array<float, SyncFinder::n_sync_bits> umag {};
  std::array<float, SyncFinder::n_sync_bits> dmag {};
  std::array<int, SyncFinder::n_sync_bits>   n {};
};

// one frame that a probe reads: the frame on the lane grid, and which copy of it
struct FrameUse
{
  int64_t  lane_frame;
  uint32_t lane;    // block start modulo the frame size
  uint32_t copy;    // 0: the samples themselves; finder + 1: a frame at the edge of that finder's silence
  uint32_t probe;
  uint32_t row;
};

int64_t
floor_div (int64_t a, int64_t b)
{
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

} // namespace

void
SyncFinder::search_refine (const std::vector<SyncFinder *>& finders)
{
  /* One "search" per finder and key: its rows and its candidates. */
  struct Search
  {
    SyncFinder      *finder;
    uint32_t         finder_index;
    SearchKeyResult *key_result;
    RefineRows       rows;
    size_t           total_frames;
  };
  std::vector<Search> searches;
  for (size_t f = 0; f < finders.size(); f++)
    {
      SyncFinder *finder = finders[f];
      if (finder->m_fake)
        continue;
      assert (finder->m_audio.same_samples (finders[0]->m_audio));
      // only the sync frames are needed to measure the sync quality (in CLIP mode those of both blocks)
      for (size_t k = 0; k < finder->m_key_results.size(); k++)
        searches.push_back ({ finder, uint32_t (f), &finder->m_key_results[k], refine_rows (finder->m_sync_bits[k]),
                              search_block_frames (finder->m_mode) });
    }

  // the probes: every position of every candidate (invalid ones, whose block would reach past the end, are left out)
  std::vector<RefineProbe>          probes;
  std::vector<std::vector<size_t>>  first_position (searches.size());
  std::vector<std::vector<size_t>>  n_positions (searches.size());
  std::vector<std::vector<int64_t>> probe_of (searches.size());   // per search: probe per (candidate, position), -1 if invalid
  for (size_t s = 0; s < searches.size(); s++)
    {
      const auto&       search = searches[s];
      const SampleView& audio = search.finder->m_audio;
      const auto&       candidates = search.key_result->scores;
      for (size_t i = 0; i < candidates.size(); i++)
        {
          const size_t index = candidates[i].index;
          const size_t first = index >= 256 ? index - 256 : 0;
          const size_t n = (index + 256 - first) / 8 + 1;
          first_position[s].push_back (first);
          n_positions[s].push_back (n);
          for (size_t j = 0; j < n; j++)
            {
              const size_t p = first + j * 8;
              if (p + search.total_frames * Params::frame_size > audio.n_frames())
                {
                  probe_of[s].push_back (-1);
                  continue;
                }
              RefineProbe probe;
              probe.search = s;
              probe.candidate = i;
              probe.position = p;
              probe.lane_frame = floor_div (int64_t (p) + audio.origin(), Params::frame_size);
              probe_of[s].push_back (probes.size());
              probes.push_back (probe);
            }
        }
    }

  /* Jobs. Two positions can share frames only on the same lane (block start
   * modulo the frame size, in the samples the searches share) where their
   * blocks overlap, so probes joined that way go into one job. For the
   * cache, neighbouring lanes of one candidate go into one job as well:
   * their frames lie a few samples apart. As many neighbouring lanes as
   * still leave jobs for every thread (down to one lane per job); a job much
   * larger than the rest is cut, so that all threads stay busy (frames
   * shared across a cut are analysed twice). */
  auto lane_offset = [&] (const RefineProbe& probe) {
    return int64_t (probe.position) + searches[probe.search].finder->m_audio.origin() -
           probe.lane_frame * int64_t (Params::frame_size);
  };
  std::vector<uint32_t> order (probes.size());   // by lane, then by position
  for (size_t i = 0; i < order.size(); i++)
    order[i] = i;
  std::stable_sort (order.begin(), order.end(), [&] (uint32_t a, uint32_t b) {
    const int64_t la = lane_offset (probes[a]), lb = lane_offset (probes[b]);
    if (la != lb)
      return la < lb;
    return probes[a].lane_frame < probes[b].lane_frame;
  });
  std::vector<size_t> lane_rank (probes.size());
  size_t              n_lanes = 0;
  for (size_t o = 0; o < order.size(); o++)
    {
      if (o > 0 && lane_offset (probes[order[o]]) != lane_offset (probes[order[o - 1]]))
        n_lanes++;
      lane_rank[order[o]] = n_lanes;
    }
  n_lanes++;

  // its workers size the jobs; these go into a group declared after all they use
  ThreadPool   thread_pool;
  size_t       total_rows = 0;
  for (const auto& probe : probes)
    total_rows += searches[probe.search].rows.frame.size();
  const size_t min_jobs = thread_pool.n_threads() * 4;
  const size_t max_job_rows = std::max<size_t> (total_rows / min_jobs + 1, 8192);

  std::vector<uint32_t> parent (probes.size());
  auto find = [&] (uint32_t x) {
    while (parent[x] != x)
      x = parent[x] = parent[parent[x]];
    return x;
  };
  auto unite = [&] (uint32_t a, uint32_t b) { parent[find (a)] = find (b); };

  std::vector<std::vector<uint32_t>> components;
  for (size_t lanes_per_job = n_lanes;; lanes_per_job = std::max<size_t> (lanes_per_job / 2, 1))
    {
      for (size_t i = 0; i < parent.size(); i++)
        parent[i] = i;
      // overlapping blocks on one lane
      int64_t lane_end = 0;
      for (size_t o = 1; o < order.size(); o++)
        {
          const RefineProbe& prev = probes[order[o - 1]];
          const RefineProbe& probe = probes[order[o]];
          if (lane_rank[order[o]] != lane_rank[order[o - 1]])
            lane_end = 0;
          lane_end = std::max<int64_t> (lane_end, prev.lane_frame + searches[prev.search].total_frames);
          if (lane_rank[order[o]] == lane_rank[order[o - 1]] && probe.lane_frame < lane_end)
            unite (order[o], order[o - 1]);
        }
      // neighbouring lanes of one candidate
      for (size_t p = 1; p < probes.size(); p++)
        if (probes[p].search == probes[p - 1].search && probes[p].candidate == probes[p - 1].candidate &&
            lane_rank[p] / lanes_per_job == lane_rank[p - 1] / lanes_per_job)
          unite (p, p - 1);

      std::vector<int64_t> component_of (probes.size(), -1);
      components.clear();
      for (uint32_t p : order)
        {
          const uint32_t root = find (p);
          if (component_of[root] < 0)
            {
              component_of[root] = components.size();
              components.emplace_back();
            }
          components[component_of[root]].push_back (p);
        }
      if (components.size() >= min_jobs || lanes_per_job == 1)
        break;
    }

  /* A full job ends where the next probe starts a new lane: lanes share no
   * frames. Only where one lane alone runs much longer is it cut anywhere. */
  std::vector<std::vector<uint32_t>> jobs;
  for (const auto& component : components)
    {
      size_t rows = 0;
      for (size_t i = 0; i < component.size(); i++)
        {
          const uint32_t p = component[i];
          const size_t   probe_rows = searches[probes[p].search].rows.frame.size();
          const bool     full = rows + probe_rows > max_job_rows;
          if (i == 0 || (full && lane_rank[p] != lane_rank[component[i - 1]]) || rows + probe_rows > 2 * max_job_rows)
            {
              jobs.emplace_back();
              rows = 0;
            }
          jobs.back().push_back (p);
          rows += probe_rows;
        }
    }
  // the largest first: the pool starts jobs in order
  std::stable_sort (jobs.begin(), jobs.end(), [] (const auto& a, const auto& b) { return a.size() > b.size(); });

  // declared after what its jobs use, so that it is gone (its jobs finished) first
  JobGroup refine_jobs (thread_pool);
  for (const auto& job : jobs)
    refine_jobs.add_job ([&, &job = job]() {
      /* The uses of the job's frames, by frame in the order of the samples:
       * a stable counting sort, so the frames of each probe stay in row order
       * (its sums are added in that order). Within one frame the uses stay
       * in the order of the job's probes, which is lane order: the uses of
       * one frame on one lane are next to each other, and it is analysed
       * once. The frames of a job lie within a few blocks; where they do
       * not, a comparison sort gives the same order. */
      int64_t first_frame = INT64_MAX, last_frame = INT64_MIN;
      size_t  max_uses = 0;
      for (uint32_t p : job)
        {
          const Search& search = searches[probes[p].search];
          if (search.rows.frame.empty())
            continue;
          // rows in frame order
          first_frame = std::min<int64_t> (first_frame, probes[p].lane_frame + search.rows.frame.front());
          last_frame = std::max<int64_t> (last_frame, probes[p].lane_frame + search.rows.frame.back());
          max_uses += search.rows.frame.size();
        }
      if (max_uses == 0)
        return;

      auto for_each_use = [&] (auto&& use_frame) {
        for (uint32_t p : job)
          {
            const RefineProbe& probe = probes[p];
            const Search&      search = searches[probe.search];
            const SyncFinder&  finder = *search.finder;
            const SampleView&  audio = finder.m_audio;
            const size_t       n_channels = audio.n_channels();
            const uint32_t     lane = lane_offset (probe);
            for (size_t r = 0; r < search.rows.frame.size(); r++)
              {
                const size_t frame_index = probe.position + search.rows.frame[r] * Params::frame_size;
                if (finder.in_skipped_silence (frame_index, n_channels))
                  continue;

                const bool in_samples = frame_index >= audio.data_start() &&
                                        frame_index + Params::frame_size <= audio.data_end();
                use_frame (FrameUse { probe.lane_frame + search.rows.frame[r], lane,
                                      in_samples ? 0 : search.finder_index + 1, p, uint32_t (r) });
              }
          }
      };
      auto& bucket_start = thread_scratch<std::vector<uint32_t>>();
      auto& use_buffer = thread_scratch<ScratchBuffer<FrameUse>>();
      const bool   counting = uint64_t (last_frame - first_frame) < 4 * max_uses + 4096;
      const size_t n_buckets = counting ? size_t (last_frame - first_frame) + 1 : 0;
      if (counting)
        {
          bucket_start.assign (n_buckets + 1, 0);
          for_each_use ([&] (const FrameUse& use) { bucket_start[use.lane_frame - first_frame + 1]++; });
          for (size_t b = 1; b <= n_buckets; b++)
            bucket_start[b] += bucket_start[b - 1];
        }
      FrameUse *uses = use_buffer.reserve (max_uses);
      size_t    n_uses = 0;
      for_each_use ([&] (const FrameUse& use) {
        uses[counting ? bucket_start[use.lane_frame - first_frame]++ : n_uses] = use;
        n_uses++;
      });
      if (!counting)
        std::stable_sort (uses, uses + n_uses,
                          [] (const FrameUse& a, const FrameUse& b) { return a.lane_frame < b.lane_frame; });

      auto same_frame = [] (const FrameUse& a, const FrameUse& b) {
        return a.lane_frame == b.lane_frame && a.lane == b.lane && a.copy == b.copy;
      };

      // the frame of a use, from the samples of its probe's search
      auto frame_of = [&] (const FrameUse& use, const SampleView **audio) {
        const RefineProbe& probe = probes[use.probe];
        const Search&      search = searches[probe.search];
        *audio = &search.finder->m_audio;
        return probe.position + search.rows.frame[use.row] * Params::frame_size;
      };
      float db[n_bands];
      for (size_t u = 0; u < n_uses;)
        {
          size_t v = u;
          while (v < n_uses && same_frame (uses[v], uses[u]))
            v++;

          // where the next frame lies elsewhere in memory, load it while this one is analysed
          const SampleView *audio;
          if (v < n_uses && uses[v].lane_frame != uses[u].lane_frame)
            {
              const size_t next_index = frame_of (uses[v], &audio);
              audio->prefetch_frames (next_index);
            }
          const size_t frame_index = frame_of (uses[u], &audio);
          FrameBandAnalyzer::for_thread (audio->n_channels()).run_summed (*audio, frame_index, db);

          for (v = u; v < n_uses && same_frame (uses[v], uses[u]); v++)
            {
              RefineProbe&      probe = probes[uses[v].probe];
              const RefineRows& rows = searches[probe.search].rows;
              const size_t      r = uses[v].row;
              const int         bit = rows.bit[r];
              float             umag = probe.umag[bit], dmag = probe.dmag[bit];
              for (int k = 0; k < Params::bands_per_frame; k++)
                {
                  umag += db[rows.up[r][k]];
                  dmag += db[rows.down[r][k]];
                }
              probe.umag[bit] = umag;
              probe.dmag[bit] = dmag;
              probe.n[bit]++;
            }
          u = v;
        }
    });
  refine_jobs.wait_all();

  // the best position of each candidate, measured against its own local mean; the first of equal values wins
  for (size_t s = 0; s < searches.size(); s++)
    {
      auto&                    candidates = searches[s].key_result->scores;
      std::vector<SearchScore> refined (candidates.size());
      size_t                   next_probe = 0;
      for (size_t i = 0; i < candidates.size(); i++)
        {
          const double local_mean = candidates[i].local_mean;
          size_t       best_index = candidates[i].index;
          double       best_quality = candidates[i].raw_quality;
          for (size_t j = 0; j < n_positions[s][i]; j++)
            {
              const int64_t p = probe_of[s][next_probe++];
              if (p < 0)
                continue;   // the block would reach past the end of the input

              const RefineProbe& probe = probes[p];
              double             sum_q = 0;
              int                sum_n = 0;
              for (int bit = 0; bit < n_sync_bits; bit++)
                {
                  sum_q += bit_quality (probe.umag[bit], probe.dmag[bit], bit) * probe.n[bit];
                  sum_n += probe.n[bit];
                }
              const double q = normalize_sync_quality (sum_n ? sum_q / sum_n : 0);
              if (fabs (q - local_mean) > fabs (best_quality - local_mean))
                {
                  best_index = first_position[s][i] + j * 8;
                  best_quality = q;
                }
            }
          refined[i].index = best_index;
          refined[i].raw_quality = best_quality;
          refined[i].local_mean = local_mean;
        }
      std::stable_sort (refined.begin(), refined.end(), by_index);
      candidates = refined;
    }
}

