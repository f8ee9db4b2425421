#include "wmadd.hh"

#include "audiobuffer.hh"
#include "convcode.hh"
#include "limiter.hh"
#include "outputfile.hh"
#include "utils.hh"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>

namespace {

// the FFT bins up to the highest band a mark may change
constexpr size_t frame_mod_bins = Params::max_band + 1;
// bins of one spectrum of Params::frame_size samples
constexpr size_t spectrum_bins = Params::frame_size / 2 + 1;

}

/* ---- synthesis ---- */

typedef float Float4 __attribute__ ((vector_size (16)));

// acc[i] += signal[i] * window[i], four values at a time: the same
// multiply and add per value as the plain loop, so the same results
static void
add_windowed (float *acc, const float *signal, const float *window, size_t n)
{
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    {
      Float4 a, s, w;
      memcpy (&a, acc + i, sizeof (a));
      memcpy (&s, signal + i, sizeof (s));
      memcpy (&w, window + i, sizeof (w));
      a += s * w;
      memcpy (acc + i, &a, sizeof (a));
    }
  for (; i < n; i++)
    acc[i] += signal[i] * window[i];
}

WatermarkSynth::WatermarkSynth (int n_channels) :
  m_n_channels (n_channels),
  m_fft_processor (Params::frame_size)
{
  generate_window();
}

void
WatermarkSynth::generate_window()
{
  const size_t frame_size = Params::frame_size;

  m_window.resize (frame_size * 3);
  for (size_t i = 0; i < m_window.size(); i++)
    {
      double x = (double (i) - double (frame_size)) / frame_size;
      if (x > 0.5)
        x = 1 - x;

      double b;
      if (x < -0.1)
        b = 0;
      else if (x < 0.1)
        b = 0.5 + x / 0.2;
      else
        b = 1;
      m_window[i] = (cos (b * M_PI + M_PI) + 1) * 0.5;
    }
  m_accumulator.assign (frame_size * 3 * m_n_channels, 0);

  // Terms with a zero weight add nothing to the (never negative zero)
  // accumulator, so only the span where the window is non-zero is visited.
  m_window_begin = 0;
  while (m_window_begin < m_window.size() && m_window[m_window_begin] == 0)
    m_window_begin++;
  m_window_end = m_window.size();
  while (m_window_end > m_window_begin && m_window[m_window_end - 1] == 0)
    m_window_end--;
}

std::vector<float>
WatermarkSynth::run (const std::vector<std::vector<std::complex<float>>>& fft_delta)
{
  const size_t frame_size = Params::frame_size;
  const size_t channel_values = frame_size * 3;

  auto *ifft_in = reinterpret_cast<std::complex<float> *> (m_fft_processor.in());
  const float *ifft_out = reinterpret_cast<const float *> (m_fft_processor.out());
  for (int c = 0; c < m_n_channels; c++)
    {
      // one channel's three frames lie together here (interleaved on output)
      float *acc = m_accumulator.data() + c * channel_values;

      // the oldest frame was returned by the previous call: move on by one frame
      std::copy (acc + frame_size, acc + channel_values, acc);
      std::fill (acc + 2 * frame_size, acc + channel_values, 0.0f);

      assert (fft_delta[c].size() == spectrum_bins);
      std::copy (fft_delta[c].begin(), fft_delta[c].end(), ifft_in);
      m_fft_processor.ifft();

      // the 1024 values are one period, used for all three frames
      for (size_t p = 0; p < 3; p++)
        {
          const size_t begin = std::max (m_window_begin, p * frame_size);
          const size_t end = std::min (m_window_end, (p + 1) * frame_size);
          if (begin < end)
            add_windowed (acc + begin, ifft_out + begin - p * frame_size, m_window.data() + begin, end - begin);
        }
    }
  if (m_first_frame)
    {
      m_first_frame = false;
      return {};
    }
  std::vector<float> out (frame_size * m_n_channels);
  if (m_n_channels == 2)
    {
      // stereo interleaved four frames at a time
      const float *left = m_accumulator.data();
      const float *right = left + channel_values;
      for (size_t i = 0; i < frame_size; i += 4)
        {
          Float4 l, r;
          memcpy (&l, left + i, sizeof (l));
          memcpy (&r, right + i, sizeof (r));
          const Float4 lo = __builtin_shufflevector (l, r, 0, 4, 1, 5);
          const Float4 hi = __builtin_shufflevector (l, r, 2, 6, 3, 7);
          memcpy (&out[2 * i], &lo, sizeof (lo));
          memcpy (&out[2 * i + 4], &hi, sizeof (hi));
        }
      return out;
    }
  for (int c = 0; c < m_n_channels; c++)
    {
      const float *acc = m_accumulator.data() + c * channel_values;
      for (size_t i = 0; i < frame_size; i++)
        out[i * m_n_channels + c] = acc[i];
    }
  return out;
}

