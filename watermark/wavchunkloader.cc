#include "wavchunkloader.hh"
#include "sfinputstream.hh"
#include "threadpool.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <new>

WavChunkLoader::WavChunkLoader (const std::string& filename) :
  m_filename (filename)
{
}

Error
WavChunkLoader::open()
{
  assert (m_state == State::NEW);

  Error err = Error::Code::NONE;
  m_in_stream = AudioInputStream::create (m_filename, err);
  if (!m_in_stream)
    {
      m_state = State::ERROR;
      return err;
    }
  m_state = State::OPEN;

  const int n_channels = m_in_stream->n_channels();
  const int in_rate = m_in_stream->sample_rate();
  m_wav_data = WavData ({}, n_channels, Params::mark_sample_rate, m_in_stream->bit_depth());

  if (in_rate != Params::mark_sample_rate)
    {
      m_resampler = ResamplerImpl::create (n_channels, in_rate, Params::mark_sample_rate);
      if (!m_resampler)
        {
          // unconverted samples would be decoded as if they were at 44100 Hz
          m_state = State::ERROR;
          return Error (string_printf ("cannot resample from %d Hz to %d Hz", in_rate, Params::mark_sample_rate));
        }
    }

  // no input comes near 2^50 frames; the cap only keeps absurd chunk sizes from overflowing
  const double max_frames = double (1ULL << 50);
  m_n_chunk_samples = size_t (std::min (std::round (Params::get_chunk_size * 60 * Params::mark_sample_rate),
                                        max_frames)) * n_channels;

  // a block that straddles a chunk boundary must fit into the overlap, with some margin
  const double block_seconds = double ((mark_sync_frame_count() + mark_data_frame_count()) * Params::frame_size) /
                               Params::mark_sample_rate;
  m_n_overlap_samples = size_t (std::min (std::round (block_seconds * 2 * 1.3 * Params::mark_sample_rate),
                                          max_frames)) * n_channels;
  if (m_n_overlap_samples >= m_n_chunk_samples)
    {
      m_state = State::ERROR;
      return Error ("chunk overlap is not smaller than the chunk size (use a larger --chunk-size)");
    }

  const size_t in_frames = m_in_stream->n_frames();
  if (in_frames != size_t (-1))
    {
      // the frame count is only a hint: never reserve more than a chunk
      double expected = std::floor (double (in_frames) * Params::mark_sample_rate / in_rate);
      expected = std::floor (expected * 1.001) + 100;
      ThreadPool thread_pool;
      reserve_prefaulted (thread_pool, m_wav_data.mutable_samples(),
                          std::min (double (m_n_chunk_samples), expected * n_channels));
    }
  return Error::Code::NONE;
}

Error
WavChunkLoader::load_next_chunk()
{
  assert (m_state != State::ERROR);

  try
    {
      return load_next_chunk_unchecked();
    }
  catch (const std::bad_alloc&)
    {
      m_state = State::ERROR;
      return Error ("out of memory");
    }
}

Error
WavChunkLoader::load_next_chunk_unchecked()
{
  if (m_state == State::LAST_CHUNK)
    {
      m_state = State::DONE;
      return Error::Code::NONE;
    }
  if (m_state == State::NEW)
    {
      Error err = open();
      if (err)
        return err;
    }

  const size_t n_channels = m_wav_data.n_channels();
  auto&        samples = m_wav_data.mutable_samples();
  if (!samples.empty())
    {
      // keep the overlap: the end of the previous chunk starts the next one
      assert (samples.size() >= m_n_overlap_samples);

      const size_t dropped = samples.size() - m_n_overlap_samples;
      samples.erase (samples.begin(), samples.begin() + dropped);
      m_time_offset += double (dropped) / n_channels / Params::mark_sample_rate;
    }

  bool  eof = false;
  Error err = refill (samples, m_n_chunk_samples, &eof);
  if (err)
    {
      m_state = State::ERROR;
      return err;
    }
  if (eof)
    m_state = samples.empty() ? State::DONE : State::LAST_CHUNK;

  if (Params::test_truncate)
    {
      const int64_t n = int64_t (Params::mark_sample_rate) * n_channels * Params::test_truncate;
      if (n > int64_t (m_n_chunk_samples))
        return Error ("test truncate must be less than chunk size");

      if (samples.size() > size_t (n))
        samples.resize (n);
      m_state = samples.empty() ? State::DONE : State::LAST_CHUNK;
    }
  return Error::Code::NONE;
}

// frames per read: about 512 KiB of samples, so that calls into the decoder and the system stay few
static size_t
read_block_frames (size_t n_channels)
{
  return std::max<size_t> (4096, (size_t (1) << 17) / n_channels);
}

/* Reads what the file still holds of this chunk with a handle per worker,
 * each on its own range of frames, when the file can be sought frame by
 * frame: a long input is read in a fraction of the time. The samples are the
 * same as read in order. When a part fails or comes back short, nothing is
 * kept and the caller reads on in order, meeting any error in its usual place. */
