// The soft decoding jobs of the decoders, on a thread pool: each decodes one
// set of soft bits into a pattern of the result set.
#pragma once

#include "convcode.hh"
#include "random.hh"
#include "resultset.hh"
#include "syncfinder.hh"

#include <memory>
#include <vector>

class ThreadPool;

/* Jobs finish in any order; each writes into a slot of its own, and the slots
 * are added to the result set in the order the jobs were queued, so the
 * result never depends on timing or on the number of threads. */
class DecodeJobs
{
public:
  explicit DecodeJobs (ThreadPool& thread_pool);

  // soft_bits must be normalised already
  void add (const Key& key, double time, const SyncFinder::Score& sync_score, ConvBlockType block_type,
            std::vector<float> soft_bits, ResultSet::Type type);
  void wait_and_add_to (ResultSet& result_set, double speed);
private:
  struct PatternSlot
  {
    bool              valid = false;
    Key               key;
    double            time = 0;
    SyncFinder::Score sync_score;
    std::vector<int>  bits;
    float             decode_error = 0;
    ResultSet::Type   type = ResultSet::Type::BLOCK;
  };

  ThreadPool&                               m_thread_pool;
  std::vector<std::shared_ptr<PatternSlot>> m_slots;   // shared with the job that fills it
};
