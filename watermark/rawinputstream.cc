#include "rawinputstream.hh"

#include <cassert>
#include <cerrno>
#include <cstring>

// Bounds on a layout, so that a frame size can never overflow or be zero.
static constexpr int max_channels = 1024;

RawInputStream::~RawInputStream()
{
  close();
}

Error
RawInputStream::open (const std::string& filename, const RawFormat& format)
{
  assert (m_state == State::NEW);

  if (format.n_channels() == 0)
    return Error ("RawInputStream: input format: missing number of channels");
  if (format.bit_depth() == 0)
    return Error ("RawInputStream: input format: missing bit depth");
  if (format.sample_rate() == 0)
    return Error ("RawInputStream: input format: missing sample rate");
  if (format.n_channels() < 1 || format.n_channels() > max_channels)
    return Error (string_printf ("RawInputStream: input format: unsupported number of channels %d", format.n_channels()));
  if (format.sample_rate() < 1)
    return Error (string_printf ("RawInputStream: input format: unsupported sample rate %d", format.sample_rate()));

  Error error = Error::Code::NONE;
  m_converter = RawConverter::create (format, error);
  if (error)
    return error;

  if (filename == "-")
    {
      m_file = stdin;
      m_close_file = false;
    }
  else
    {
      m_file = fopen (filename.c_str(), "r");
      if (!m_file)
        return Error (strerror (errno));
      m_close_file = true;
    }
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
  std::vector<unsigned char> buffer (count * frame_size);
  const size_t frames_read = fread (buffer.data(), frame_size, count, m_file);
  if (ferror (m_file))
    return Error ("error reading sample data");

  samples.resize (frames_read * n_channels);
  m_converter->from_raw (buffer.data(), samples.data(), frames_read * n_channels);
  return Error::Code::NONE;
}

void
RawInputStream::close()
{
  if (m_state != State::OPEN)
    return;

  if (m_close_file)
    fclose (m_file);
  m_file = nullptr;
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
