/*
 * Decodes MP3 through mpg123 into interleaved float samples, and probes whether a file decodes as
 * MP3. Opening sets the decoder to float output, scans for the length and then pins rate and
 * channels. Reads pass through m_buffer, because the decoder delivers blocks of its own size, and
 * what a call does not hand out waits there for the next one. The handle wrapper owns both the
 * decoder and the descriptor.
 */
#include "mp3inputstream.hh"
#include "seekableinput.hh"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <unistd.h>

static bool mpg123_init_ok = false;

static void
mp3_init()
{
  if (mpg123_init_ok)
    return;

  if (mpg123_init() != MPG123_OK)
    {
      error ("quiltone: init mpg123 lib failed\n");
      exit (1);
    }
  mpg123_init_ok = true;
}

ScopedMHandle::~ScopedMHandle()
{
  release();
}

void
ScopedMHandle::reset (mpg123_handle *handle)
{
  release();
  m_handle = handle;
}

// The decoder is closed before it is deleted, and the descriptor is closed here because mpg123
// leaves one passed to mpg123_open_fd to its caller. Resetting the fields makes a second call do
// nothing, as when the destructor follows close().
void
ScopedMHandle::release()
{
  if (m_handle)
    {
      if (m_opened)
        mpg123_close (m_handle);
      mpg123_delete (m_handle);
    }
  if (m_fd >= 0)
    close (m_fd);
  m_handle = nullptr;
  m_opened = false;
  m_fd = -1;
}

// Needs a handle from reset() first. If opening fails, m_opened stays false, so release() skips
// mpg123_close but still closes a descriptor obtained here.
bool
ScopedMHandle::open (const std::string& filename, Error& error)
{
  m_fd = open_seekable_input (filename, error);
  if (error)
    return false;

  int result;
  if (m_fd >= 0)
    {
      result = mpg123_open_fd (m_handle, m_fd);
    }
  else if (filename == "-")
    {
      // neither pipe nor file (a terminal, say): libsndfile has read from it
      // already, and mpg123 would open a file named "-" instead
      error = Error ("standard input cannot be read again");
      return false;
    }
  else
    {
      result = mpg123_open (m_handle, filename.c_str());
    }
  if (result != MPG123_OK)
    {
      error = Error (mpg123_strerror (m_handle));
      return false;
    }
  m_opened = true;
  return true;
}

MP3InputStream::~MP3InputStream()
{
  close();
}

// The steps depend on their order: flags and formats are set before the file is opened, and the
// format is read before it is pinned. m_state becomes OPEN only at the very end, so a failed open
// leaves it at NEW.
Error
MP3InputStream::open (const std::string& filename)
{
  assert (m_state == State::NEW);

  mp3_init();

  int err = 0;
  m_handle.reset (mpg123_new (nullptr, &err));
  if (!m_handle)
    return Error ("mpg123_new failed");

  mpg123_handle *mh = m_handle.get();
  if (mpg123_param2 (mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0) != MPG123_OK)
    return Error ("setting quiet mode failed");

  // no limit: damaged files resynchronise instead of ending early
  if (mpg123_param2 (mh, MPG123_RESYNC_LIMIT, -1, 0) != MPG123_OK)
    return Error ("setting resync limit parameter failed");

  // accept every standard rate, mono or stereo, always decoded to float
  mpg123_format_none (mh);

  const long *rates = nullptr;
  size_t      n_rates = 0;
  mpg123_rates (&rates, &n_rates);
  for (size_t i = 0; i < n_rates; i++)
    {
      if (mpg123_format (mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) != MPG123_OK)
        return Error (mpg123_strerror (mh));
    }

  Error open_error = Error::Code::NONE;
  if (!m_handle.open (filename, open_error))
    return open_error;

  // reads the whole file, so that the length is exact
  if (mpg123_scan (mh) != MPG123_OK)
    return Error (mpg123_strerror (mh));

  long rate = 0;
  int  channels = 0, encoding = 0;
  if (mpg123_getformat (mh, &rate, &channels, &encoding) != MPG123_OK)
    return Error (mpg123_strerror (mh));
  if (Error layout_error = check_input_layout (channels, rate))
    return layout_error;

  // later frames are decoded in the format of the first
  mpg123_format_none (mh);
  if (mpg123_format (mh, rate, channels, encoding) != MPG123_OK)
    return Error (mpg123_strerror (mh));

  const int64_t length = mpg123_length (mh);

  m_n_channels = channels;
  m_sample_rate = rate;
  // A negative length means unknown: -1 in m_total_values tells the other methods so, and the
  // largest size_t in m_frames_left keeps read_frames from shortening a request.
  if (length >= 0)
    {
      m_total_values = length * channels;
      m_frames_left = length;
    }
  else
    {
      m_total_values = -1;
      m_frames_left = size_t (-1);
    }
  m_state = State::OPEN;
  return Error (Error::Code::NONE);
}

