/*
 * Derives the mark's layout from the key and provides the analysis that reads audio in that
 * layout. BitPosGen places sync and data frames in a block, UpDownGen picks the bands of a frame,
 * and gen_mix_entries() joins both into one shuffled list. Each draws from its own Random stream,
 * and the order of the draws is part of the layout: changing it breaks the match between embedder
 * and detector. FFTAnalyzer turns interleaved samples into one spectrum per frame and channel,
 * using the window built here.
 */
#include "wmcommon.hh"
#include "payloadcode.hh"
#include "utils.hh"
#include "wavdata.hh"

#include <cassert>
#include <cmath>
#include <cstring>

size_t
mark_sync_frame_count()
{
  return 510;
}

size_t
mark_data_frame_count()
{
  return code_size (ConvBlockType::a, Params::payload_size) * Params::frames_per_bit;
}

int
max_frames_per_bit()
{
  // Solves the block length, sync frames plus code size times frames per bit, for the last factor.
  // The division rounds down to stay within the limit: with a maximum of 3000 and a code size of
  // 858, (3000 - 510) / 858 gives 2. The maximum must not be below the sync frame count, as the
  // subtraction is unsigned.
  return (Params::max_block_frames - mark_sync_frame_count()) / code_size (ConvBlockType::a, Params::payload_size);
}

size_t
frame_count (const WavData& wav_data)
{
  // An incomplete frame at the end is not counted: with frames of 1024 samples, 2500 samples per
  // channel give 2.
  return wav_data.n_frames() / Params::frame_size;
}

// Shuffles all positions of the block once. The first 510 entries then serve the sync frames and
// the rest the data frames, so no position is used twice.
BitPosGen::BitPosGen (const Key& key) :
  m_frame_pos (mark_sync_frame_count() + mark_data_frame_count())
{
  for (size_t i = 0; i < m_frame_pos.size(); i++)
    m_frame_pos[i] = i;

  Random random (key, 0, Random::Stream::frame_position);
  random.shuffle (m_frame_pos);
}

int
BitPosGen::sync_frame (int f) const
{
  assert (f >= 0 && size_t (f) < mark_sync_frame_count());
  return m_frame_pos[f];
}

int
BitPosGen::data_frame (int f) const
{
  assert (f >= 0 && size_t (f) < m_frame_pos.size() - mark_sync_frame_count());
  return m_frame_pos[mark_sync_frame_count() + f];
}

UpDownGen::UpDownGen (const Key& key, Random::Stream stream) :
  m_stream (stream),
  m_random (key, 0, stream),
  bands_reorder (Params::max_band - Params::min_band + 1)
{
}

void
UpDownGen::get (int f, std::array<int, Params::bands_per_frame>& up, std::array<int, Params::bands_per_frame>& down)
{
  // Back to ascending order before every shuffle. Together with the reseeding this makes the bands
  // depend on key, stream and f alone, not on earlier calls, so frames can be asked for in any
  // order.
  for (size_t i = 0; i < bands_reorder.size(); i++)
    bands_reorder[i] = Params::min_band + i;

  // one generator reseeded per frame is much cheaper than a new one
  m_random.seed (int64_t (f), m_stream);
  m_random.shuffle (bands_reorder);

  // Up and down bands are neighbouring slices of one permutation, so no band is both. With bins 20
  // to 100 there are 81 bands, of which 30 go up, 30 go down and 21 stay unused.
  assert (2 * Params::bands_per_frame < bands_reorder.size());
  for (size_t i = 0; i < Params::bands_per_frame; i++)
    {
      up[i] = bands_reorder[i];
      down[i] = bands_reorder[Params::bands_per_frame + i];
    }
}

std::vector<MixEntry>
gen_mix_entries (const Key& key)
{
  const int n_frames = mark_data_frame_count();

  UpDownGen up_down_gen (key, Random::Stream::data_up_down);
  BitPosGen bit_pos_gen (key);

  std::vector<MixEntry> entries;
  entries.reserve (size_t (n_frames) * Params::bands_per_frame);
  for (int f = 0; f < n_frames; f++)
    {
      std::array<int, Params::bands_per_frame> up, down;
      up_down_gen.get (f, up, down);

      // Bands are drawn for the data frame's index f, while the entry stores its keyed position in
      // the block.
      const int pos = bit_pos_gen.data_frame (f);
      for (size_t b = 0; b < Params::bands_per_frame; b++)
        entries.push_back ({ pos, up[b], down[b] });
    }
  Random random (key, 0, Random::Stream::mix_entries);
  // Spreads the entries of each coded bit over many frames and bands, rather than leaving them in
  // frame order.
  random.shuffle (entries);
  return entries;
}

