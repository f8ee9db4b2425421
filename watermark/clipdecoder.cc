#include "clipdecoder.hh"
#include "decodejobs.hh"
#include "threadpool.hh"
#include "wmcommon.hh"

#include <algorithm>

/* ---------------------------------------------------------------------------
 * Clip decoder
 */

// one job of thread_pool per piece (keys must stay until they have run)
void
ClipDecoder::start_search (const std::vector<Key>& keys, const SampleView& audio, ThreadPool& thread_pool)
{
  m_pieces.clear();

  // only inputs too short for the block decoder to find an A block and a B block
  if (frames_per_block * 3.1 > audio.n_frames() / Params::frame_size)
    {
      add_piece (audio, Pos::START);
      add_piece (audio, Pos::END);
    }
  for (auto& piece : m_pieces)
    thread_pool.add_job ([piece = piece.get(), &keys]() {
      piece->sync_finder.search_start (keys, piece->audio, SyncFinder::Mode::CLIP);
    });
}

/* The start or the end of the input with silence around it, so that an A/B
 * pair that starts before or ends after the piece can be aligned. The
 * silence is not stored: the view reads it as zeros. */
void
ClipDecoder::add_piece (const SampleView& audio, Pos pos)
{
  const size_t n_channels = audio.n_channels();
  const size_t n = (frames_per_block + 5) * Params::frame_size;   // frames
  const size_t n_frames = audio.n_frames();

  auto piece = std::make_unique<Piece>();
  if (pos == Pos::START)
    {
      const size_t piece_frames = std::min (n, n_frames);
      piece->audio = audio.piece (0, piece_frames, n + (n - piece_frames), n);
      piece->time_offset_sec = 0;
    }
  else
    {
      if (n_frames <= n)
        return;

      piece->audio = audio.piece (n_frames - n, n, n, n);
      piece->time_offset_sec = double ((n_frames - n) * n_channels) / audio.sample_rate() / n_channels;
    }
  m_pieces.push_back (std::move (piece));
}

std::vector<SyncFinder *>
ClipDecoder::sync_finders()
{
  std::vector<SyncFinder *> finders;
  for (auto& piece : m_pieces)
    finders.push_back (&piece->sync_finder);
  return finders;
}

// both blocks of every candidate pair
void
ClipDecoder::start_decoding (ThreadPool& thread_pool)
{
  for (auto& piece : m_pieces)
    {
      piece->sync_results = piece->sync_finder.search_finish();
      queue_raw_bits (thread_pool, piece->audio, piece->sync_results, piece->mix_entries, piece->first, 0);
      queue_raw_bits (thread_pool, piece->audio, piece->sync_results, piece->mix_entries, piece->second,
                      frames_per_block * Params::frame_size);
    }
}

void
ClipDecoder::finish (DecodeJobs& jobs)
{
  for (auto& piece : m_pieces)
    {
      const auto&       sync_results = piece->sync_results;
      const SampleView& padded = piece->audio;
      const double      time_offset_sec = piece->time_offset_sec;
      for (size_t k = 0; k < sync_results.size(); k++)
        {
          const Key& key = sync_results[k].key;
          for (size_t i = 0; i < sync_results[k].sync_scores.size(); i++)
            {
              const auto&         score = sync_results[k].sync_scores[i];
              const BlockRawBits& first = piece->first[k][i];
              const BlockRawBits& second = piece->second[k][i];
              if (!first.ok || !second.ok)
                continue;

              // the search's block type tells which of the two blocks is the A block
              const auto ab_bits = score.block_type == ConvBlockType::a ? interleave_ab (first.bits, second.bits)
                                                                        : interleave_ab (second.bits, first.bits);
              if (!soft_bits_have_energy (ab_bits))
                continue;

              SyncFinder::Score clip_score;
              clip_score.index = time_offset_sec * padded.sample_rate();
              clip_score.quality = score.quality;
              clip_score.block_type = score.block_type;
              jobs.add (key, time_offset_sec, clip_score, ConvBlockType::ab, normalize_soft_bits (ab_bits),
                        ResultSet::Type::CLIP);
            }
        }
    }
}
