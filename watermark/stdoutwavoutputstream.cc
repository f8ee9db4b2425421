/*
 * Writes a WAV stream front to back without seeking, so the sizes in the header are fixed before
 * the first sample is seen. open() checks the format, decides whether real sizes or markers go
 * into the header, and writes it. write_frames() converts float samples piece by piece and counts
 * the bytes that went out. close() uses that count to make up for missing data, then pads and
 * flushes. The state runs from NEW through OPEN to CLOSED, and samples are accepted only while it
 * is OPEN.
 */
#include "stdoutwavoutputstream.hh"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

static constexpr int      max_channels = 1024;
static constexpr size_t   frames_per_chunk = 8192;
static constexpr uint32_t size_marker = 0xffffffff;  // "size unknown" in both size fields

static void
header_append_str (std::vector<unsigned char>& header, const char *str)
{
  header.insert (header.end(), str, str + strlen (str));
}

// WAV fields are little endian whatever the host is, so the low byte goes first: 0x01020304
// becomes 04 03 02 01.
static void
header_append_u32 (std::vector<unsigned char>& header, uint32_t value)
{
  for (int shift = 0; shift < 32; shift += 8)
    header.push_back ((value >> shift) & 0xff);
}

static void
header_append_u16 (std::vector<unsigned char>& header, uint16_t value)
{
  header.push_back (value & 0xff);
  header.push_back (value >> 8);
}

StdoutWavOutputStream::StdoutWavOutputStream (int fd) :
  m_fd (fd)
{
}

StdoutWavOutputStream::~StdoutWavOutputStream()
{
  // The result is dropped here; a caller that needs to know about a failed flush has to call
  // close() itself.
  close();
}

Error
StdoutWavOutputStream::open (int n_channels, int sample_rate, int bit_depth, Encoding encoding, size_t n_frames,
                             bool wav_pipe)
{
  assert (m_state == State::NEW);

  if (encoding == Encoding::FLOAT)
    {
      if (bit_depth != 32 && bit_depth != 64)
        return Error (string_printf ("StdoutWavOutputStream::open: unsupported floating point bit depth %d", bit_depth));
    }
  else if (bit_depth != 16 && bit_depth != 24 && bit_depth != 32)
    {
      return Error (string_printf ("StdoutWavOutputStream::open: unsupported bit depth %d", bit_depth));
    }
  if (n_channels < 1 || n_channels > max_channels)
    return Error (string_printf ("StdoutWavOutputStream::open: unsupported number of channels %d", n_channels));
  if (sample_rate < 1)
    return Error (string_printf ("StdoutWavOutputStream::open: unsupported sample rate %d", sample_rate));

  const bool length_known = n_frames != size_t (-1);
  if (!length_known && !wav_pipe)
    return Error ("unable to write wav format to standard out without input length information");

  // WAV integer samples of 16 bits and more are signed, whatever the source was
  RawFormat format;
  format.set_bit_depth (bit_depth);
  format.set_endian (RawFormat::Endian::LITTLE);
  format.set_encoding (encoding == Encoding::FLOAT ? Encoding::FLOAT : Encoding::SIGNED);

  Error error = Error::Code::NONE;
  m_converter = RawConverter::create (format, error);
  if (error)
    return error;
  // Opened only after every format check, so a rejected format leaves the descriptor untouched.
  error = m_file.open_shared (m_fd, "w");
  if (error)
    return error;

  bool     use_markers = wav_pipe;
  uint64_t data_size = 0;
  if (length_known)
    {
      const uint64_t frame_bytes = uint64_t (n_channels) * ((bit_depth + 7) / 8);
      if (__builtin_mul_overflow (uint64_t (n_frames), frame_bytes, &data_size))
        {
          data_size = 0;
          use_markers = true;
        }
      else
        {
          // RIFF chunks are padded to an even length: three mono 24-bit frames are 9 bytes and
          // need one pad byte. It counts in the RIFF size (46) but not in the data size (9).
          m_close_padding = data_size & 1;
        }
      // the RIFF size (data + pad + 36) has to fit its 32-bit field
      if (!use_markers && data_size > size_marker - 36 - m_close_padding)
        use_markers = true;
      if (use_markers && !wav_pipe)
        warning ("quiltone: wav data for standard output exceeds 4 GiB, writing 0xFFFFFFFF as its size\n");
    }
  // Only a real size in the header is a promise that close() has to keep by filling up.
  m_declared_size = !use_markers;
  m_data_size = data_size;

  std::vector<unsigned char> header;
  header_append_str (header, "RIFF");
  header_append_u32 (header, use_markers ? size_marker : uint32_t (data_size + m_close_padding + 36));
  header_append_str (header, "WAVE");
  header_append_str (header, "fmt ");
  header_append_u32 (header, 16);
  header_append_u16 (header, encoding == Encoding::FLOAT ? 3 : 1);
  header_append_u16 (header, n_channels);
  header_append_u32 (header, sample_rate);
  // The product is formed in 64 bits: 192000 Hz with 1024 channels of 64 bits is 12582912000 bits
  // per second, which fits 32 bits only after the division by 8.
  header_append_u32 (header, uint64_t (sample_rate) * n_channels * bit_depth / 8);
  header_append_u16 (header, n_channels * bit_depth / 8);
  header_append_u16 (header, bit_depth);
  header_append_str (header, "data");
  header_append_u32 (header, use_markers ? size_marker : uint32_t (data_size));
  assert (header.size() == 44);

  fwrite (header.data(), 1, header.size(), m_file.get());
  if (ferror (m_file.get()))
    return Error ("write wav header failed");

  m_bit_depth = bit_depth;
  m_sample_rate = sample_rate;
  m_n_channels = n_channels;
  // Set last, so that after a failed open() the close() call does nothing and adds no padding.
  m_state = State::OPEN;
  return Error::Code::NONE;
}

