/*
 * Turns sync positions into decode jobs at three levels: single blocks, pairs of an A and a later
 * B block, and one averaged chain per key. The calls go start_search, start_decoding, finish, and
 * each leaves its results in members for the next. The pool's jobs from one step must have run
 * before the next step reads what they filled in. debug_sync depends on finish as well, which
 * stores the input length it uses.
 */
#include "blockdecoder.hh"
#include "decodejobs.hh"
#include "payloadcode.hh"
#include "threadpool.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace {

// One found block with its soft bits not yet normalised, so that they can still be combined with
// those of other blocks.
struct PatternRawBits
{
  size_t             index = 0;
  double             quality = 0;
  std::vector<float> raw_bits;
  ConvBlockType      block_type = ConvBlockType::a;
};

int64_t
distance (int64_t a, int64_t b)
{
  return a > b ? a - b : b - a;
}

/* The best chain of blocks A, B, A, B, ... of one key (gaps allowed), as list
 * indexes; the chain with the highest summed sync quality wins. */
std::vector<size_t>
best_block_chain (const std::vector<PatternRawBits>& list)
{
  std::vector<size_t> best_chain;
  if (list.empty())
    return best_chain;

  const int64_t block_size = block_frame_count() * Params::frame_size;
  // The longest gap worth trying, in block lengths, taking the last entry as the furthest: an
  // index of 2.3 block lengths gives 2.8 and so 3, while exactly 2 gives 2.5 and so 2.
  const int64_t k_max = std::nearbyint (double (list.back().index) / block_size + 0.5);   // ties to even

  float best_score = 0;
  for (size_t start = 0; start < list.size(); start++)
    {
      std::vector<size_t> chain { start };
      // k is the distance from the last chain member in block lengths. After an A block, k = 1
      // wants a B block; if none fits, k = 2 wants an A block two lengths on. A hit starts again
      // at 1 from the new member.
      int64_t             k = 1;
      while (k <= k_max)
        {
          const auto&         last = list[chain.back()];
          const int64_t       expected = int64_t (last.index) + k * block_size;
          const ConvBlockType wanted_type = (k & 1) ? (last.block_type == ConvBlockType::a ? ConvBlockType::b
                                                                                            : ConvBlockType::a)
                                                    : last.block_type;
          // The allowed deviation grows with the gap: below 512 for the next block, below 1536 for
          // one three lengths away.
          const int64_t       tolerance = k * 512;

          int64_t best_distance = -1;
          size_t  best_j = 0;
          for (size_t j = chain.back(); j < list.size(); j++)
            {
              if (list[j].block_type != wanted_type)
                continue;
              const int64_t d = distance (expected, list[j].index);
              if (d < tolerance && (best_distance < 0 || d < best_distance))
                {
                  best_distance = d;
                  best_j = j;
                }
            }
          if (best_distance >= 0)
            {
              chain.push_back (best_j);
              k = 1;
            }
          else
            {
              k++;
            }
        }

      float score = 0;
      for (size_t i : chain)
        score += list[i].quality;
      // On equal scores the earlier start wins; if no chain scores above 0, the result stays
      // empty.
      if (score > best_score)
        {
          best_score = score;
          best_chain = chain;
        }
    }
  return best_chain;
}

} // namespace

/* ---------------------------------------------------------------------------
 * Block decoder
 */

// as a job of thread_pool (keys must stay until it has run)
void
BlockDecoder::start_search (const std::vector<Key>& keys, const SampleView& audio, ThreadPool& thread_pool)
{
  // The view is captured by value, but this decoder must stay in place until the job has run.
  thread_pool.add_job ([this, &keys, audio]() { m_sync_finder.search_start (keys, audio, SyncFinder::Mode::BLOCK); });
}

// the raw soft bits of every block found; single blocks, pairs and chains are then decoded from them
void
BlockDecoder::start_decoding (const SampleView& audio, ThreadPool& thread_pool)
{
  sync_results = m_sync_finder.search_finish();
  queue_raw_bits (thread_pool, audio, sync_results, m_mix_entries, m_raw_bits, 0);
}

