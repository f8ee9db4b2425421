// The block decoder: finds the blocks of each key in ordinary input and
// decodes every block, every pair of an A and the following B block, and the
// best chain of all blocks of a key.
#pragma once

#include "random.hh"
#include "resultset.hh"
#include "sampleview.hh"
#include "softbits.hh"
#include "syncfinder.hh"

#include <string>
#include <vector>

class DecodeJobs;
class ThreadPool;

/* The decoders run in steps, so that the work of several decoders over one
 * input overlaps (decode_pass): the search (the coarse pass as a job of a
 * pool, the refinement together with others by SyncFinder::search_refine),
 * the raw soft bits of the blocks found (jobs of a pool) and the decoding
 * jobs. */
class BlockDecoder
{
  int                                   input_frame_count = 0;
  std::vector<SyncFinder::KeyResult>    sync_results;
  SyncFinder                            m_sync_finder;
  std::vector<std::vector<MixEntry>>    m_mix_entries;   // per key
  std::vector<std::vector<BlockRawBits>> m_raw_bits;     // per key and sync score
public:
  std::string debug_sync();

  void        start_search (const std::vector<Key>& keys, const SampleView& audio, ThreadPool& thread_pool);
  SyncFinder *sync_finder() { return &m_sync_finder; }
  void        start_decoding (const SampleView& audio, ThreadPool& thread_pool);
  void        finish (const SampleView& audio, DecodeJobs& jobs);
};

