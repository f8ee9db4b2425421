/*
 * Parses a WAVE header in one forward pass and then delivers the sample data as floats. open()
 * walks the chunks up to "data", takes the format from the first usable "fmt " chunk on the way,
 * and leaves the file positioned at the first sample. From there read_frames() pulls whole frames
 * through m_buffer and m_converter until the input ends. m_state guards the order: open() once,
 * then reads, then close().
 */
#include "wavpipeinputstream.hh"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

static constexpr int    max_channels = 1024;
static constexpr size_t frames_per_block = 8192;
static constexpr size_t max_fmt_size = 65536;
static constexpr size_t skip_block_size = 1024;

// KSDATAFORMAT_SUBTYPE_PCM as stored in an extensible fmt chunk
static const unsigned char pcm_subformat_guid[16] = {
  0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71
};

static std::string
header_get_4cc (const unsigned char *bytes)
{
  return std::string (reinterpret_cast<const char *> (bytes), 4);
}

static uint32_t
header_get_u32 (const unsigned char *bytes)
{
  // The bytes are little-endian: 44 ac 00 00 gives 68 + 172 * 256 = 44100. The top byte is widened
  // to uint32_t first because, promoted to int, a value of 128 or more shifted by 24 would not
  // fit.
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (uint32_t (bytes[3]) << 24);
}

static uint16_t
header_get_u16 (const unsigned char *bytes)
{
  return bytes[0] | (bytes[1] << 8);
}

WavPipeInputStream::~WavPipeInputStream()
{
  close();
}

Error
WavPipeInputStream::read_error (const std::string& message)
{
  // A short fread() means either end of input or an I/O failure. Only ferror() tells them apart,
  // so message is used just for the first case.
  if (ferror (m_file.get()))
    return Error (string_printf ("wav input read error: %s", strerror (errno)));
  return Error (message);
}

Error
WavPipeInputStream::open (const std::string& filename)
{
  assert (m_state == State::NEW);

  if (Error err = m_file.open (filename, "r", stdin))
    return err;

  RawFormat format;

  unsigned char riff[12];
  if (fread (riff, 1, sizeof riff, m_file.get()) != sizeof riff)
    return read_error ("input file is not a valid wav file");
  const std::string riff_id = header_get_4cc (riff);
  if ((riff_id != "RIFF" && riff_id != "RF64") || header_get_4cc (riff + 8) != "WAVE")
    return Error ("input file is not a valid wav file");

  bool have_fmt = false;
  for (;;)
    {
      unsigned char chunk_header[8];
      if (fread (chunk_header, 1, sizeof chunk_header, m_file.get()) != sizeof chunk_header)
        return read_error ("wav input is incomplete (no data chunk found)");

      const std::string chunk_id = header_get_4cc (chunk_header);
      const uint32_t    chunk_size = header_get_u32 (chunk_header + 4);
      if (chunk_id == "data")
        break;  // its size is not trusted: the samples run to the end of the input

      // Counted in 64 bits because a size of 0xffffffff plus its pad byte would wrap to 0 in 32
      // bits. A chunk of 17 bytes skips 18.
      uint64_t   to_skip = uint64_t (chunk_size) + (chunk_size & 1);  // odd chunks carry a pad byte
      // A "fmt " chunk that is too short, too long or not the first accepted one is skipped like
      // an unknown chunk. The lower bound of 16 covers the fields read below, up to byte 15.
      const bool took_fmt = chunk_id == "fmt " && chunk_size >= 16 && chunk_size <= max_fmt_size && !have_fmt;
      if (took_fmt)
        {
          std::vector<unsigned char> fmt (chunk_size);
          if (fread (fmt.data(), 1, fmt.size(), m_file.get()) != fmt.size())
            return read_error ("wav input is incomplete (error reading fmt chunk)");
          // What remains is 0, or 1 for the pad byte of an odd chunk, which the skip loop below
          // consumes.
          to_skip -= chunk_size;

          const uint16_t format_tag = header_get_u16 (&fmt[0]);
          if (format_tag == 1)
            {
              format.set_encoding (Encoding::SIGNED);
            }
          else if (format_tag == 3)
            {
              format.set_encoding (Encoding::FLOAT);
            }
          else if (format_tag == 0xfffe && chunk_size >= 40)
            {
              // The subformat fills bytes 24 to 39 of the chunk, hence the minimum size of 40
              // tested above. Only PCM is accepted here, so float samples must come with format
              // tag 3.
              if (memcmp (&fmt[24], pcm_subformat_guid, sizeof pcm_subformat_guid) != 0)
                return Error ("wav input has unsupported extended format type, expected PCM");
              format.set_encoding (Encoding::SIGNED);
            }
          else
            {
              return Error (string_printf ("wav input has unsupported format type (%d), expected PCM", format_tag));
            }

          const int      n_channels = header_get_u16 (&fmt[2]);
          const uint32_t sample_rate = header_get_u32 (&fmt[4]);
          const int      bit_depth = header_get_u16 (&fmt[14]);

          // refused here rather than later: a frame of 0 channels never ends
          // a read, and huge counts or rates are no audio we can process
          if (n_channels < 1 || n_channels > max_channels)
            return Error (string_printf ("wav input has unsupported number of channels (%d)", n_channels));
          if (sample_rate < 1 || sample_rate > INT_MAX)
            return Error (string_printf ("wav input has unsupported sample rate (%u)", sample_rate));

          format.set_channels (n_channels);
          format.set_sample_rate (sample_rate);
          format.set_bit_depth (bit_depth);
          // 8-bit WAV samples are offset binary; 8-bit float does not exist
          // and is left for the converter to refuse
          if (bit_depth == 8 && format.encoding() != Encoding::FLOAT)
            format.set_encoding (Encoding::UNSIGNED);
          have_fmt = true;
        }

      unsigned char skip_buffer[skip_block_size];
      // Skipped bytes are read and thrown away rather than seeked over, since a pipe cannot seek.
      while (to_skip > 0)
        {
          const size_t n = std::min<uint64_t> (to_skip, sizeof skip_buffer);
          if (fread (skip_buffer, 1, n, m_file.get()) != n)
            {
              if (took_fmt)  // only its pad byte is left to skip
                return read_error ("wav input is incomplete (error reading fmt chunk)");
              return read_error ("wav input is incomplete (error skipping unknown chunk)");
            }
          to_skip -= n;
        }
    }
  // A data chunk that comes before any usable fmt chunk ends the loop too, and its samples could
  // not be interpreted.
  if (!have_fmt)
    return Error ("wav input is incomplete (missing fmt chunk)");

  Error error = Error::Code::NONE;
  m_converter = RawConverter::create (format, error);
  if (error)
    return error;

  // Set last, so that the OPEN state which read_frames() asserts implies a complete format and an
  // existing converter.
  m_format = format;
  m_state = State::OPEN;
  return Error::Code::NONE;
}

