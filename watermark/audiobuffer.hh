// FIFO of interleaved audio: holds the input back while its watermark
// signal is still being made, so the two can be added frame for frame.
#pragma once

#include <cassert>
#include <cstddef>
#include <vector>

class AudioBuffer
{
  int                m_n_channels = 0;
  std::vector<float> m_buffer;
  size_t             m_read_pos = 0;   // values before it were read already
public:
  explicit
  AudioBuffer (int n_channels) :
    m_n_channels (n_channels)
  {
  }
  void
  write_frames (const std::vector<float>& samples)
  {
    // drop what was read before growing, so the buffer holds only the delay
    if (m_read_pos > 0)
      {
        m_buffer.erase (m_buffer.begin(), m_buffer.begin() + m_read_pos);
        m_read_pos = 0;
      }
    m_buffer.insert (m_buffer.end(), samples.begin(), samples.end());
  }
  // removes and returns the oldest frames
  std::vector<float>
  read_frames (size_t frames)
  {
    const size_t n_values = frames * m_n_channels;
    assert (n_values <= m_buffer.size() - m_read_pos);

    const auto begin = m_buffer.begin() + m_read_pos;
    std::vector<float> result (begin, begin + n_values);
    m_read_pos += n_values;
    return result;
  }
  size_t
  can_read_frames() const
  {
    return (m_buffer.size() - m_read_pos) / m_n_channels;
  }
};