size_t
WatermarkSynth::skip (size_t zeros)
{
  assert (zeros % Params::frame_size == 0);

  if (m_first_frame && zeros > 0)
    {
      m_first_frame = false;
      return zeros - Params::frame_size;
    }
  return zeros;
}

// acc[i] += values[i], four values at a time
static void
add_values (float *acc, const float *values, size_t n)
{
  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    {
      Float4 a, v;
      memcpy (&a, acc + i, sizeof (a));
      memcpy (&v, values + i, sizeof (v));
      a += v;
      memcpy (acc + i, &a, sizeof (a));
    }
  for (; i < n; i++)
    acc[i] += values[i];
}

/* ---- frame modulation tables ---- */

void
prepare_frame_mod (UpDownGen& gen, int f, FrameModRow& row, int bit)
{
  std::array<int, Params::bands_per_frame> up, down;
  gen.get (f, up, down);

  for (size_t b = 0; b < Params::bands_per_frame; b++)
    {
      row[up[b]] = bit ? FrameMod::UP : FrameMod::DOWN;
      row[down[b]] = bit ? FrameMod::DOWN : FrameMod::UP;
    }
}

void
mark_sync (const Key& key, FrameModTable& table, int ab)
{
  const size_t sync_frames = mark_sync_frame_count();
  assert (table.size() >= sync_frames);

  UpDownGen up_down_gen (key, Random::Stream::sync_up_down);
  BitPosGen bit_pos_gen (key);

  // six runs of 85 frames with alternating bits; B blocks start inverted
  for (size_t i = 0; i < sync_frames; i++)
    {
      const int bit = (i / 85 + ab) % 2;
      prepare_frame_mod (up_down_gen, i, table[bit_pos_gen.sync_frame (i)], bit);
    }
}

void
mark_data (const Key& key, FrameModTable& table, const std::vector<int>& coded_bits,
           const std::vector<MixEntry> *mix_entries)
{
  const size_t data_frames = mark_data_frame_count();
  const size_t frames_per_bit = Params::frames_per_bit;
  assert (coded_bits.size() == data_frames / frames_per_bit);
  assert (table.size() >= data_frames);

  if (Params::mix)
    {
      const std::vector<MixEntry> new_entries = mix_entries ? std::vector<MixEntry>() : gen_mix_entries (key);
      const std::vector<MixEntry>& entries = mix_entries ? *mix_entries : new_entries;
      for (size_t i = 0; i < data_frames; i++)
        {
          const int bit = coded_bits[i / frames_per_bit];
          for (size_t j = 0; j < Params::bands_per_frame; j++)
            {
              const MixEntry& e = entries[i * Params::bands_per_frame + j];
              table[e.frame][e.up] = bit ? FrameMod::UP : FrameMod::DOWN;
              table[e.frame][e.down] = bit ? FrameMod::DOWN : FrameMod::UP;
            }
        }
    }
  else
    {
      UpDownGen up_down_gen (key, Random::Stream::data_up_down);
      BitPosGen bit_pos_gen (key);
      for (size_t k = 0; k < data_frames; k++)
        prepare_frame_mod (up_down_gen, k, table[bit_pos_gen.data_frame (k)], coded_bits[k / frames_per_bit]);
    }
}

void
init_frame_mod_vec (const Key& key, FrameModTable& table, int ab, const std::vector<int>& bits,
                    const std::vector<MixEntry> *mix_entries)
{
  table.assign (mark_sync_frame_count() + mark_data_frame_count(), FrameModRow (frame_mod_bins, FrameMod::NONE));

  std::vector<int> coded_bits = code_encode (ab ? ConvBlockType::b : ConvBlockType::a, bits);
  coded_bits = randomize_bit_order (key, coded_bits, true);

  mark_sync (key, table, ab);
  mark_data (key, table, coded_bits, mix_entries);
}

void
apply_frame_mod (const FrameModRow& frame_mod, const std::vector<std::complex<float>>& fft_out,
                 std::vector<std::complex<float>>& fft_delta)
{
  const float min_mag = 1e-7f;

  for (size_t b = 0; b < frame_mod.size(); b++)
    {
      if (frame_mod[b] == FrameMod::NONE)
        continue;

      const int   sign = frame_mod[b] == FrameMod::UP ? 1 : -1;
      // std::abs of a complex<float> is this hypotf, without passing the pair through memory
      const float mag = hypotf (fft_out[b].real(), fft_out[b].imag());
      // magnitudes are below 1 for normal audio: a negative exponent raises them
      if (mag > min_mag)
        {
          const float factor = powf (mag, float (-Params::water_delta * sign));
          fft_delta[b] = fft_out[b] * (factor - 1);
        }
    }
}

