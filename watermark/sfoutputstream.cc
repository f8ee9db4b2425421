/*
 * Writes float sample frames as PCM or floating point audio through libsndfile. The public open
 * calls prepare a destination, a file descriptor or a byte vector, and give the private open a
 * function that opens the handle on it; the private one chooses the sample format. write_frames
 * then clips and converts the samples it is given, and close finishes the handle before it commits
 * the file. The state goes from NEW to OPEN to CLOSED and never back.
 */
#include "sfoutputstream.hh"
#include "sampleclip.hh"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

SFOutputStream::~SFOutputStream()
{
  // never closed: a failure or refusal, so a new file must not replace the old one
  m_sndfile.close();
  // The handle is closed first because sf_close may still write through the descriptor that this
  // file holds.
  m_output_file.discard();
}

Error
SFOutputStream::open (const std::string& filename, int n_channels, int sample_rate, int bit_depth, Encoding encoding,
                      OutFormat out_format)
{
  // mode and message as libsndfile's own open of a file name would give them
  OutputFile file;
  if (int err = file.open (filename, 0666))
    return open_error (file, err);
  return open (std::move (file), n_channels, sample_rate, bit_depth, encoding, out_format);
}

Error
SFOutputStream::open (OutputFile&& file, int n_channels, int sample_rate, int bit_depth, Encoding encoding,
                      OutFormat out_format)
{
  m_output_file = std::move (file);
  // SF_FALSE keeps sf_close from closing the descriptor: it stays with m_output_file, which is
  // committed or discarded after the handle is gone.
  Error err = open ([this] (SF_INFO *info) { return sf_open_fd (m_output_file.fd(), SFM_WRITE, info, SF_FALSE); },
                    n_channels, sample_rate, bit_depth, encoding, out_format);
  if (err)
    m_output_file.discard();
  return err;
}

Error
SFOutputStream::open (std::vector<unsigned char> *data, int n_channels, int sample_rate, int bit_depth,
                      Encoding encoding, OutFormat out_format)
{
  // Set before the open, because libsndfile already calls the I/O callbacks while it opens.
  m_virtual_data.set_output (data);
  return open ([this] (SF_INFO *info) { return sf_open_virtual (m_virtual_data.io(), SFM_WRITE, info, &m_virtual_data); },
               n_channels, sample_rate, bit_depth, encoding, out_format);
}

Error
SFOutputStream::open (std::function<SNDFILE* (SF_INFO *)> opener, int n_channels, int sample_rate, int bit_depth,
                      Encoding encoding, OutFormat out_format)
{
  assert (m_state == State::NEW);

  m_sample_rate = sample_rate;
  m_n_channels = n_channels;

  SF_INFO sfinfo = {};
  sfinfo.samplerate = sample_rate;
  sfinfo.channels = n_channels;

  if (out_format == OutFormat::FLAC)
    {
      // The encoding plays no part for FLAC, and there are two depths to land on: 8 becomes 16,
      // while 20 or 32 becomes 24.
      if (bit_depth <= 16)
        {
          sfinfo.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
          m_bit_depth = 16;
        }
      else
        {
          sfinfo.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
          m_bit_depth = 24;
        }
    }
  else
    {
      if (out_format == OutFormat::WAV)
        sfinfo.format = SF_FORMAT_WAV;
      else if (out_format == OutFormat::RF64)
        sfinfo.format = SF_FORMAT_RF64;
      else
        assert (false);

      if (encoding == Encoding::FLOAT)
        {
          // Any depth but 64 gives 32-bit float. m_bit_depth keeps its 0, and m_is_float selects
          // the float path in write_frames.
          sfinfo.format |= bit_depth == 64 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT;
          m_is_float = true;
        }
      else if (bit_depth <= 16)
        {
          sfinfo.format |= SF_FORMAT_PCM_16;
          m_bit_depth = 16;
        }
      else if (bit_depth <= 24)
        {
          sfinfo.format |= SF_FORMAT_PCM_24;
          m_bit_depth = 24;
        }
      else
        {
          sfinfo.format |= SF_FORMAT_PCM_32;
          m_bit_depth = 32;
        }
    }

  // On failure the state stays NEW, so a later close() does nothing and reports no error.
  if (Error err = m_sndfile.take (opener (&sfinfo)))
    return err;
  m_state = State::OPEN;
  return Error (Error::Code::NONE);
}

Error
SFOutputStream::open_error (const OutputFile& file, int err)
{
  if (file.explained())
    return Error (file.error_text (err));
  return Error (string_printf ("System error : %s.", strerror (err)));
}

Error
SFOutputStream::write_frames (const std::vector<float>& samples)
{
  if (m_n_channels < 1)
    return Error ("writing sample data failed: output is not open");

  // The division drops an incomplete last frame: 7 samples in stereo give 3 frames, so 6 values
  // are written.
  const sf_count_t frames = samples.size() / m_n_channels;
  const size_t     n_values = frames * m_n_channels;

  // the buffers only grow: writes of varying sizes never clear them again
  sf_count_t frames_written;
  if (m_is_float)
    {
      if (m_clipped.size() < n_values)
        m_clipped.resize (n_values);
      for (size_t i = 0; i < n_values; i++)
        m_clipped[i] = float_clip (samples[i]);
      frames_written = sf_writef_float (m_sndfile.get(), m_clipped.data(), frames);
    }
  else
    {
      if (m_isamples.size() < n_values)
        m_isamples.resize (n_values);
      // libsndfile takes full-scale 32-bit integers and keeps the upper bits for 16 or 24-bit
      // files, so one conversion serves every PCM depth.
      float_to_int32_clip (samples.data(), m_isamples.data(), n_values);
      frames_written = sf_writef_int (m_sndfile.get(), m_isamples.data(), frames);
    }
  // Asked first, so that the library's own message wins over the plain short write below.
  if (sf_error (m_sndfile.get()))
    return Error (sf_strerror (m_sndfile.get()));
  if (frames_written < frames)
    return Error ("writing sample data failed: short write");
  return Error (Error::Code::NONE);
}

Error
SFOutputStream::close()
{
  if (m_state != State::OPEN)
    return Error (Error::Code::NONE);

  assert (m_sndfile);
  // Set before sf_close runs, so a second call does not try a failed close again.
  m_state = State::CLOSED;
  // sf_close writes what is still pending, such as final sizes in the header, so it has to succeed
  // before the commit.
  if (m_sndfile.close() != 0)
    {
      m_output_file.discard();
      return Error ("sf_close returned an error");
    }
  if (int err = m_output_file.commit())
    return Error (strerror (err));
  return Error (Error::Code::NONE);
}
