/*
 * Decodes audio through libsndfile into interleaved floats, or into plain 16-bit values for 16-bit
 * PCM, from a named file, standard input or a byte vector in memory. SFHandle owns the SNDFILE,
 * and SFVirtualData answers libsndfile's callbacks from a vector. Opening by name or by vector
 * builds an opener for one shared open, which records format, encoding and bit depth; these later
 * choose the branch that read_frames takes. A stream moves from NEW to OPEN to CLOSED, and reads
 * and seeks need it OPEN. open_at makes a second reader of the same file with its own position.
 */
#include "sfinputstream.hh"
#include "seekableinput.hh"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

SFHandle::~SFHandle()
{
  close();
}

void
SFHandle::reset (SNDFILE *sndfile)
{
  close();
  m_sndfile = sndfile;
}

// Takes ownership of sndfile in either case: on an error it is closed here, and the handle held
// before stays in place. A null sndfile from a failed open is covered too, because sf_error on
// null reports the error of that open.
Error
SFHandle::take (SNDFILE *sndfile)
{
  if (sf_error (sndfile))
    {
      Error err (sf_strerror (sndfile));  // taken before the handle goes away
      if (sndfile)
        sf_close (sndfile);
      return err;
    }
  reset (sndfile);
  return Error (Error::Code::NONE);
}

// Clearing the pointer lets the destructor, reset and explicit calls follow each other without a
// double sf_close; with nothing held the result is 0.
int
SFHandle::close()
{
  int result = 0;
  if (m_sndfile)
    result = sf_close (m_sndfile);
  m_sndfile = nullptr;
  return result;
}

// The callbacks are static, so libsndfile has to be given this object as user_data along with
// io().
SFVirtualData::SFVirtualData()
{
  m_io.get_filelen = virtual_get_len;
  m_io.seek = virtual_seek;
  m_io.read = virtual_read;
  m_io.write = virtual_write;
  m_io.tell = virtual_tell;
}

// Keeps a pointer and no copy, so the vector must outlive the reading. The null m_mutable_data
// makes virtual_write refuse with 0.
void
SFVirtualData::set_input (const std::vector<unsigned char> *data)
{
  m_data = data;
  m_mutable_data = nullptr;
  m_position = 0;
}

void
SFVirtualData::set_output (std::vector<unsigned char> *data)
{
  // Both pointers name the same vector, so length, seek and read see what was written. Bytes
  // already in it are not cleared, just overwritten from position 0.
  m_data = data;
  m_mutable_data = data;
  m_position = 0;
}

sf_count_t
SFVirtualData::virtual_get_len (void *user_data)
{
  auto vdata = static_cast<SFVirtualData *> (user_data);
  return vdata->m_data->size();
}

sf_count_t
SFVirtualData::virtual_seek (sf_count_t offset, int whence, void *user_data)
{
  auto vdata = static_cast<SFVirtualData *> (user_data);
  const int64_t size = vdata->m_data->size();
  if (whence == SEEK_SET)
    vdata->m_position = offset;
  else if (whence == SEEK_CUR)
    vdata->m_position += offset;
  else if (whence == SEEK_END)
    vdata->m_position = size + offset;

  // Keeps the position within [0, size], which the pointer arithmetic in read and write relies on.
  // With 100 bytes, SEEK_END and offset 10 gives 100, and SEEK_CUR with -5 from position 3 gives
  // 0.
  vdata->m_position = std::clamp<int64_t> (vdata->m_position, 0, size);
  return vdata->m_position;
}

sf_count_t
SFVirtualData::virtual_read (void *ptr, sf_count_t count, void *user_data)
{
  auto vdata = static_cast<SFVirtualData *> (user_data);
  const int64_t size = vdata->m_data->size();
  // Cut to what is left: of 100 bytes, a read of 20 at position 90 gets 10, and one at the end
  // gets 0. A negative count also becomes 0.
  const int64_t n = std::clamp<int64_t> (std::min<int64_t> (count, size - vdata->m_position), 0, size);
  std::copy_n (vdata->m_data->data() + vdata->m_position, n, static_cast<unsigned char *> (ptr));
  vdata->m_position += n;
  return n;
}

