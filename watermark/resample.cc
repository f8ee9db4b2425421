#include "resample.hh"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <zita-resampler/resampler.h>
#include <zita-resampler/vresampler.h>

// filter half-length passed to every library setup
static constexpr unsigned int filter_hlen = 16;

// the library counts frames in 32 bits: longer runs are fed in slices
static constexpr size_t max_library_count = size_t (1) << 30;

/* Runs a library setup, which returns 0 on success. Out of memory in there
 * ends the process at once: where the allocation of a filter table fails,
 * the library keeps the lock of its table cache, so every later setup or
 * release of a resampler (on any thread, this one's own first) would wait
 * for ever. Other threads may be busy, so only the quick exit handlers run
 * (unfinished outputs are removed), not the destructors. */
template<class Setup> static int
library_setup (const Setup& setup)
{
  try
    {
      return setup();
    }
  catch (const std::bad_alloc&)
    {
      error ("quiltone: out of memory\n");
      fflush (stdout);
      quick_exit (1);
    }
}

// Runs in_frames input frames (zeros when in is null) through the resampler,
// writing at most out_left more frames to out_data; returns the frames written.
template<class R> static size_t
run_resampler (R& resampler, const float *in, size_t in_frames, size_t out_left)
{
  const size_t n_channels = resampler.nchan();
  size_t       out_done = 0;

  while (in_frames > 0 && out_left > 0)
    {
      const size_t in_n = std::min (in_frames, max_library_count);
      const size_t out_n = std::min (out_left, max_library_count);

      resampler.inp_count = in_n;
      resampler.inp_data = const_cast<float *> (in);   // read only
      resampler.out_count = out_n;
      resampler.process();

      const size_t used = in_n - resampler.inp_count;
      const size_t made = out_n - resampler.out_count;
      in_frames -= used;
      out_left -= made;
      out_done += made;
      if (in)
        in += used * n_channels;
      if (used == 0 && made == 0)
        break;
    }
  return out_done;
}

// One-shot conversion with delay compensation: out_values floats of out are
// filled as far as the filter reaches; the rest keeps its value.
template<class R> static void
process_resampler (R& resampler, const float *in, size_t in_values, float *out, size_t out_values)
{
  const size_t n_channels = resampler.nchan();
  size_t       out_left = out_values / n_channels;

  resampler.out_data = out;

  // lead-in: the filter delay, minus one frame, is fed with zeros ...
  out_left -= run_resampler (resampler, nullptr, resampler.inpsize() / 2 - 1, out_left);
  // ... then the input ...
  out_left -= run_resampler (resampler, in, in_values / n_channels, out_left);
  // ... and zeros push its tail out of the filter
  run_resampler (resampler, nullptr, resampler.inpsize() / 2, out_left);
}

static WavData
empty_result (const WavData& wav_data, int new_rate)
{
  return WavData (std::vector<float>(), wav_data.n_channels(), new_rate, wav_data.bit_depth());
}

static size_t
input_frames (const WavData& wav_data)
{
  return wav_data.n_channels() > 0 ? wav_data.n_values() / wav_data.n_channels() : 0;
}

WavData
resample (const WavData& wav_data, int rate)
{
  if (rate == wav_data.sample_rate())
    return wav_data;

  const size_t in_frames = input_frames (wav_data);
  if (in_frames == 0)
    return empty_result (wav_data, rate);

  const int  old_rate = wav_data.sample_rate();
  const int  n_channels = wav_data.n_channels();
  const auto unsupported = [&]() {
    error ("quiltone: resampling from rate %d to rate %d not supported.\n", old_rate, rate);
    exit (1);
  };
  if (old_rate < 1 || rate < 1)
    unsupported();

  const double ratio = double (rate) / old_rate;
  const size_t out_frames = static_cast<size_t> (std::nearbyint (in_frames * ratio));   // halves to even

  WavData out (std::vector<float>(), n_channels, rate, wav_data.bit_depth());

  Resampler resampler;
  if (library_setup ([&] { return resampler.setup (old_rate, rate, n_channels, filter_hlen); }) == 0)
    {
      out.mutable_samples().resize (out_frames * n_channels);
      process_resampler (resampler, wav_data.samples().data(), wav_data.n_values(), out.mutable_samples().data(),
                         out.n_values());
      return out;
    }

  VResampler vresampler;
  if (library_setup ([&] { return vresampler.setup (ratio, n_channels, filter_hlen); }) != 0)
    unsupported();

  out.mutable_samples().resize (out_frames * n_channels);
  process_resampler (vresampler, wav_data.samples().data(), wav_data.n_values(), out.mutable_samples().data(),
                     out.n_values());
  return out;
}