std::vector<int>
parse_payload (const std::string& bits)
{
  const std::vector<int> in_bits = bit_str_to_vec (bits);
  if (in_bits.empty())
    {
      error ("quiltone: cannot parse bits '%s'\n", bits.c_str());
      return {};
    }
  if ((Params::payload_short || Params::strict) && in_bits.size() != Params::payload_size)
    {
      error ("quiltone: number of message bits must match payload size (%zd bits)\n", Params::payload_size);
      return {};
    }
  if (in_bits.size() > Params::payload_size)
    {
      error ("quiltone: number of bits in message '%s' larger than payload size\n", bits.c_str());
      return {};
    }
  std::vector<int> payload (Params::payload_size);
  // A shorter message is repeated from its start: with a payload size of 128, 32 message bits
  // appear four times. If the size is no multiple, the last copy is cut off.
  for (size_t i = 0; i < payload.size(); i++)
    payload[i] = in_bits[i % in_bits.size()];
  return payload;
}

double
window_cos (double x)
{
  // The cosine is periodic and would rise again outside -1 to 1. Inside, the window is 1 at 0, 0.5
  // at -0.5 and 0.5, and 0 at both ends.
  if (fabs (x) > 1)
    return 0;
  return 0.5 * cos (M_PI * x) + 0.5;
}

/* The windowing loop is hot. Mono is a plain loop the compiler vectorizes;
 * stereo picks one channel out of interleaved pairs with vector shuffles
 * (loading only values of the frame itself). The products are the same as
 * those of the plain loop. */
typedef float v4sf __attribute__ ((vector_size (16)));
typedef int   v4si __attribute__ ((vector_size (16)));

// Handles four stereo frames per step. a and b hold eight interleaved values; LANE 0 picks indices
// 0, 2, 4, 6 and LANE 1 picks 1, 3, 5, 7. memcpy() allows pointers that are not aligned to 16
// bytes. The frame size must be a multiple of 4.
template<int LANE> static void
window_stereo (const float *__restrict frame, const float *__restrict window, float *__restrict out)
{
  for (size_t x = 0; x < Params::frame_size; x += 4)
    {
      v4sf a, b, w;
      memcpy (&a, frame + 2 * x, sizeof (a));
      memcpy (&b, frame + 2 * x + 4, sizeof (b));
      memcpy (&w, window + x, sizeof (w));
      const v4sf r = __builtin_shuffle (a, b, v4si { LANE, LANE + 2, LANE + 4, LANE + 6 }) * w;
      memcpy (out + x, &r, sizeof (r));
    }
}

void
window_frame (const float *__restrict frame, size_t n_channels, int channel, const float *__restrict window,
              float *__restrict out)
{
  constexpr size_t n = Params::frame_size;
  if (n_channels == 1)
    {
      for (size_t x = 0; x < n; x++)
        out[x] = frame[x] * window[x];
    }
  else if (n_channels == 2)
    {
      if (channel == 0)
        window_stereo<0> (frame, window, out);
      else
        window_stereo<1> (frame, window, out);
    }
  else
    {
      for (size_t x = 0; x < n; x++)
        out[x] = frame[x * n_channels + channel] * window[x];
    }
}

std::vector<float>
FFTAnalyzer::gen_normalized_window (size_t n)
{
  std::vector<float> window (n);
  const double half = n / 2.0;

  double window_weight = 0;
  for (size_t i = 0; i < n; i++)
    {
      const double w = window_cos ((double (i) - half) / half);
      window[i] = w;
      window_weight += w;
    }
  // Scales the sum to 2. For n = 4 the raw values are 0, 0.5, 1 and 0.5, which already sum to 2,
  // so the scale is 1.
  const double scale = 2 / window_weight;
  for (float& w : window)
    w = w * scale;
  return window;
}

FFTAnalyzer::FFTAnalyzer (int n_channels) :
  m_n_channels (n_channels),
  m_window (gen_normalized_window (Params::frame_size)),
  m_fft_processor (Params::frame_size)
{
}

std::vector<std::vector<std::complex<float>>>
FFTAnalyzer::run_fft (const std::vector<float>& samples, size_t start_index)
{
  assert (samples.size() >= (Params::frame_size + start_index) * m_n_channels);

  // Both buffers belong to the FFT processor and are reused for every channel, so each spectrum is
  // copied out before the next transform overwrites it.
  float *in = m_fft_processor.in();
  const std::complex<float> *out = m_fft_processor.out();

  std::vector<std::vector<std::complex<float>>> fft_out;
  fft_out.reserve (m_n_channels);
  for (int c = 0; c < m_n_channels; c++)
    {
      window_frame (&samples[start_index * m_n_channels], m_n_channels, c, m_window.data(), in);
      m_fft_processor.fft();
      fft_out.emplace_back (out, out + Params::frame_size / 2 + 1);
    }
  return fft_out;
}

std::vector<std::vector<std::complex<float>>>
FFTAnalyzer::fft_range (const std::vector<float>& samples, size_t start_index, size_t frame_count)
{
  std::vector<std::vector<std::complex<float>>> fft_out;

  // a partial range would shift every later frame: none at all instead
  if ((start_index + frame_count * Params::frame_size) * m_n_channels > samples.size())
    return fft_out;

  fft_out.reserve (frame_count * m_n_channels);
  for (size_t f = 0; f < frame_count; f++)
    {
      // Frames follow each other without overlap, each starting Params::frame_size samples after
      // the one before.
      auto frame = run_fft (samples, start_index + f * Params::frame_size);
      for (auto& spectrum : frame)
        fft_out.push_back (std::move (spectrum));
    }
  return fft_out;
}
