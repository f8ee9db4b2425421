/*
 * Queues soft decodes: add() records what is known up front, the pool job supplies bits and error,
 * and wait_and_add_to() collects the valid slots.
 */
#include "decodejobs.hh"
#include "payloadcode.hh"
#include "threadpool.hh"

#include <utility>

DecodeJobs::DecodeJobs (ThreadPool& thread_pool) :
  m_thread_pool (thread_pool)
{
}

void
DecodeJobs::add (const Key& key, double time, const SyncFinder::Score& sync_score, ConvBlockType block_type,
                 std::vector<float> soft_bits, ResultSet::Type type)
{
  auto slot = std::make_shared<PatternSlot>();
  m_slots.push_back (slot);

  slot->key = key;
  slot->time = time;
  slot->sync_score = sync_score;
  slot->type = type;

  // The job shares ownership of its slot and takes over the soft bits, so neither depends on the
  // caller's data.
  m_thread_pool.add_job ([slot, block_type, soft_bits = std::move (soft_bits)]() {
    float decode_error = 0;
    slot->bits = code_decode_soft (block_type, soft_bits, &decode_error);
    slot->decode_error = decode_error;
    slot->valid = !slot->bits.empty();   // a short codeword may match no message
  });
}

void
DecodeJobs::wait_and_add_to (ResultSet& result_set, double speed)
{
  // Slots carry no lock, so they may be read only once the jobs are done.
  m_thread_pool.wait_all();
  for (const auto& slot : m_slots)
    if (slot->valid)
      result_set.add_pattern (slot->key, slot->time, slot->sync_score, slot->bits, slot->decode_error, slot->type,
                              speed);
  // Otherwise a second call would add the same patterns again.
  m_slots.clear();
}
