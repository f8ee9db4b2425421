/*
 * Computes a watermark as a separate signal: for a frame of input it returns the change to add,
 * not the changed audio. The key and the payload bits become two tables, for A and B blocks, that
 * say which bands of a frame go up or down. The running frame number picks a row, the row scales
 * the frame's spectrum, and the difference is transformed back and cross-faded with its
 * neighbours. At other sample rates a resampler pair wraps this path. Both run and skip move the
 * frame number on, so they must be called in stream order.
 */
#include "watermarkgen.hh"
#include "payloadcode.hh"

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
      // memcpy allows unaligned addresses, which do occur: with 1024-value frames the window
      // starts at index 922, not a multiple of four.
      Float4 a, s, w;
      memcpy (&a, acc + i, sizeof (a));
      memcpy (&s, signal + i, sizeof (s));
      memcpy (&w, window + i, sizeof (w));
      a += s * w;
      memcpy (acc + i, &a, sizeof (a));
    }
  // The last zero to three values; a span of 102 takes 25 vector steps and leaves two for this
  // loop.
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
      // Position in frames relative to the middle frame: -1 at the start of the window, 0 and 1 at
      // the middle frame's edges, just under 2 at the end.
      double x = (double (i) - double (frame_size)) / frame_size;
      // Mirrors the second half, so the fade-out is the fade-in reversed.
      if (x > 0.5)
        x = 1 - x;

      double b;
      // The fade spans a tenth of a frame on both sides of an edge. At the edge x is 0, b is 0.5
      // and the weight is 0.5. Two adjacent frames' weights there add up to 1, so the cross-fade
      // keeps the level.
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
  // With 1024-value frames the remaining span is 922 up to, not including, 2151.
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
      // The freed last frame must be cleared, as add_windowed adds to what is there; it receives
      // this frame's fade-out.
      std::fill (acc + 2 * frame_size, acc + channel_values, 0.0f);

      assert (fft_delta[c].size() == spectrum_bins);
      std::copy (fft_delta[c].begin(), fft_delta[c].end(), ifft_in);
      m_fft_processor.ifft();

      // the 1024 values are one period, used for all three frames
      for (size_t p = 0; p < 3; p++)
        {
          // Limits the window's span to frame p; subtracting p * frame_size below maps the index
          // back into the one period. So the fade-in before the frame uses the end of the period
          // and the fade-out after it uses the start, which continues the waveform across the
          // edges.
          const size_t begin = std::max (m_window_begin, p * frame_size);
          const size_t end = std::min (m_window_end, (p + 1) * frame_size);
          if (begin < end)
            add_windowed (acc + begin, ifft_out + begin - p * frame_size, m_window.data() + begin, end - begin);
        }
    }
  // After the first call the front of the accumulator holds just the fade-in ahead of the stream's
  // first frame. Dropping it makes the returned signal start with frame 0, one call late.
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
          // Indices 0 to 3 pick from l and 4 to 7 from r: lo is l0 r0 l1 r1 and hi is l2 r2 l3 r3.
          // The loop has no remainder step, so frame_size must be a multiple of four.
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

// Gives the number of frames that run would return for this many frames of silence, without
// computing them: as the first call, 3072 gives 2048 with 1024-value frames, later 3072 stays
// 3072. The accumulator is not moved on, so this fits silence ahead of the first run, while it
// still holds zeros.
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

/* ---- frame modulation tables ---- */