size_t
MP3InputStream::n_frames() const
{
  if (m_total_values < 0)
    return size_t (-1);
  if (m_n_channels < 1)
    return 0;
  return m_total_values / m_n_channels;
}

// With a known length, a request is first cut to the frames left: asking for 1024 stereo frames
// with 300 left decodes until 600 values are buffered. Once none are left, samples comes back
// empty without an error.
Error
MP3InputStream::read_frames (std::vector<float>& samples, size_t count)
{
  const bool   length_known = m_total_values >= 0;
  const size_t n_channels = m_n_channels;

  count = std::min (count, m_frames_left);

  std::vector<float> block;
  while (!m_eof && m_buffer.size() < count * n_channels)
    {
      const size_t buffer_bytes = mpg123_outblock (m_handle.get());
      assert (buffer_bytes % sizeof (float) == 0);

      block.resize (buffer_bytes / sizeof (float));
      size_t done = 0;
      int    err = mpg123_read (m_handle.get(), reinterpret_cast<unsigned char *> (block.data()), buffer_bytes, &done);
      // The final statuses can come with samples too, so these are stored before m_eof is set.
      if (err == MPG123_OK || err == MPG123_DONE || err == MPG123_NEED_MORE)
        m_buffer.insert (m_buffer.end(), block.begin(), block.begin() + done / sizeof (float));
      else
        return Error (mpg123_strerror (m_handle.get()));

      if (err != MPG123_OK)
        m_eof = true;
    }

  size_t n_values;
  if (length_known)
    {
      // a decoder that stops before the scanned length is padded with
      // silence, but only as far as this read needs
      if (m_eof && m_buffer.size() < count * n_channels)
        m_buffer.resize (count * n_channels);
      n_values = count * n_channels;
      m_frames_left -= count;
    }
  else
    {
      // read until the decoder ends; an incomplete last frame is dropped
      n_values = std::min (count * n_channels, m_buffer.size() / n_channels * n_channels);
    }
  samples.assign (m_buffer.begin(), m_buffer.begin() + n_values);
  m_buffer.erase (m_buffer.begin(), m_buffer.begin() + n_values);
  // Less than one frame can never be handed out, so after the decoder's end it is dropped: with 5
  // stereo values buffered, 4 go out and the last is cleared here.
  if (!length_known && m_eof && m_buffer.size() < n_channels)
    m_buffer.clear();
  return Error (Error::Code::NONE);
}

void
MP3InputStream::close()
{
  // After a failed open the state is still NEW, and the destructor of m_handle frees the decoder
  // instead.
  if (m_state != State::OPEN)
    return;

  m_handle.release();
  m_state = State::CLOSED;
}

// Judges by trial decoding of up to 30 blocks, not by the file name. The resync limit stays at the
// library's default, unlike in open(). The local handle frees the decoder and descriptor on every
// return.
bool
MP3InputStream::detect (const std::string& filename)
{
  mp3_init();

  int           err = 0;
  ScopedMHandle handle;
  handle.reset (mpg123_new (nullptr, &err));
  if (!handle)
    return false;

  mpg123_handle *mh = handle.get();
  if (mpg123_param2 (mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0) != MPG123_OK)
    return false;
  Error open_error = Error::Code::NONE;
  if (!handle.open (filename, open_error))
    return false;

  long rate;
  int  channels, encoding;
  // Asking for the format first also clears mpg123's new-format notice; otherwise the first
  // mpg123_read would return that status and the loop would reject the file.
  if (mpg123_getformat (mh, &rate, &channels, &encoding) != MPG123_OK)
    return false;

  std::vector<unsigned char> buffer (mpg123_outblock (mh));
  for (int i = 0; i < 30; i++)
    {
      size_t done = 0;
      err = mpg123_read (mh, buffer.data(), buffer.size(), &done);
      if (err == MPG123_DONE)
        return true;  // a short file that decoded cleanly to its end
      if (err != MPG123_OK)
        return false;
    }
  return true;
}