sf_count_t
SFVirtualData::virtual_write (const void *ptr, sf_count_t count, void *user_data)
{
  auto vdata = static_cast<SFVirtualData *> (user_data);
  if (!vdata->m_mutable_data || count < 0)
    return 0;

  auto& data = *vdata->m_mutable_data;
  // The vector grows just when the write passes its end: 8 bytes at position 4 of a 10-byte vector
  // make it 12 long, replacing 6 bytes and adding 2. The resize comes before data() is taken, as
  // it may move the storage.
  const size_t end = vdata->m_position + count;
  if (end > data.size())
    data.resize (end);
  std::copy_n (static_cast<const unsigned char *> (ptr), count, data.data() + vdata->m_position);
  vdata->m_position = end;
  return count;
}

sf_count_t
SFVirtualData::virtual_tell (void *user_data)
{
  auto vdata = static_cast<SFVirtualData *> (user_data);
  return vdata->m_position;
}

/* in[i] / 2^31 as float, four values at a time: each conversion rounds the
 * same way as the scalar one, and the scaling is exact. */
static void
int32_to_float (const int *in, float *out, size_t n)
{
  typedef float Float4 __attribute__ ((vector_size (16)));
  typedef int   Int4 __attribute__ ((vector_size (16)));

  const float scale = 1.0f / 2147483648.0f;
  size_t      i = 0;
  for (; i + 4 <= n; i += 4)
    {
      Int4 v;
      // memcpy because neither array has to be aligned to the 16 bytes of the vector types.
      memcpy (&v, in + i, sizeof v);
      const Float4 f = __builtin_convertvector (v, Float4) * scale;
      memcpy (out + i, &f, sizeof f);
    }
  // The last zero to three values: for n = 10 the vector loop converts 8 and this one 2.
  for (; i < n; i++)
    out[i] = in[i] * scale;
}

SFInputStream::~SFInputStream()
{
  close();
}

Error
SFInputStream::open (const std::string& filename)
{
  m_read_stdin = filename == "-";

  // pipes are read through a copy: some of libsndfile's readers fail on them
  Error     err = Error::Code::NONE;
  // Three outcomes: an error, a descriptor to read from, or -1 without an error, which means
  // opening the input directly below.
  const int fd = open_seekable_input (filename, err);
  if (err)
    return err;
  // The true hands the descriptor to libsndfile, which closes it with the handle. m_filename stays
  // empty on this path, so can_open_at refuses such streams.
  if (fd >= 0)
    return open ([fd] (SF_INFO *info) { return sf_open_fd (fd, SFM_READ, info, true); });
  // Here false keeps descriptor 0 open after sf_close, since close() still reads from it.
  if (m_read_stdin)
    return open ([] (SF_INFO *info) { return sf_open_fd (0, SFM_READ, info, false); });

  err = open ([&] (SF_INFO *info) { return sf_open (filename.c_str(), SFM_READ, info); });
  if (!err)
    m_filename = filename;
  return err;
}

// libsndfile keeps the address of m_virtual_data, so this object must stay where it is, and data
// must stay alive, while the stream is open.
Error
SFInputStream::open (const std::vector<unsigned char> *data)
{
  m_virtual_data.set_input (data);
  return open ([this] (SF_INFO *info) { return sf_open_virtual (m_virtual_data.io(), SFM_READ, info, &m_virtual_data); });
}

