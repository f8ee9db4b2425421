/*
 * Reads headerless PCM as float samples. open() checks the layout, gets a converter and only then
 * opens the file; read_frames() fills a byte buffer and has the converter turn it into floats. The
 * state moves from NEW to OPEN to CLOSED and never back, so an object reads at most one stream.
 */
#include "rawinputstream.hh"

#include <cassert>

RawInputStream::~RawInputStream()
{
  close();
}

Error
RawInputStream::open (const std::string& filename, const RawFormat& format)
{
  assert (m_state == State::NEW);

  if (Error err = check_raw_format (format, "RawInputStream: input format"))
    return err;

  Error error = Error::Code::NONE;
  m_converter = RawConverter::create (format, error);
  if (error)
    return error;

  if (Error err = m_file.open (filename, "r", stdin))
    return err;
  // Reached only on success: a failed open() leaves the state NEW.
  m_format = format;
  m_state = State::OPEN;
  return Error::Code::NONE;
}

Error
RawInputStream::read_frames (std::vector<float>& samples, size_t count)
{
  assert (m_state == State::OPEN);

  const size_t n_channels = m_format.n_channels();
  const size_t frame_size = n_channels * (m_format.bit_depth() / 8);

  // fread counts whole frames only: an incomplete last frame is dropped
  m_buffer.resize (count * frame_size);
  const size_t frames_read = fread (m_buffer.data(), frame_size, count, m_file.get());
  if (ferror (m_file.get()))
    return Error ("error reading sample data");

  // Replaces the caller's samples; at the end of the data they come back empty without an error.
  // For 16-bit stereo, 10 remaining bytes give 2 frames, or 4 values.
  samples.resize (frames_read * n_channels);
  m_converter->from_raw (m_buffer.data(), samples.data(), frames_read * n_channels);
  return Error::Code::NONE;
}

void
RawInputStream::close()
{
  if (m_state != State::OPEN)
    return;

  m_file.close();
  m_state = State::CLOSED;
}

int
RawInputStream::bit_depth() const
{
  return m_format.bit_depth();
}

int
RawInputStream::sample_rate() const
{
  return m_format.sample_rate();
}

int
RawInputStream::n_channels() const
{
  return m_format.n_channels();
}

size_t
RawInputStream::n_frames() const
{
  return size_t (-1);  // a raw stream has no length information
}

Encoding
RawInputStream::encoding() const
{
  return m_format.encoding();
}