// the input frames a truncated conversion reads
static size_t
truncated_input_frames (size_t n_frames, int sample_rate, double seconds)
{
  if (seconds > 0)
    {
      const double limit = std::nearbyint (sample_rate * seconds);
      if (limit < double (n_frames))
        return static_cast<size_t> (std::max (limit, 0.0));
    }
  return n_frames;
}

size_t
resample_ratio_frames (size_t n_frames, int sample_rate, double ratio, double seconds)
{
  return static_cast<size_t> (std::nearbyint (truncated_input_frames (n_frames, sample_rate, seconds) * ratio));   // halves to even
}

// Sets vresampler up for ratio, or ends the program: nothing is sized by a ratio before this.
static void
setup_vresampler (VResampler& vresampler, double ratio, int n_channels)
{
  // the library does not refuse NaN by itself
  if (!std::isfinite (ratio) || ratio <= 0 ||
      library_setup ([&] { return vresampler.setup (ratio, n_channels, filter_hlen); }) != 0)
    {
      error ("quiltone: failed to setup vresampler with ratio=%f\n", ratio);
      exit (1);
    }
}

static void
process_ratio (VResampler& vresampler, const float *in, size_t n_frames, int n_channels, int sample_rate,
               double ratio, double seconds, float *out)
{
  const size_t in_frames = truncated_input_frames (n_frames, sample_rate, seconds);
  process_resampler (vresampler, in, in_frames * n_channels, out,
                     resample_ratio_frames (n_frames, sample_rate, ratio, seconds) * n_channels);
}

void
check_resample_ratio (double ratio, int n_channels)
{
  VResampler vresampler;
  setup_vresampler (vresampler, ratio, n_channels);
}

void
resample_ratio_truncate (const float *in, size_t n_frames, int n_channels, int sample_rate, double ratio,
                         double seconds, float *out)
{
  VResampler vresampler;
  setup_vresampler (vresampler, ratio, n_channels);
  process_ratio (vresampler, in, n_frames, n_channels, sample_rate, ratio, seconds, out);
}

WavData
resample_ratio_truncate (const WavData& wav_data, double ratio, int new_rate, double seconds)
{
  const size_t in_frames = input_frames (wav_data);
  if (in_frames == 0)
    return empty_result (wav_data, new_rate);

  const int  n_channels = wav_data.n_channels();
  VResampler vresampler;
  setup_vresampler (vresampler, ratio, n_channels);

  const size_t out_frames = resample_ratio_frames (in_frames, wav_data.sample_rate(), ratio, seconds);
  WavData      out (std::vector<float> (out_frames * n_channels), n_channels, new_rate, wav_data.bit_depth());
  process_ratio (vresampler, wav_data.samples().data(), in_frames, n_channels, wav_data.sample_rate(), ratio, seconds,
                 out.mutable_samples().data());
  return out;
}

WavData
resample_ratio (const WavData& wav_data, double ratio, int new_rate)
{
  return resample_ratio_truncate (wav_data, ratio, new_rate, -1);
}

ResamplerImpl::~ResamplerImpl()
{
}

template<class R>
class BufferedResamplerImpl : public ResamplerImpl
{
public:
  BufferedResamplerImpl (int n_channels, int old_rate, int new_rate) :
    m_n_channels (n_channels),
    m_old_rate (old_rate),
    m_new_rate (new_rate)
  {
  }