/* ---- generator ---- */

WatermarkGen::WatermarkGen (int n_channels, const std::vector<int>& bits) :
  m_n_channels (n_channels),
  m_frames_per_block (mark_sync_frame_count() + mark_data_frame_count()),
  // the first Params::frames_pad_start frames are the end of a B block
  m_frame_number (2 * m_frames_per_block - Params::frames_pad_start),
  m_analyzer (n_channels),
  m_synth (n_channels),
  m_bits (bits),
  m_fft_delta (n_channels, std::vector<std::complex<float>> (spectrum_bins))
{
  [[maybe_unused]] const size_t frames_per_block = m_frames_per_block;
  assert (frames_per_block > Params::frames_pad_start);
}

const FrameModRow&
WatermarkGen::get_frame_mod (const Key& key)
{
  const size_t i = m_frame_number % (2 * m_frames_per_block);
  FrameModTable& table = i < m_frames_per_block ? m_a_table : m_b_table;
  if (table.empty())
    {
      // the keyed mix entries take most of the time here: made once for both
      if (Params::mix && m_mix_entries.empty())
        m_mix_entries = gen_mix_entries (key);
      init_frame_mod_vec (key, table, i < m_frames_per_block ? 0 : 1, m_bits, Params::mix ? &m_mix_entries : nullptr);
    }
  return table[i % m_frames_per_block];
}

std::vector<float>
WatermarkGen::run (const Key& key, const std::vector<float>& samples)
{
  assert (samples.size() == Params::frame_size * m_n_channels);

  const std::vector<std::vector<std::complex<float>>> spectra = m_analyzer.run_fft (samples, 0);

  const FrameModRow& frame_mod = get_frame_mod (key);
  for (int c = 0; c < m_n_channels; c++)
    {
      std::fill (m_fft_delta[c].begin(), m_fft_delta[c].end(), 0.0f);
      apply_frame_mod (frame_mod, spectra[c], m_fft_delta[c]);
    }

  m_frame_number++;
  if (m_frame_number % m_frames_per_block == 0)
    m_completed_blocks++;

  return m_synth.run (m_fft_delta);
}

size_t
WatermarkGen::skip (size_t zeros)
{
  assert (zeros % Params::frame_size == 0);

  m_frame_number += zeros / Params::frame_size;
  return m_synth.skip (zeros);
}

int
WatermarkGen::data_blocks() const
{
  // the first completed count comes after the padding frames: no whole block
  return std::max (m_completed_blocks - 1, 0);
}

/* ---- generator at any rate ---- */

WatermarkResampler::WatermarkResampler (int n_channels, int input_rate, const std::vector<int>& bits) :
  m_wm_gen (n_channels, bits),
  m_need_resampler (input_rate != Params::mark_sample_rate)
{
  if (m_need_resampler)
    {
      m_in_resampler = ResamplerImpl::create (n_channels, input_rate, Params::mark_sample_rate);
      m_out_resampler = ResamplerImpl::create (n_channels, Params::mark_sample_rate, input_rate);
    }
}

bool
WatermarkResampler::init_ok() const
{
  return !m_need_resampler || (m_in_resampler && m_out_resampler);
}

std::vector<float>
WatermarkResampler::run (const Key& key, const std::vector<float>& samples)
{
  if (!m_need_resampler)
    return m_wm_gen.run (key, samples);

  m_in_resampler->write_frames (samples);
  while (m_in_resampler->can_read_frames() >= Params::frame_size)
    {
      const std::vector<float> frames = m_in_resampler->read_frames (Params::frame_size);
      m_out_resampler->write_frames (m_wm_gen.run (key, frames));
    }
  return m_out_resampler->read_frames (m_out_resampler->can_read_frames());
}

size_t
WatermarkResampler::skip (size_t zeros)
{
  assert (zeros % Params::frame_size == 0);

  if (!m_need_resampler)
    return m_wm_gen.skip (zeros);
  return m_out_resampler->skip (m_wm_gen.skip (m_in_resampler->skip (zeros)));
}

int
WatermarkResampler::data_blocks() const
{
  return m_wm_gen.data_blocks();
}

/* ---- the add command ---- */

