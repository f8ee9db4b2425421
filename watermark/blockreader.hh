// The input stage of add: blocks of Params::frame_size frames from the input
// stream. Leading silence goes in front of the input: its whole frames are
// only counted (the later stages skip them), the rest opens the first block.
// After the end of the input come blocks of silence that drain the delays of
// the later stages.
#pragma once

#include <cstddef>
#include <vector>

#include "audiostream.hh"

class BlockReader
{
public:
  BlockReader (AudioInputStream *in, size_t zero_frames);

  // whole frames of the leading silence, counted as input without a read
  size_t skipped_frames() const   { return m_skipped_frames; }
  // replaces samples with the next block, always a whole one
  Error  read_block (std::vector<float>& samples);
  // the input has ended: its last block was short
  bool   ended() const            { return m_ended; }
  // frames of input so far, the leading silence included, the draining silence not
  size_t frames() const           { return m_frames; }
private:
  AudioInputStream *m_in = nullptr;
  int               m_n_channels = 0;
  size_t            m_skipped_frames = 0;
  size_t            m_zero_frames = 0;    // leading silence still to put in front of the first read
  size_t            m_frames = 0;
  bool              m_ended = false;
  size_t            m_drain_frames = 0;
  size_t            m_max_drain_frames = 0;
};