void
BlockDecoder::finish (const SampleView& audio, DecodeJobs& jobs)
{
  const int64_t block_size = block_frame_count() * Params::frame_size;
  auto&         raw_slots = m_raw_bits;

  for (size_t k = 0; k < sync_results.size(); k++)
    {
      const Key&                  key = sync_results[k].key;
      std::vector<PatternRawBits> list;

      for (size_t i = 0; i < sync_results[k].sync_scores.size(); i++)
        {
          const auto& score = sync_results[k].sync_scores[i];
          if (!raw_slots[k][i].ok)
            continue;   // block runs past the end of the input

          PatternRawBits p;
          p.index = score.index;
          p.quality = score.quality;
          // The bits are moved out of m_raw_bits, so finish can use the results of one
          // start_decoding only once.
          p.raw_bits = std::move (raw_slots[k][i].bits);
          p.block_type = score.block_type;
          list.push_back (p);

          // A block without energy gets no job of its own but stays in the list, where pairs and
          // chains can still use it.
          if (soft_bits_have_energy (p.raw_bits))
            jobs.add (key, double (score.index) / audio.sample_rate(), score, score.block_type,
                      normalize_soft_bits (p.raw_bits), ResultSet::Type::BLOCK);
        }

      // A/B pairs: a B block and the A block one block length before it
      for (size_t i = 0; i < list.size(); i++)
        {
          if (list[i].block_type != ConvBlockType::b)
            continue;

          int64_t best_distance = -1;
          size_t  best_j = 0;
          // Only entries before the B block are tried, so the list has to be in time order. An A
          // block 300 short of or beyond one block length away fits; one off by 512 does not.
          for (size_t j = 0; j < i; j++)
            {
              if (list[j].block_type != ConvBlockType::a)
                continue;
              const int64_t d = distance (int64_t (list[i].index) - int64_t (list[j].index), block_size);
              if (d < 512 && (best_distance < 0 || d < best_distance))
                {
                  best_distance = d;
                  best_j = j;
                }
            }
          if (best_distance < 0)
            continue;

          const auto ab_bits = interleave_ab (list[best_j].raw_bits, list[i].raw_bits);
          if (!soft_bits_have_energy (ab_bits))
            continue;

          SyncFinder::Score score;
          score.index = list[i].index;
          score.quality = (list[best_j].quality + list[i].quality) / 2;
          score.block_type = ConvBlockType::ab;
          jobs.add (key, double (list[i].index) / audio.sample_rate(), score, ConvBlockType::ab,
                    normalize_soft_bits (ab_bits), ResultSet::Type::BLOCK);
        }

      // all blocks of the chain, averaged per block type
      const auto chain = best_block_chain (list);
      // A chain of one block would only repeat that block's own job.
      if (chain.size() >= 2)
        {
          std::vector<float> soft_bits (code_size (ConvBlockType::ab, Params::payload_size));
          int    count[2] = { 0, 0 };
          double quality = 0;
          for (size_t i : chain)
            {
              const auto& p = list[i];
              const int   slot = p.block_type == ConvBlockType::b ? 1 : 0;
              // A blocks add to the even positions and B blocks to the odd ones, so the code needs
              // room for twice the bits of a block.
              for (size_t c = 0; c < p.raw_bits.size(); c++)
                soft_bits[2 * c + slot] += p.raw_bits[c];
              count[slot]++;
              quality += p.quality;
            }
          // For a chain A, B, A the even sums are divided by 2 and the odd ones by 1. A chain with
          // a gap may hold one type only; the 1 then avoids a division by zero and the other half
          // stays 0.
          for (size_t i = 0; i < soft_bits.size(); i++)
            soft_bits[i] /= std::max (count[i & 1], 1);
          quality /= chain.size();

          if (soft_bits_have_energy (soft_bits))
            {
              SyncFinder::Score score;
              score.index = 0;
              score.quality = quality;
              score.block_type = ConvBlockType::a;
              jobs.add (key, 0.0, score, ConvBlockType::ab, normalize_soft_bits (soft_bits), ResultSet::Type::ALL);
            }
        }
    }
  input_frame_count = audio.n_frames() / Params::frame_size;
}

std::string
BlockDecoder::debug_sync()
{
  if (sync_results.size() != 1)
    return "";

  const auto&   sync_scores = sync_results[0].sync_scores;
  const int64_t block_size = block_frame_count() * Params::frame_size;
  const int64_t end = int64_t (input_frame_count) * Params::frame_size;

  int match_count = 0;
  // Steps through the positions where blocks are expected, as long as a whole block ends before
  // the input does. Each position counts once, however many scores lie near it.
  for (int64_t c = Params::frames_pad_start * Params::frame_size; c + block_size < end; c += block_size)
    {
      for (const auto& score : sync_scores)
        if (distance (int64_t (score.index) + Params::test_cut, c) < 512)
          {
            match_count++;
            break;
          }
    }
  return string_printf ("sync_match %d %zd\n", match_count, sync_scores.size());
}