void
prepare_frame_mod (UpDownGen& gen, int f, FrameModRow& row, int bit)
{
  std::array<int, Params::bands_per_frame> up, down;
  gen.get (f, up, down);

  for (size_t b = 0; b < Params::bands_per_frame; b++)
    {
      // A 0 bit swaps the two band sets rather than leaving them unmarked, so both bit values
      // change the same bands. Bands in neither set keep their entry.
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
      // The bands are drawn for the running index i, while the row written is the keyed position
      // of that sync frame. In an A block, i = 90 gives 90 / 85 = 1 and so bit 1; in a B block it
      // gives bit 0.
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
      // When the caller supplies entries, new_entries stays empty and the reference below binds to
      // the caller's list without a copy. That list must have been made with the same key.
      const std::vector<MixEntry> new_entries = mix_entries ? std::vector<MixEntry>() : gen_mix_entries (key);
      const std::vector<MixEntry>& entries = mix_entries ? *mix_entries : new_entries;
      for (size_t i = 0; i < data_frames; i++)
        {
          const int bit = coded_bits[i / frames_per_bit];
          for (size_t j = 0; j < Params::bands_per_frame; j++)
            {
              // Entries lie in groups of bands_per_frame per data frame i, but an entry names its
              // own row, so the bands of one coded bit can land in different frames.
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
  // Starts from NONE everywhere, because the marking functions write just the bands they change
  // and assert that the rows exist.
  table.assign (mark_sync_frame_count() + mark_data_frame_count(), FrameModRow (frame_mod_bins, FrameMod::NONE));

  // The block type goes into the encoder, so A and B tables are built from separate encodings of
  // the same payload. The keyed reordering has to precede mark_data, which takes bits by position.
  std::vector<int> coded_bits = code_encode (ab ? ConvBlockType::b : ConvBlockType::a, bits);
  coded_bits = randomize_bit_order (key, coded_bits, true);

  mark_sync (key, table, ab);
  mark_data (key, table, coded_bits, mix_entries);
}

void
apply_frame_mod (const FrameModRow& frame_mod, const std::vector<std::complex<float>>& fft_out,
                 std::vector<std::complex<float>>& fft_delta)
{
  // Bins at or below this are left alone: for a magnitude of 0 the negative exponent would give
  // infinity, and 0 times infinity is not a number.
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
          // If water_delta were 0.01, a magnitude of 0.01 would give about 1.047 for UP and 0.955
          // for DOWN. Storing factor - 1 times the bin leaves the change alone, about +4.7% or
          // -4.5% of it.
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
  // The padding must be shorter than a block, so that the start lies inside the B block and the
  // first boundary ends the padding. The local copy is unused when NDEBUG removes the assert.
  [[maybe_unused]] const size_t frames_per_block = m_frames_per_block;
  assert (frames_per_block > Params::frames_pad_start);
}

const FrameModRow&
WatermarkGen::get_frame_mod (const Key& key)
{
  // Position within an A block followed by a B block; the lower half selects the A table.
  const size_t i = m_frame_number % (2 * m_frames_per_block);
  FrameModTable& table = i < m_frames_per_block ? m_a_table : m_b_table;
  // A table is built once and the key is not looked at again afterwards, so one generator must be
  // used with one key throughout.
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

  // Has to come before the frame number is advanced below, or the frame would get its successor's
  // row.
  const FrameModRow& frame_mod = get_frame_mod (key);
  for (int c = 0; c < m_n_channels; c++)
    {
      // The buffer is reused and apply_frame_mod skips unmarked and near-silent bins, so changes
      // from the previous frame would otherwise remain.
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

  // Keeps the block position in step with the input. m_completed_blocks is not touched, so blocks
  // passed over whole are not counted by data_blocks.
  m_frame_number += zeros / Params::frame_size;
  return m_synth.skip (zeros);
}

// Padding alone gives 1 - 1 = 0 and one block after it 2 - 1 = 1; the max covers the time before
// the first boundary, when the count is 0.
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

// To be checked before run or skip, which use both converters without a null test.
bool
WatermarkResampler::init_ok() const
{
  return !m_need_resampler || (m_in_resampler && m_out_resampler);
}

std::vector<float>
WatermarkResampler::run (const Key& key, const std::vector<float>& samples)
{
  // Without conversion the input must be exactly one frame, as the generator asserts; with it, any
  // amount can be written.
  if (!m_need_resampler)
    return m_wm_gen.run (key, samples);

  m_in_resampler->write_frames (samples);
  // Takes whole frames and leaves the rest in the converter for the next call: with 1024-value
  // frames, 1500 readable frames give one pass and leave 476. The result can therefore be empty or
  // vary in length.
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
  // Evaluated from the inside out, in the order of run: the count one stage yields is the silence
  // the next receives. The generator asserts whole frames, so the input converter must return a
  // multiple of frame_size.
  return m_out_resampler->skip (m_wm_gen.skip (m_in_resampler->skip (zeros)));
}

int
WatermarkResampler::data_blocks() const
{
  return m_wm_gen.data_blocks();
}
