/*
 * Loads a whole input into one interleaved float vector and writes it back out. The filename
 * overload of load() only creates the stream and passes it to the stream overload, which reads
 * until an empty block. save() goes the other way, handing all samples to an output stream in one
 * call.
 */
#include "wavdata.hh"

#include <algorithm>
#include <utility>

// Header lengths of untrusted files are hints: reserve at most this many
// values up front (128 MiB) and let longer inputs grow as they arrive.
static constexpr size_t max_reserve_values = size_t (32) << 20;

WavData::WavData()
{
}

WavData::WavData (const std::vector<float>& samples, int n_channels, int sample_rate, int bit_depth) :
  m_samples (samples),
  m_sample_rate (sample_rate),
  m_n_channels (n_channels),
  m_bit_depth (bit_depth)
{
}

WavData::WavData (std::vector<float>&& samples, int n_channels, int sample_rate, int bit_depth) :
  m_samples (std::move (samples)),
  m_sample_rate (sample_rate),
  m_n_channels (n_channels),
  m_bit_depth (bit_depth)
{
}

Error
WavData::load (const std::string& filename)
{
  Error error (Error::Code::NONE);
  std::unique_ptr<AudioInputStream> in_stream = AudioInputStream::create (filename, error);
  if (error)
    return error;

  return load (in_stream.get());
}

Error
WavData::load (AudioInputStream *stream)
{
  m_samples.clear();

  const size_t n_frames = stream->n_frames();
  const size_t n_channels = std::max (stream->n_channels(), 0);
  // size_t (-1) means an unknown length, so nothing is reserved. Dividing the cap by the channels
  // before multiplying keeps the product bounded: with 2 channels at most 16777216 frames, or
  // 33554432 values.
  if (n_frames != size_t (-1) && n_channels > 0)
    m_samples.reserve (std::min (n_frames, max_reserve_values / n_channels) * n_channels);

  std::vector<float> block;
  for (;;)
    {
      Error err = stream->read_frames (block, 1024);
      if (err)
        return err;
      if (block.empty())
        break;
      m_samples.insert (m_samples.end(), block.begin(), block.end());
    }

  // The format is taken over only after the last block, so after a read error the old format
  // stands beside the samples read so far.
  m_sample_rate = stream->sample_rate();
  m_n_channels = stream->n_channels();
  m_bit_depth = stream->bit_depth();
  return Error (Error::Code::NONE);
}

Error
WavData::save (const std::string& filename, OutputFile *file) const
{
  if (m_n_channels < 1)
    return Error ("audio data has no channels");

  Error error (Error::Code::NONE);
  std::unique_ptr<AudioOutputStream> out_stream =
    AudioOutputStream::create (filename, m_n_channels, m_sample_rate, m_bit_depth, Encoding::SIGNED, n_frames(), error,
                               file);
  if (error)
    return error;

  error = out_stream->write_frames (m_samples);
  if (error)
    return error;

  return out_stream->close();
}