  R& resampler() { return m_resampler; }

  void
  write_frames (const std::vector<float>& frames) override
  {
    if (m_first_write)
      {
        // lead-in: the filter delay, minus one frame; its output is discarded
        m_resampler.inp_count = m_resampler.inpsize() / 2 - 1;
        m_resampler.inp_data = nullptr;
        m_resampler.out_count = 1000000;
        m_resampler.out_data = nullptr;
        m_resampler.process();
        m_first_write = false;
      }

    const size_t n = frames.size() / m_n_channels;
    size_t       consumed = 0;

    m_scratch.resize (1024 * m_n_channels);
    float *scratch = m_scratch.data();
    while (consumed < n)
      {
        const size_t in_n = std::min (n - consumed, max_library_count);

        m_resampler.out_count = 1024;
        m_resampler.out_data = scratch;
        m_resampler.inp_count = in_n;
        m_resampler.inp_data = const_cast<float *> (&frames[consumed * m_n_channels]);   // read only
        m_resampler.process();

        const size_t made = 1024 - m_resampler.out_count;
        m_buffer.insert (m_buffer.end(), scratch, scratch + made * m_n_channels);
        consumed += in_n - m_resampler.inp_count;
      }
  }

  void
  write_trailing_frames() override
  {
    write_frames (std::vector<float> (m_resampler.inpsize() / 2 * m_n_channels));
  }

  size_t
  can_read_frames() const override
  {
    return m_buffer.size() / m_n_channels;
  }

  std::vector<float>
  read_frames (size_t frames) override
  {
    assert (frames <= can_read_frames());

    const auto end = m_buffer.begin() + frames * m_n_channels;
    std::vector<float> result (m_buffer.begin(), end);
    m_buffer.erase (m_buffer.begin(), end);
    return result;
  }

  size_t
  skip (size_t frames) override
  {
    // whole seconds of silence are not run through the filter: each stands
    // for exactly new_rate output frames
    size_t seconds = 0;
    if (frames >= 1024)
      seconds = (frames - 1024) / m_old_rate;

    const size_t skipped_out = size_t (m_new_rate) * seconds;
    frames -= size_t (m_old_rate) * seconds;

    write_frames (std::vector<float> (frames * m_n_channels));

    const size_t total = (can_read_frames() + skipped_out) / 1024 * 1024;
    if (total >= skipped_out)
      {
        read_frames (total - skipped_out);
      }
    else
      {
        // output frames between total and the whole seconds are silence that
        // never went through the filter: supply it, so the stream stays aligned
        m_buffer.insert (m_buffer.begin(), (skipped_out - total) * m_n_channels, 0.0f);
      }
    return total;
  }
private:
  int                m_n_channels;
  int                m_old_rate;
  int                m_new_rate;
  bool               m_first_write = true;
  R                  m_resampler;
  std::vector<float> m_buffer;
  std::vector<float> m_scratch;
};

std::unique_ptr<ResamplerImpl>
ResamplerImpl::create (int n_channels, int old_rate, int new_rate)
{
  if (old_rate == new_rate)
    return nullptr;

  if (n_channels >= 1 && old_rate >= 1 && new_rate >= 1)
    {
      auto fixed = std::make_unique<BufferedResamplerImpl<Resampler>> (n_channels, old_rate, new_rate);
      if (library_setup ([&] { return fixed->resampler().setup (old_rate, new_rate, n_channels, filter_hlen); }) == 0)
        return fixed;

      auto variable = std::make_unique<BufferedResamplerImpl<VResampler>> (n_channels, old_rate, new_rate);
      const double ratio = double (new_rate) / old_rate;
      if (library_setup ([&] { return variable->resampler().setup (ratio, n_channels, filter_hlen); }) == 0)
        return variable;
    }
  error ("quiltone: resampling from old_rate=%d to new_rate=%d not implemented\n", old_rate, new_rate);
  return nullptr;
}
