#include "blockreader.hh"
#include "params.hh"

#include <cassert>

BlockReader::BlockReader (AudioInputStream *in, size_t zero_frames) :
  m_in (in),
  m_n_channels (in->n_channels()),
  m_skipped_frames (zero_frames / Params::frame_size * Params::frame_size),
  m_zero_frames (zero_frames - m_skipped_frames),
  m_frames (m_skipped_frames),
  // What has to flow through after the end of the input before the output
  // has caught up: the limiter's two blocks, the synthesis frame and the
  // resampler filters. Anything far beyond is a stalled pipeline.
  m_max_drain_frames (4 * size_t (in->sample_rate()) + 64 * Params::frame_size)
{
}

Error
BlockReader::read_block (std::vector<float>& samples)
{
  const size_t frame_size = Params::frame_size;

  // once ended, the input is not asked again (a terminal would wait for more)
  if (m_ended)
    {
      samples.clear();
    }
  else if (m_zero_frames > 0)
    {
      Error err = m_in->read_frames (samples, frame_size - m_zero_frames);
      if (err)
        return err;
      samples.insert (samples.begin(), m_zero_frames * m_n_channels, 0.0f);
      m_zero_frames = 0;
    }
  else if (Error err = m_in->read_frames (samples, frame_size))
    {
      return err;
    }

  const size_t frames_read = samples.size() / m_n_channels;
  m_frames += frames_read;
  if (frames_read < frame_size)
    {
      assert (m_drain_frames <= m_max_drain_frames);
      m_ended = true;
      m_drain_frames += frame_size - frames_read;
      samples.resize (frame_size * m_n_channels);
    }
  return Error (Error::Code::NONE);
}
