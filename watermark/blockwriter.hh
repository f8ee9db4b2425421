// The output stage of add: writes the marked audio to the output stream,
// leaving out the leading silence and never writing more frames than came in.
#pragma once

#include <cstddef>
#include <vector>

#include "audiostream.hh"

class BlockWriter
{
public:
  BlockWriter (AudioOutputStream *out, size_t zero_frames);

  // frames of the leading silence that the earlier stages accounted for
  // without making them
  void   skip (size_t frames);
  // writes what of samples belongs to the output (samples may be cut),
  // input_frames being the frames of input so far
  Error  write_block (std::vector<float>& samples, size_t input_frames);
  // frames of output so far, the left-out silence included
  size_t frames() const   { return m_frames; }
private:
  AudioOutputStream *m_out = nullptr;
  int                m_n_channels = 0;
  size_t             m_zero_frames = 0;   // leading silence still to leave out
  size_t             m_frames = 0;
};