Error
SFInputStream::open (std::function<SNDFILE* (SF_INFO *)> opener)
{
  assert (m_state == State::NEW);

  SF_INFO sfinfo = {};
  if (Error err = m_sndfile.take (opener (&sfinfo)))
    return err;
  if (Error err = check_input_layout (sfinfo.channels, sfinfo.samplerate))
    {
      // The state is still NEW, so the stream's own close() would return without doing anything;
      // the handle is released directly.
      m_sndfile.close();
      return err;
    }

  m_format = sfinfo.format;
  m_seekable = sfinfo.seekable;
  m_n_channels = sfinfo.channels;
  // size_t (-1) stands for an unknown length, which can_open_at checks for.
  m_n_frames = (sfinfo.frames == SF_COUNT_MAX || sfinfo.frames < 0) ? size_t (-1) : size_t (sfinfo.frames);
  m_sample_rate = sfinfo.samplerate;

  const int subformat = sfinfo.format & SF_FORMAT_SUBMASK;
  switch (subformat)
    {
      case SF_FORMAT_PCM_S8:          m_bit_depth = 8;  m_encoding = Encoding::SIGNED;   break;
      case SF_FORMAT_PCM_16:          m_bit_depth = 16; m_encoding = Encoding::SIGNED;   break;
      case SF_FORMAT_PCM_24:          m_bit_depth = 24; m_encoding = Encoding::SIGNED;   break;
      case SF_FORMAT_PCM_32:          m_bit_depth = 32; m_encoding = Encoding::SIGNED;   break;
      case SF_FORMAT_PCM_U8:          m_bit_depth = 8;  m_encoding = Encoding::UNSIGNED; break;
      case SF_FORMAT_FLOAT:           m_bit_depth = 32; m_encoding = Encoding::FLOAT;    break;
      case SF_FORMAT_DOUBLE:          m_bit_depth = 64; m_encoding = Encoding::FLOAT;    break;
      // lossy codecs: watermarked output of them is written at 24 bits
      case SF_FORMAT_VORBIS:
      case SF_FORMAT_OPUS:            m_bit_depth = 24; m_encoding = Encoding::SIGNED; m_lossy = true; break;
      case SF_FORMAT_ALAC_16:         m_bit_depth = 16; m_encoding = Encoding::SIGNED;   break;
      case SF_FORMAT_ALAC_20:         m_bit_depth = 20; m_encoding = Encoding::SIGNED;   break;
      case SF_FORMAT_ALAC_24:         m_bit_depth = 24; m_encoding = Encoding::SIGNED;   break;
      case SF_FORMAT_ALAC_32:         m_bit_depth = 32; m_encoding = Encoding::SIGNED;   break;
      case SF_FORMAT_MPEG_LAYER_I:
      case SF_FORMAT_MPEG_LAYER_II:
      case SF_FORMAT_MPEG_LAYER_III:  m_bit_depth = 24; m_encoding = Encoding::SIGNED; m_lossy = true; break;
      default:
        warning ("quiltone: unknown input stream subformat %x, estimated bit_depth is 32\n", subformat);
        m_bit_depth = 32;
    }

  m_state = State::OPEN;
  return Error (Error::Code::NONE);
}

