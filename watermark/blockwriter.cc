/*
 * Cuts each block at both ends before writing it: the tail down to the input's length, then the
 * head by the leading silence still left.
 */
#include "blockwriter.hh"

#include <algorithm>
#include <cassert>

BlockWriter::BlockWriter (AudioOutputStream *out, size_t zero_frames) :
  m_out (out),
  m_n_channels (out->n_channels()),
  m_zero_frames (zero_frames)
{
}

void
BlockWriter::skip (size_t frames)
{
  assert (frames < m_zero_frames);
  m_zero_frames -= frames;
  m_frames += frames;
}

// input_frames must not be less than m_frames, as the subtraction is unsigned.
Error
BlockWriter::write_block (std::vector<float>& samples, size_t input_frames)
{
  // the draining silence must not make the output longer than the input
  const size_t max_frames = input_frames - m_frames;
  if (samples.size() > max_frames * m_n_channels)
    samples.resize (max_frames * m_n_channels);

  const size_t drop_frames = std::min (samples.size() / m_n_channels, m_zero_frames);
  if (drop_frames > 0)
    {
      samples.erase (samples.begin(), samples.begin() + drop_frames * m_n_channels);
      // Dropped frames count as output: with 100 silent frames, a block of 1024 writes 924 but
      // advances m_frames by 1024.
      m_frames += drop_frames;
      m_zero_frames -= drop_frames;
    }

  Error err = m_out->write_frames (samples);
  if (err)
    return err;
  m_frames += samples.size() / m_n_channels;
  return Error (Error::Code::NONE);
}
