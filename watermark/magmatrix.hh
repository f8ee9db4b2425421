// The magnitude matrix of the speed search: per spectrum position and sync
// frame, the summed dB of the frame's up and down bands.
#pragma once

#include "largepages.hh"

#include <cstddef>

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
  // frees the storage given back by all matrices
  static void free_unused_storage();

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

