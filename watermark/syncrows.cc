/*
 * Flattens a key's sync frames, grouped by bit, into parallel arrays sorted by frame, so a block
 * can be swept in sample order while each row keeps its bit.
 */
#include "syncrows.hh"

#include <algorithm>
#include <cassert>
#include <utility>

RefineRows
refine_rows (const SyncFinder::SyncBits& sync_bits)
{
  std::vector<std::pair<int, const SyncFinder::FrameBit *>> by_frame;
  for (int bit = 0; bit < int (sync_bits.size()); bit++)
    for (const auto& frame_bit : sync_bits[bit])
      by_frame.push_back ({ bit, &frame_bit });
  // search_refine sizes its counting buckets from the first and last row, so unsorted rows could
  // index outside them.
  std::sort (by_frame.begin(), by_frame.end(),
             [] (const auto& a, const auto& b) { return a.second->frame < b.second->frame; });

  RefineRows rows;
  for (const auto& [bit, frame_bit] : by_frame)
    {
      assert (frame_bit->up.size() == Params::bands_per_frame && frame_bit->down.size() == Params::bands_per_frame);
      std::array<uint8_t, Params::bands_per_frame> up, down;
      for (int k = 0; k < Params::bands_per_frame; k++)
        {
          // Narrowed to a byte, so band indices must lie in 0 to 255.
          up[k] = frame_bit->up[k];
          down[k] = frame_bit->down[k];
        }
      rows.frame.push_back (frame_bit->frame);
      rows.bit.push_back (bit);
      rows.up.push_back (up);
      rows.down.push_back (down);
    }
  return rows;
}

size_t
search_block_frames (SyncFinder::Mode mode)
{
  size_t frames = mark_sync_frame_count() + mark_data_frame_count();
  return mode == SyncFinder::Mode::CLIP ? frames * 2 : frames;
}

bool
by_index (const SyncFinder::SearchScore& a, const SyncFinder::SearchScore& b)
{
  // Equal positions compare equivalent, so a stable sort keeps their order.
  return a.index < b.index;
}