Error
StdoutWavOutputStream::write_bytes (const unsigned char *bytes, size_t n_bytes)
{
  fwrite (bytes, 1, n_bytes, m_file.get());
  // The stream is buffered, so an error may belong to earlier data, or show up only at the flush
  // in close().
  if (ferror (m_file.get()))
    return Error (string_printf ("write sample data failed (%s)", strerror (errno)));

  m_data_written += n_bytes;
  return Error::Code::NONE;
}

Error
StdoutWavOutputStream::write_frames (const std::vector<float>& samples)
{
  assert (m_state == State::OPEN);

  if (samples.empty())
    return Error::Code::NONE;

  // Counted in values, not frames: 16384 for stereo, so 20000 values go out as 16384 and 3616.
  // Being a multiple of the channel count, it never splits a frame.
  const size_t chunk = m_n_channels * frames_per_chunk;
  const size_t sample_width = m_bit_depth / 8;
  m_buffer.resize (chunk * sample_width);

  for (size_t pos = 0; pos < samples.size(); pos += chunk)
    {
      const size_t n_values = std::min (chunk, samples.size() - pos);
      m_converter->to_raw (samples.data() + pos, m_buffer.data(), n_values);

      Error error = write_bytes (m_buffer.data(), n_values * sample_width);
      if (error)
        return error;
    }
  return Error::Code::NONE;
}

Error
StdoutWavOutputStream::close()
{
  if (m_state != State::OPEN)
    return Error::Code::NONE;

  // closed from here on, even on error: padding twice would corrupt the stream
  m_state = State::CLOSED;

  if (m_declared_size && m_data_written < m_data_size)
    {
      // fewer frames arrived than the header promised: fill with silence
      // (all-zero bytes in both signed PCM and float) so the file stays valid
      m_buffer.assign (m_n_channels * frames_per_chunk * (m_bit_depth / 8), 0);
      while (m_data_written < m_data_size)
        {
          // The last piece is cut to what is missing: with 4000 bytes declared and 3600 written,
          // 400 zeros follow.
          const size_t n_bytes = std::min<uint64_t> (m_buffer.size(), m_data_size - m_data_written);
          Error error = write_bytes (m_buffer.data(), n_bytes);
          if (error)
            return error;
        }
    }
  for (size_t i = 0; i < m_close_padding; i++)
    {
      if (fputc (0, m_file.get()) == EOF)
        return Error ("write wav padding failed");
    }
  // The explicit flush matters for standard output, whose stream m_file.close() leaves open and
  // reports as 0.
  if (fflush (m_file.get()) != 0 || ferror (m_file.get()))
    return Error ("error during flush");
  if (m_file.close() != 0)
    return Error ("error during close");

  return Error::Code::NONE;
}

int
StdoutWavOutputStream::bit_depth() const
{
  return m_bit_depth;
}

int
StdoutWavOutputStream::sample_rate() const
{
  return m_sample_rate;
}

int
StdoutWavOutputStream::n_channels() const
{
  return m_n_channels;
}