Error
WavChunkLoader::read_parallel (std::vector<float>& samples, size_t max_size)
{
  auto *sf_in = dynamic_cast<SFInputStream *> (m_in_stream.get());
  if (m_resampler || !sf_in || !sf_in->can_open_at())
    return Error::Code::NONE;

  const size_t n_channels = m_wav_data.n_channels();
  const size_t first_frame = m_n_total_samples / n_channels;
  if (first_frame >= sf_in->n_frames())
    return Error::Code::NONE;

  const size_t frames = std::min ((max_size - samples.size()) / n_channels, sf_in->n_frames() - first_frame);
  if (frames * n_channels < (size_t (1) << 21))   // short reads are not worth the extra handles
    return Error::Code::NONE;

  const size_t old_size = samples.size();
  update_capacity (samples, old_size + frames * n_channels, max_size);
  samples.resize (old_size + frames * n_channels);

  std::vector<char> ok;
  // declared after what its jobs use, so that it is gone (its jobs finished) first
  ThreadPool thread_pool;
  const size_t n_jobs = thread_pool.n_threads();
  ok.resize (n_jobs);
  for (size_t job = 0; job < n_jobs; job++)
    thread_pool.add_job ([&, job]() {
      const size_t start = frames * job / n_jobs, end = frames * (job + 1) / n_jobs;
      auto         in = sf_in->open_at (first_frame + start);
      if (!in)
        return;

      std::vector<float> block;
      for (size_t f = start; f < end; f += block.size() / n_channels)
        {
          if (in->read_frames (block, std::min (read_block_frames (n_channels), end - f)) || block.empty())
            return;
          std::copy (block.begin(), block.end(), samples.begin() + old_size + f * n_channels);
        }
      ok[job] = 1;
    });
  thread_pool.wait_all();

  if (std::count (ok.begin(), ok.end(), 0))
    {
      samples.resize (old_size);
      return Error::Code::NONE;
    }
  // the stream itself goes on after what the workers read
  if (Error err = sf_in->seek (first_frame + frames))
    return err;
  m_n_total_samples += frames * n_channels;
  return Error::Code::NONE;
}

Error
WavChunkLoader::refill (std::vector<float>& samples, size_t max_size, bool *eof)
{
  const size_t n_channels = m_wav_data.n_channels();
  const int    in_rate = m_in_stream->sample_rate();

  std::vector<float> block;

  *eof = false;
  if (Error err = read_parallel (samples, max_size))
    return err;
  while (samples.size() < max_size)
    {
      const size_t max_frames = (max_size - samples.size()) / n_channels;
      if (max_frames == 0)
        return Error::Code::NONE;

      if (m_resampler)
        {
          if (m_resampler->can_read_frames() < 4096 && !m_resampler_flushed)
            {
              // about 4096 output frames worth of input (at least one frame, even at absurdly low rates)
              const size_t read_frames = std::max<size_t> (in_rate * 4096.0 / Params::mark_sample_rate, 1);
              Error err = m_in_stream->read_frames (block, read_frames);
              if (err)
                return err;

              m_resampler->write_frames (block);
              if (block.empty())
                {
                  m_resampler->write_trailing_frames();
                  m_resampler_flushed = true;
                }
            }
          const size_t frames = std::min (m_resampler->can_read_frames(), max_frames);
          block = m_resampler->read_frames (frames);

          // the filter may hold back its first output: only a flushed converter has ended
          if (block.empty() && !m_resampler_flushed)
            continue;
        }
      else
        {
          Error err = m_in_stream->read_frames (block, std::min (read_block_frames (n_channels), max_frames));
          if (err)
            return err;
        }
      if (block.empty())
        {
          *eof = true;
          return Error::Code::NONE;
        }
      update_capacity (samples, samples.size() + block.size(), max_size);
      samples.insert (samples.end(), block.begin(), block.end());
      m_n_total_samples += block.size();
    }
  return Error::Code::NONE;
}

void
WavChunkLoader::update_capacity (std::vector<float>& samples, size_t need_space, size_t max_size)
{
  assert (need_space <= max_size);
  if (samples.capacity() >= need_space)
    return;

  // grow by doubling, then jump to the full chunk once more than 40% of it would be reserved
  size_t new_capacity = 8192;
  while (new_capacity < need_space)
    new_capacity *= 2;
  if (new_capacity * 100 / max_size > 40)
    new_capacity = max_size;
  if (new_capacity - samples.size() >= (size_t (1) << 20))
    {
      ThreadPool thread_pool;
      reserve_prefaulted (thread_pool, samples, new_capacity);
    }
  else
    {
      samples.reserve (new_capacity);
    }
}

bool
WavChunkLoader::done() const
{
  return m_state == State::DONE;
}

const WavData&
WavChunkLoader::wav_data() const
{
  return m_wav_data;
}

double
WavChunkLoader::time_offset() const
{
  return m_time_offset;
}

double
WavChunkLoader::length() const
{
  assert (m_state == State::DONE);

  const int n_channels = m_wav_data.n_channels();
  if (n_channels <= 0)
    return 0;
  return double (m_n_total_samples) / (double (Params::mark_sample_rate) * n_channels);
}
