#include "wavchunkloader.hh"
#include "sfinputstream.hh"
#include "threadpool.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <new>

#if defined (__x86_64__)
#include <immintrin.h>
#endif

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
  // 16-bit values stay 16-bit values as long as every sample is exactly one
  m_int16 = in_rate == Params::mark_sample_rate && m_in_stream->bit_depth() <= 16;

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
      const size_t reserve = std::min (double (m_n_chunk_samples), expected * n_channels);
      ThreadPool   thread_pool;
      if (m_int16)
        reserve_prefaulted (thread_pool, m_int16_samples, reserve);
      else
        reserve_prefaulted (thread_pool, m_wav_data.mutable_samples(), reserve);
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
  auto         drop_front = [] (auto& samples, size_t n) { samples.erase (samples.begin(), samples.begin() + n); };
  if (n_chunk_values() > 0)
    {
      // keep the overlap: the end of the previous chunk starts the next one
      assert (n_chunk_values() >= m_n_overlap_samples);

      const size_t dropped = n_chunk_values() - m_n_overlap_samples;
      if (m_int16)
        drop_front (m_int16_samples, dropped);
      else
        drop_front (m_wav_data.mutable_samples(), dropped);
      m_time_offset += double (dropped) / n_channels / Params::mark_sample_rate;
    }

  bool  eof = false;
  Error err = refill (m_n_chunk_samples, &eof);
  if (err)
    {
      m_state = State::ERROR;
      return err;
    }
  if (eof)
    m_state = n_chunk_values() == 0 ? State::DONE : State::LAST_CHUNK;

  if (Params::test_truncate)
    {
      const int64_t n = int64_t (Params::mark_sample_rate) * n_channels * Params::test_truncate;
      if (n > int64_t (m_n_chunk_samples))
        return Error ("test truncate must be less than chunk size");

      if (n_chunk_values() > size_t (n))
        {
          m_int16_samples.resize (std::min (m_int16_samples.size(), size_t (n)));
          m_wav_data.mutable_samples().resize (std::min (m_wav_data.n_values(), size_t (n)));
        }
      m_state = n_chunk_values() == 0 ? State::DONE : State::LAST_CHUNK;
    }
  return Error::Code::NONE;
}

size_t
WavChunkLoader::n_chunk_values() const
{
  return m_int16 ? m_int16_samples.size() : m_wav_data.n_values();
}

/* A float that is a 16-bit value s / 32768 exactly (bit for bit, so not
 * -0.0) converts to s and back without a change. */
static bool
float_to_int16 (const float *in, size_t n, int16_t *out)
{
  size_t i = 0;
#if defined (__x86_64__)
  // eight at a time; the checks as below
  __m128i inexact = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8)
    {
      __m128i s[2];
      for (int h = 0; h < 2; h++)
        {
          const __m128  v = _mm_loadu_ps (in + i + 4 * h);
          const __m128  x = _mm_mul_ps (v, _mm_set1_ps (32768.0f));
          const __m128i t = _mm_cvttps_epi32 (x);
          const __m128  in_range = _mm_and_ps (_mm_cmpge_ps (x, _mm_set1_ps (-32768.0f)),
                                               _mm_cmple_ps (x, _mm_set1_ps (32767.0f)));
          const __m128  integral = _mm_cmpeq_ps (_mm_cvtepi32_ps (t), x);
          const __m128i minus_zero = _mm_cmpeq_epi32 (_mm_castps_si128 (v), _mm_set1_epi32 (INT32_MIN));
          inexact = _mm_or_si128 (inexact, _mm_andnot_si128 (_mm_castps_si128 (_mm_and_ps (in_range, integral)),
                                                             _mm_set1_epi32 (-1)));
          inexact = _mm_or_si128 (inexact, minus_zero);
          s[h] = t;
        }
      _mm_storeu_si128 (reinterpret_cast<__m128i *> (out + i), _mm_packs_epi32 (s[0], s[1]));
    }
  if (_mm_movemask_epi8 (inexact))
    return false;
#endif
  for (; i < n; i++)
    {
      const float x = in[i] * 32768.0f;
      if (!(x >= -32768.0f && x <= 32767.0f) || float (int (x)) != x || (x == 0 && std::signbit (in[i])))
        return false;
      out[i] = int (x);
    }
  return true;
}

// the chunk goes on as floats: a sample is not a 16-bit value
void
WavChunkLoader::use_floats()
{
  if (!m_int16)
    return;

  auto& samples = m_wav_data.mutable_samples();
  samples.reserve (m_int16_samples.capacity());
  samples.resize (m_int16_samples.size());
  const SampleView view (m_int16_samples.data(), m_int16_samples.size() / m_wav_data.n_channels(),
                         m_wav_data.n_channels(), m_wav_data.sample_rate(), m_wav_data.bit_depth());
  for (size_t i = 0; i < samples.size(); i++)
    samples[i] = view.value (i);
  m_int16_samples = std::vector<int16_t>();
  m_int16 = false;
}