bool
SFInputStream::reads_int16() const
{
  return m_state == State::OPEN && m_encoding != Encoding::FLOAT && !m_lossy &&
         (m_format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
}

// out needs room for count frames of all channels. n_read is set on success alone, and 0 means the
// end of the data.
Error
SFInputStream::read_int16_frames (int16_t *out, size_t count, size_t *n_read)
{
  assert (reads_int16());

  SNDFILE         *sndfile = m_sndfile.get();
  const sf_count_t frames_read = sf_readf_short (sndfile, out, count);
  if (sf_error (sndfile))
    return Error (sf_strerror (sndfile));
  *n_read = std::max<sf_count_t> (frames_read, 0);
  return Error (Error::Code::NONE);
}

// On success samples holds exactly the frames read, so it is empty at the end of the input. After
// an error its size says nothing about what was read.
Error
SFInputStream::read_frames (std::vector<float>& samples, size_t count)
{
  assert (m_state == State::OPEN);

  SNDFILE *sndfile = m_sndfile.get();
  if (m_encoding == Encoding::FLOAT)
    {
      samples.resize (count * m_n_channels);
      const sf_count_t frames_read = sf_readf_float (sndfile, samples.data(), count);
      if (sf_error (sndfile))
        return Error (sf_strerror (sndfile));

      // Trims to what arrived: 100 stereo frames read for a count of 1024 leave 200 values. Float
      // sources are not clamped, so values beyond full scale pass through.
      samples.resize (std::max<sf_count_t> (frames_read, 0) * m_n_channels);
    }
  else if (m_lossy)
    {
      // libsndfile's integer read of these decoders wraps values beyond full
      // scale around to the opposite sign; read floats and saturate instead,
      // as an integer source would
      samples.resize (count * m_n_channels);
      const sf_count_t frames_read = sf_readf_float (sndfile, samples.data(), count);
      if (sf_error (sndfile))
        return Error (sf_strerror (sndfile));

      samples.resize (std::max<sf_count_t> (frames_read, 0) * m_n_channels);
      for (float& value : samples)
        value = std::clamp (value, -1.0f, 1.0f);
    }
  else if (reads_int16())
    {
      // libsndfile reads 16-bit data straight into a short buffer: far fewer
      // system calls than its int conversion, and the same values
      if (m_ssamples.size() < count * m_n_channels)
        m_ssamples.resize (count * m_n_channels);
      size_t frames_read = 0;
      if (Error err = read_int16_frames (m_ssamples.data(), count, &frames_read))
        return err;

      samples.resize (frames_read * m_n_channels);
      // The same scaling as in SampleView: -32768 becomes -1.0 and 16384 becomes 0.5.
      const float scale = 1.0f / 32768.0f;
      for (size_t i = 0; i < samples.size(); i++)
        samples[i] = m_ssamples[i] * scale;
    }
  else
    {
      if (m_isamples.size() < count * m_n_channels)
        m_isamples.resize (count * m_n_channels);   // only grows: reads never clear it again
      const sf_count_t frames_read = sf_readf_int (sndfile, m_isamples.data(), count);
      if (sf_error (sndfile))
        return Error (sf_strerror (sndfile));

      // values arrive scaled to the full 32-bit range
      samples.resize (std::max<sf_count_t> (frames_read, 0) * m_n_channels);
      // A 24-bit sample 0x400000 arrives as 0x40000000 and becomes 0.5, so one scale serves all
      // integer widths.
      int32_to_float (m_isamples.data(), samples.data(), samples.size());
    }
  return Error (Error::Code::NONE);
}

bool
SFInputStream::can_open_at() const
{
  if (m_state != State::OPEN || m_filename.empty() || !m_seekable || m_n_frames == size_t (-1))
    return false;

  // uncompressed data in containers that libsndfile seeks in frame by frame
  switch (m_format & SF_FORMAT_TYPEMASK)
    {
      case SF_FORMAT_WAV: case SF_FORMAT_WAVEX: case SF_FORMAT_RF64: case SF_FORMAT_W64:
      case SF_FORMAT_AIFF: case SF_FORMAT_CAF: case SF_FORMAT_AU:
        break;
      default:
        return false;
    }
  switch (m_format & SF_FORMAT_SUBMASK)
    {
      case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_PCM_16: case SF_FORMAT_PCM_24:
      case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: case SF_FORMAT_DOUBLE:
        return true;
      default:
        return false;
    }
}

std::unique_ptr<SFInputStream>
SFInputStream::open_at (size_t frame) const
{
  // frame may equal m_n_frames, which gives a reader already at the end.
  if (!can_open_at() || frame > m_n_frames)
    return nullptr;

  auto in = std::make_unique<SFInputStream>();
  if (in->open (m_filename))
    return nullptr;
  // the file must still be the one this stream reads
  if (in->m_format != m_format || in->m_n_channels != m_n_channels || in->m_sample_rate != m_sample_rate ||
      in->m_n_frames != m_n_frames || in->seek (frame))
    return nullptr;
  return in;
}

Error
SFInputStream::seek (size_t frame)
{
  assert (m_state == State::OPEN);

  // With an unknown length the bound lets any frame through, and the comparison with sf_seek's
  // result, -1 on failure, decides.
  if (!m_seekable || frame > m_n_frames || sf_seek (m_sndfile.get(), frame, SEEK_SET) != sf_count_t (frame))
    return Error ("cannot seek in input file");
  return Error::Code::NONE;
}

void
SFInputStream::close()
{
  if (m_state != State::OPEN)
    return;

  assert (m_sndfile);
  m_sndfile.close();
  m_state = State::CLOSED;

  // Descriptor 0 is still open here, as libsndfile closed at most a duplicate of it. For a regular
  // file this leaves the shared offset at the end; a later open_seekable_input sets it back to the
  // recorded start.
  if (m_read_stdin)
    {
      // consume the rest, so a writer feeding us through a pipe never sees a broken pipe
      char buffer[16384];
      for (;;)
        {
          ssize_t len = read (0, buffer, sizeof buffer);
          if (len == 0 || (len < 0 && errno != EINTR))
            break;
        }
    }
}