void
info_format (const std::string& label, const RawFormat& format)
{
  const char *encoding = "*unknown encoding*";
  switch (format.encoding())
    {
      case Encoding::SIGNED:   encoding = "signed";   break;
      case Encoding::UNSIGNED: encoding = "unsigned"; break;
      case Encoding::FLOAT:    encoding = "float";    break;
    }
  const char *endian = format.endian() == RawFormat::Endian::LITTLE ? "little" : "big";

  info ("%-13s %d Hz, %d Channels, %d Bit (%s %s-endian)\n", (label + ":").c_str(), format.sample_rate(),
        format.n_channels(), format.bit_depth(), encoding, endian);
}

int
add_watermark (const Key& key, const std::string& infile, const std::string& outfile, const std::string& bits)
{
  Error err (Error::Code::NONE);

  std::unique_ptr<AudioInputStream> in_stream = AudioInputStream::create (infile, err);
  if (!in_stream)
    {
      error ("quiltone: error opening %s: %s\n", infile.c_str(), err.message());
      return 1;
    }
  // writing over the input while reading it would destroy the input
  if (same_file (infile, outfile))
    {
      error ("quiltone: input and output are the same file\n");
      return 1;
    }
  // what can be refused from the input alone is refused before the output
  // is opened: nothing then reaches standard output, a device or a FIFO
  if (parse_payload (bits).empty())
    return 1;
  if (in_stream->sample_rate() != Params::mark_sample_rate)
    {
      const auto to_mark_rate = ResamplerImpl::create (in_stream->n_channels(), in_stream->sample_rate(),
                                                       Params::mark_sample_rate);
      const auto from_mark_rate = ResamplerImpl::create (in_stream->n_channels(), Params::mark_sample_rate,
                                                         in_stream->sample_rate());
      if (!to_mark_rate || !from_mark_rate)
        return 1;
    }

  int      out_bit_depth = in_stream->bit_depth();
  Encoding out_encoding = in_stream->encoding();
  if (out_bit_depth < 16)
    {
      out_bit_depth = 16;
      out_encoding = Encoding::SIGNED;
    }
  std::unique_ptr<AudioOutputStream> out_stream = AudioOutputStream::create (outfile, in_stream->n_channels(),
                                                                             in_stream->sample_rate(), out_bit_depth,
                                                                             out_encoding, in_stream->n_frames(), err);
  if (!out_stream)
    {
      error ("quiltone: error writing to %s: %s\n", outfile.c_str(), err.message());
      return 1;
    }

  info ("Input:        %s\n", Params::input_label.empty() ? infile.c_str() : Params::input_label.c_str());
  if (Params::input_format == Format::RAW)
    info_format ("Raw Input", Params::raw_input_format);
  info ("Output:       %s\n", Params::output_label.empty() ? outfile.c_str() : Params::output_label.c_str());
  if (Params::output_format == Format::RAW)
    info_format ("Raw Output", Params::raw_output_format);

  return add_stream_watermark (key, in_stream.get(), out_stream.get(), bits, 0);
}

