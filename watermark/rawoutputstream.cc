#include "rawoutputstream.hh"

#include <cassert>
#include <cerrno>
#include <cstring>

static constexpr int max_channels = 1024;

RawOutputStream::~RawOutputStream()
{
  close();
  // a failed flush leaves the stream open; the file must still be released
  if (m_state == State::OPEN && m_close_file)
    fclose (m_file);
}

Error
RawOutputStream::open (const std::string& filename, const RawFormat& format)
{
  assert (m_state == State::NEW);

  if (format.n_channels() == 0)
    return Error ("RawOutputStream: output format: missing number of channels");
  if (format.bit_depth() == 0)
    return Error ("RawOutputStream: output format: missing bit depth");
  if (format.sample_rate() == 0)
    return Error ("RawOutputStream: output format: missing sample rate");
  if (format.n_channels() < 1 || format.n_channels() > max_channels)
    return Error (string_printf ("RawOutputStream: output format: unsupported number of channels %d", format.n_channels()));
  if (format.sample_rate() < 1)
    return Error (string_printf ("RawOutputStream: output format: unsupported sample rate %d", format.sample_rate()));

  Error error = Error::Code::NONE;
  m_converter = RawConverter::create (format, error);
  if (error)
    return error;

  if (filename == "-")
    {
      m_file = stdout;
      m_close_file = false;
    }
  else
    {
      m_file = fopen (filename.c_str(), "w");
      if (!m_file)
        return Error (strerror (errno));
      m_close_file = true;
    }
  m_format = format;
  m_state = State::OPEN;
  return Error::Code::NONE;
}

Error
RawOutputStream::write_frames (const std::vector<float>& samples)
{
  assert (m_state == State::OPEN);

  if (samples.empty())
    return Error::Code::NONE;

  std::vector<unsigned char> buffer (samples.size() * (m_format.bit_depth() / 8));
  m_converter->to_raw (samples.data(), buffer.data(), samples.size());
  fwrite (buffer.data(), 1, buffer.size(), m_file);
  if (ferror (m_file))
    return Error ("write sample data failed");

  return Error::Code::NONE;
}

Error
RawOutputStream::close()
{
  if (m_state != State::OPEN)
    return Error::Code::NONE;

  fflush (m_file);
  if (ferror (m_file))
    return Error ("error during flush");

  bool close_failed = false;
  if (m_close_file)
    close_failed = fclose (m_file) != 0;
  m_file = nullptr;
  m_state = State::CLOSED;

  if (close_failed)
    return Error ("error during close");
  return Error::Code::NONE;
}

int
RawOutputStream::bit_depth() const
{
  return m_format.bit_depth();
}

int
RawOutputStream::sample_rate() const
{
  return m_format.sample_rate();
}

int
RawOutputStream::n_channels() const
{
  return m_format.n_channels();
}
