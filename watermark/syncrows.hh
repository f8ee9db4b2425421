// What the coarse pass and the refinement of the synchronisation search share:
// a key's sync frames as rows in frame order, and the block length searched.
#pragma once

#include "syncfinder.hh"
#include "wmcommon.hh"

#include <array>
#include <cstdint>
#include <vector>

// the sync frames of one key's block (two blocks in CLIP mode) as rows in frame order
struct RefineRows
{
  std::vector<int>                                          frame;   // offset from the block start, in frames
  std::vector<int>                                          bit;
  std::vector<std::array<uint8_t, Params::bands_per_frame>> up;      // band - 20
  std::vector<std::array<uint8_t, Params::bands_per_frame>> down;
};

RefineRows refine_rows (const SyncFinder::SyncBits& sync_bits);

// frames of one block, doubled in CLIP mode (an A block directly followed by a B block)
size_t search_block_frames (SyncFinder::Mode mode);

// orders search scores by position
bool by_index (const SyncFinder::SearchScore& a, const SyncFinder::SearchScore& b);