Error
WavPipeInputStream::read_frames (std::vector<float>& samples, size_t count)
{
  assert (m_state == State::OPEN);

  const size_t n_channels = m_format.n_channels();
  const size_t frame_size = n_channels * (m_format.bit_depth() / 8);
  // Sized for a full block whatever count is, for example 32768 bytes for 16-bit stereo, so that
  // one fread() below always fits.
  m_buffer.resize (frame_size * frames_per_block);

  samples.clear();
  while (count > 0)
    {
      // Large requests are split: a count of 20000 frames is read as 8192, 8192 and 3616.
      const size_t want = std::min (count, frames_per_block);
      const size_t got = fread (m_buffer.data(), frame_size, want, m_file.get());
      if (ferror (m_file.get()))
        return Error (string_printf ("error reading wav input sample data: %s", strerror (errno)));
      // End of input, as errors were ruled out just above. fread() counts whole frames, so an
      // incomplete frame at the end is dropped. A call that finds nothing more returns success
      // with samples empty, which is how callers recognize the end.
      if (got == 0)
        break;

      const size_t old_size = samples.size();
      samples.resize (old_size + got * n_channels);
      m_converter->from_raw (m_buffer.data(), samples.data() + old_size, got * n_channels);
      count -= got;
    }
  return Error::Code::NONE;
}

void
WavPipeInputStream::close()
{
  // Makes repeated calls harmless, such as an explicit close() followed by the one in the
  // destructor.
  if (m_state != State::OPEN)
    return;

  m_file.close();
  m_state = State::CLOSED;
}

int
WavPipeInputStream::bit_depth() const
{
  return m_format.bit_depth();
}

int
WavPipeInputStream::sample_rate() const
{
  return m_format.sample_rate();
}

int
WavPipeInputStream::n_channels() const
{
  return m_format.n_channels();
}

size_t
WavPipeInputStream::n_frames() const
{
  return size_t (-1);  // the header's sizes are not trusted
}

Encoding
WavPipeInputStream::encoding() const
{
  return m_format.encoding();
}
