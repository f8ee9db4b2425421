/*
 * Writes float samples as headerless PCM to standard output or a named file. open() prepares the
 * converter and the target, write_frames() converts and writes through stdio, and close() flushes,
 * closes and finally commits. An output whose close() did not get that far is discarded.
 */
#include "rawoutputstream.hh"

#include <cassert>
#include <cstring>
#include <unistd.h>

RawOutputStream::~RawOutputStream()
{
  // never closed: a failure or refusal, so a new file must not replace the old one
  m_file.close();
  m_output_file.discard();
}

Error
RawOutputStream::open (const std::string& filename, const RawFormat& format)
{
  assert (m_state == State::NEW);

  if (Error err = check_raw_format (format, "RawOutputStream: output format"))
    return err;

  Error error = Error::Code::NONE;
  m_converter = RawConverter::create (format, error);
  if (error)
    return error;

  if (filename != "-")
    if (int err = m_output_file.open (filename, 0666))
      return Error (m_output_file.error_text (err));
  // standard output, or another descriptor of ours by its name, is written as a stream on it
  const int stream_fd = filename == "-" ? STDOUT_FILENO : m_output_file.stream_descriptor();
  // The dup() gives m_file a descriptor of its own, so closing m_file leaves the one held by
  // m_output_file open.
  Error     err = stream_fd >= 0 ? m_file.open_shared (stream_fd, "w") : m_file.open (dup (m_output_file.fd()), "w");
  if (err)
    {
      m_output_file.discard();
      return err;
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

  m_buffer.resize (samples.size() * (m_format.bit_depth() / 8));
  m_converter->to_raw (samples.data(), m_buffer.data(), samples.size());
  fwrite (m_buffer.data(), 1, m_buffer.size(), m_file.get());
  // The error flag stands in for the fwrite() count. It stays set, so later non-empty writes and
  // close() report failure too; buffered data may fail only at such a later call.
  if (ferror (m_file.get()))
    return Error (string_printf ("write sample data failed (%s)", strerror (errno)));

  return Error::Code::NONE;
}

Error
RawOutputStream::close()
{
  if (m_state != State::OPEN)
    return Error::Code::NONE;

  // On failure the state stays OPEN and nothing is committed, which leaves the cleanup to the
  // destructor.
  if (fflush (m_file.get()) != 0 || ferror (m_file.get()))
    return Error (string_printf ("error during flush (%s)", strerror (errno)));

  const bool close_failed = m_file.close() != 0;
  // Set before the result is examined, because the FILE is gone even when closing it failed.
  m_state = State::CLOSED;

  if (close_failed)
    {
      m_output_file.discard();
      return Error ("error during close");
    }
  if (m_output_file.commit() != 0)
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