int
add_stream_watermark (const Key& key, AudioInputStream *in, AudioOutputStream *out, const std::string& bits,
                      size_t zero_frames)
{
  const std::vector<int> payload = parse_payload (bits);
  if (payload.empty())
    return 1;

  if (in->sample_rate() != out->sample_rate())
    {
      error ("quiltone: input sample rate (%d) and output sample rate (%d) don't match\n", in->sample_rate(),
             out->sample_rate());
      return 1;
    }
  if (in->n_channels() != out->n_channels())
    {
      error ("quiltone: input channels (%d) and output channels (%d) don't match\n", in->n_channels(),
             out->n_channels());
      return 1;
    }

  const int    n_channels = in->n_channels();
  const int    sample_rate = in->sample_rate();
  const size_t n_frames = in->n_frames();
  const bool   length_known = n_frames != size_t (-1);
  const size_t frame_size = Params::frame_size;

  info ("Message:      %s\n", bit_vec_to_str (payload).c_str());
  info ("Strength:     %.6g\n\n", Params::water_delta * 1000);
  if (!length_known)
    {
      info ("Time:         unknown\n");
    }
  else
    {
      const size_t seconds = n_frames / sample_rate;
      info ("Time:         %zd:%02zd\n", seconds / 60, seconds % 60);
    }
  info ("Sample Rate:  %d\n", sample_rate);
  info ("Channels:     %d\n", n_channels);

  AudioBuffer        audio_buffer (n_channels);
  WatermarkResampler wm_resampler (n_channels, sample_rate, payload);
  if (!wm_resampler.init_ok())
    return 1;

  Limiter limiter (n_channels, sample_rate);
  limiter.set_block_size_ms (1000);
  limiter.set_ceiling (0.99f);

  size_t total_input_frames = 0;
  size_t total_output_frames = 0;
  size_t zero_frames_in = zero_frames;
  size_t zero_frames_out = zero_frames;
  double energy_in = 0;
  double energy_wm = 0;

  if (zero_frames >= frame_size)
    {
      const size_t zeros = zero_frames / frame_size * frame_size;
      total_input_frames += zeros;

      const size_t wm_zeros = wm_resampler.skip (zeros);
      audio_buffer.write_frames (std::vector<float> ((zeros - wm_zeros) * n_channels));

      const size_t out = limiter.skip (wm_zeros);
      assert (out < zero_frames_out);
      zero_frames_out -= out;
      total_output_frames += out;
      zero_frames_in -= zeros;
    }

  // What has to flow through after the end of the input before the output
  // has caught up: the limiter's two blocks, the synthesis frame and the
  // resampler filters. Anything far beyond is a stalled pipeline.
  const size_t max_flush_frames = 4 * size_t (sample_rate) + 64 * frame_size;
  size_t       flush_frames = 0;
  bool         input_ended = false;

  // both reused from one frame to the next: a read replaces the samples
  std::vector<float> samples;
  std::vector<float> limited;
  while (true)
    {
      // once ended, the input is not asked again (a terminal would wait for more)
      if (input_ended)
        {
          samples.clear();
        }
      else
        {
          Error err (Error::Code::NONE);
          if (zero_frames_in > 0)
            {
              err = in->read_frames (samples, frame_size - zero_frames_in);
              samples.insert (samples.begin(), zero_frames_in * n_channels, 0.0f);
              zero_frames_in = 0;
            }
          else
            {
              err = in->read_frames (samples, frame_size);
            }
          if (err)
            {
              error ("quiltone: input stream read failed: %s\n", err.message());
              return 1;
            }
        }
      const size_t frames_read = samples.size() / n_channels;
      total_input_frames += frames_read;

      if (frames_read < frame_size)
        {
          input_ended = true;
          if (total_input_frames == total_output_frames)
            break;

          // zeros flush the delays of generator, resamplers and limiter
          flush_frames += frame_size - frames_read;
          assert (flush_frames <= max_flush_frames);
          samples.resize (frame_size * n_channels);
        }
      audio_buffer.write_frames (samples);

      std::vector<float>       out_samples = wm_resampler.run (key, samples);
      const std::vector<float> orig_samples = audio_buffer.read_frames (out_samples.size() / n_channels);
      assert (out_samples.size() == orig_samples.size());

      if (Params::snr)
        {
          for (size_t i = 0; i < orig_samples.size(); i++)
            {
              energy_in += double (orig_samples[i]) * orig_samples[i];
              energy_wm += double (out_samples[i]) * out_samples[i];
            }
        }
      // the mark is added where it was made
      add_values (out_samples.data(), orig_samples.data(), out_samples.size());

      if (!Params::test_no_limiter)
        limiter.process (out_samples, limited);
      std::vector<float>& output = Params::test_no_limiter ? out_samples : limited;

      // the flushing zeros must not make the output longer than the input
      const size_t max_frames = total_input_frames - total_output_frames;
      if (output.size() > max_frames * n_channels)
        output.resize (max_frames * n_channels);

      const size_t drop_frames = std::min (output.size() / n_channels, zero_frames_out);
      if (drop_frames > 0)
        {
          output.erase (output.begin(), output.begin() + drop_frames * n_channels);
          total_output_frames += drop_frames;
          zero_frames_out -= drop_frames;
        }

      Error err = out->write_frames (output);
      if (err)
        {
          error ("quiltone output write failed: %s\n", err.message());
          return 1;
        }
      total_output_frames += output.size() / n_channels;
    }

  if (Params::snr)
    info ("SNR:          %f dB\n", 10 * log10 (energy_in / energy_wm));
  info ("Data Blocks:  %d\n", wm_resampler.data_blocks());

  if (length_known && n_frames + zero_frames != total_output_frames)
    {
      const std::string message = string_printf ("unexpected EOF; input frames (%zd) != output frames (%zd)",
                                                 n_frames + zero_frames, total_output_frames);
      if (Params::strict)
        {
          error ("quiltone: error: %s\n", message.c_str());
          return 1;
        }
      warning ("quiltone: warning: %s\n", message.c_str());
    }

  Error err = out->close();
  if (err)
    {
      error ("quiltone: closing output stream failed: %s\n", err.message());
      return 1;
    }
  return 0;
}