void
WavChunkLoader::append (const std::vector<float>& block)
{
  if (m_int16)
    {
      const size_t old_size = m_int16_samples.size();
      update_capacity (m_int16_samples, old_size + block.size(), m_n_chunk_samples);
      m_int16_samples.resize (old_size + block.size());
      if (float_to_int16 (block.data(), block.size(), m_int16_samples.data() + old_size))
        return;

      m_int16_samples.resize (old_size);
      use_floats();
    }
  auto& samples = m_wav_data.mutable_samples();
  update_capacity (samples, samples.size() + block.size(), m_n_chunk_samples);
  samples.insert (samples.end(), block.begin(), block.end());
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
WavChunkLoader::read_parallel (size_t max_size)
{
  auto *sf_in = dynamic_cast<SFInputStream *> (m_in_stream.get());
  if (m_resampler || !sf_in || !sf_in->can_open_at())
    return Error::Code::NONE;

  const size_t n_channels = m_wav_data.n_channels();
  const size_t first_frame = m_n_total_samples / n_channels;
  if (first_frame >= sf_in->n_frames())
    return Error::Code::NONE;

  const size_t old_size = n_chunk_values();
  const size_t frames = std::min ((max_size - old_size) / n_channels, sf_in->n_frames() - first_frame);
  if (frames * n_channels < (size_t (1) << 21))   // short reads are not worth the extra handles
    return Error::Code::NONE;

  auto&  floats = m_wav_data.mutable_samples();
  auto&  shorts = m_int16_samples;
  if (m_int16)
    {
      update_capacity (shorts, old_size + frames * n_channels, max_size);
      shorts.resize (old_size + frames * n_channels);
    }
  else
    {
      update_capacity (floats, old_size + frames * n_channels, max_size);
      floats.resize (old_size + frames * n_channels);
    }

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

      if (m_int16 && in->reads_int16())
        {
          // straight into the chunk: the values the float path would convert back
          for (size_t f = start, n = 0; f < end; f += n)
            {
              const size_t count = std::min (read_block_frames (n_channels), end - f);
              if (in->read_int16_frames (shorts.data() + old_size + f * n_channels, count, &n) || n == 0)
                return;
            }
          ok[job] = 1;
          return;
        }
      std::vector<float> block;
      for (size_t f = start; f < end; f += block.size() / n_channels)
        {
          if (in->read_frames (block, std::min (read_block_frames (n_channels), end - f)) || block.empty())
            return;

          const size_t pos = old_size + f * n_channels;
          if (m_int16)
            {
              if (!float_to_int16 (block.data(), block.size(), shorts.data() + pos))
                return;   // read in order instead, which goes on as floats
            }
          else
            {
              std::copy (block.begin(), block.end(), floats.begin() + pos);
            }
        }
      ok[job] = 1;
    });
  thread_pool.wait_all();

  if (std::count (ok.begin(), ok.end(), 0))
    {
      shorts.resize (std::min (shorts.size(), old_size));
      floats.resize (std::min (floats.size(), old_size));
      return Error::Code::NONE;
    }
  // the stream itself goes on after what the workers read
  if (Error err = sf_in->seek (first_frame + frames))
    return err;
  m_n_total_samples += frames * n_channels;
  return Error::Code::NONE;
}

Error
WavChunkLoader::refill (size_t max_size, bool *eof)
{
  const size_t n_channels = m_wav_data.n_channels();
  const int    in_rate = m_in_stream->sample_rate();

  std::vector<float> block;

  *eof = false;
  if (Error err = read_parallel (max_size))
    return err;
  while (n_chunk_values() < max_size)
    {
      const size_t max_frames = (max_size - n_chunk_values()) / n_channels;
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
      append (block);
      m_n_total_samples += block.size();
    }
  return Error::Code::NONE;
}

template<class T> void
WavChunkLoader::update_capacity (std::vector<T>& samples, size_t need_space, size_t max_size)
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

SampleView
WavChunkLoader::samples() const
{
  const size_t n_channels = std::max (m_wav_data.n_channels(), 1);
  if (m_int16)
    return SampleView (m_int16_samples.data(), m_int16_samples.size() / n_channels, m_wav_data.n_channels(),
                       m_wav_data.sample_rate(), m_wav_data.bit_depth());
  return SampleView (m_wav_data);
}

WavData
WavChunkLoader::wav_data() const
{
  return samples().to_wav_data();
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
