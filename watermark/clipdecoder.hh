// The clip decoder: for inputs shorter than about three blocks, surrounds the
// start and the end of the input with silence, searches for an A block
// followed by a B block, and decodes the pair.
#pragma once

#include "random.hh"
#include "resultset.hh"
#include "sampleview.hh"
#include "softbits.hh"
#include "syncfinder.hh"

#include <memory>
#include <vector>

class DecodeJobs;
class ThreadPool;

class ClipDecoder
{
public:
  enum class Pos { START = 0, END = 1 };

  // does nothing unless the input is short
  void                      start_search (const std::vector<Key>& keys, const SampleView& audio,
                                          ThreadPool& thread_pool);
  std::vector<SyncFinder *> sync_finders();
  void                      start_decoding (ThreadPool& thread_pool);
  void                      finish (DecodeJobs& jobs);
private:
  // the start or the end of the input, padded with silence, its search and the two blocks of each pair found
  struct Piece
  {
    SampleView                             audio;
    double                                 time_offset_sec = 0;
    SyncFinder                             sync_finder;
    std::vector<SyncFinder::KeyResult>     sync_results;
    std::vector<std::vector<MixEntry>>     mix_entries;
    std::vector<std::vector<BlockRawBits>> first, second;
  };
  int                                 frames_per_block = block_frame_count();
  std::vector<std::unique_ptr<Piece>> m_pieces;

  void add_piece (const SampleView& audio, Pos pos);
};
