#include "magmatrix.hh"

#include <mutex>
#include <utility>
#include <vector>

/* Storage of freed magnitude matrices, handed to the next matrix that fits.
 * The batches of a scan need matrices of one size in turn. Emptied when
 * a search is done. */
namespace {

std::mutex                          recycled_mutex;
std::vector<LargePageBuffer<float>> recycled;

LargePageBuffer<float>
take_storage (size_t n)
{
  std::lock_guard<std::mutex> lock (recycled_mutex);
  for (size_t i = 0; i < recycled.size(); i++)
    if (recycled[i].capacity() >= n)
      {
        LargePageBuffer<float> storage = std::move (recycled[i]);
        recycled.erase (recycled.begin() + i);
        return storage;
      }
  recycled.clear();   // left from a scan with shorter clips: not needed again
  return {};
}

void
give_storage (LargePageBuffer<float>&& storage)
{
  std::lock_guard<std::mutex> lock (recycled_mutex);
  if (storage.capacity() > 0 && recycled.size() < 64)
    recycled.push_back (std::move (storage));
}

} // namespace

void
MagMatrix::free_unused_storage()
{
  std::lock_guard<std::mutex> lock (recycled_mutex);
  recycled.clear();
  recycled.shrink_to_fit();
}

void
MagMatrix::resize (int rows, int cols)
{
  const size_t n = 2 * size_t (rows) * size_t (cols);

  // an empty matrix until the storage is there: taking it may fail for want of memory
  m_data = nullptr;
  m_rows = m_cols = 0;
  if (n > m_storage.capacity() || n == 0)
    {
      give_storage (std::move (m_storage));
      m_storage = n ? take_storage (n) : LargePageBuffer<float>();
    }
  m_data = m_storage.reserve (n);
  m_rows = rows;
  m_cols = cols;
}

