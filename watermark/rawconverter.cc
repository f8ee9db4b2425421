/*
 * Turns float samples into PCM bytes and back. RawConverter::create() maps the run-time bit depth,
 * byte order and encoding onto one instantiation of RawConverterImpl, so the per-sample loops have
 * their layout fixed at compile time. Integer samples pass through a 32-bit word that holds them
 * in its top bits, which lets one scale factor serve each width; signed little-endian 16-bit has a
 * shorter path of its own. Floats travel as their IEEE bit image. Converters keep no state between
 * calls. check_raw_format() refuses only a zero bit depth; whether a depth is supported is settled
 * in create().
 */
#include "rawconverter.hh"
#include "sampleclip.hh"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

// Float bits are written through their integer image, so the result must be
// IEEE single / double on every build.
static_assert (std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

template<int bits, RawFormat::Endian endian, Encoding encoding>
class RawConverterImpl : public RawConverter
{
  // An unsupported width fails to compile here, which is why the factory functions below guard
  // each make_unique with if constexpr: a plain if would still instantiate the class.
  static_assert (encoding == Encoding::FLOAT ? (bits == 32 || bits == 64)
                                             : (bits == 8 || bits == 16 || bits == 24 || bits == 32));

  static constexpr int sample_width = bits / 8;

  // shift of byte k of a sample within the (top-aligned) 32-bit word
  static constexpr int
  int_shift (int k)
  {
    // Little-endian 24-bit gives shifts 8, 16, 24 for bytes 0, 1, 2 and big-endian gives 24, 16,
    // 8; both leave the low 8 bits of the word unused.
    return endian == RawFormat::Endian::LITTLE ? 32 - bits + 8 * k : 24 - 8 * k;
  }
  // shift of byte k of a float's bit image of sample_width bytes
  static constexpr int
  float_shift (int k)
  {
    // No top alignment here, as the image fills its width exactly: a big-endian 32-bit float uses
    // shifts 24, 16, 8, 0.
    return endian == RawFormat::Endian::LITTLE ? 8 * k : 8 * (sample_width - 1 - k);
  }
  // This layout is converted straight to 16 bits; the other 16-bit layouts are converted to 32
  // bits and keep the upper half.
  static constexpr bool int16_path = bits == 16 && endian == RawFormat::Endian::LITTLE &&
                                     encoding == Encoding::SIGNED;
public:
  void
  to_raw (const float *samples, unsigned char *output_bytes, size_t n_values) override
  {
    assert ((uintptr_t (output_bytes) & (sample_width - 1)) == 0);

    unsigned char *out = output_bytes;
    for (size_t i = 0; i < n_values; i++)
      {
        if constexpr (encoding == Encoding::FLOAT)
          {
            const float x = float_clip (samples[i]);
            uint64_t word;
            if constexpr (bits == 32)
              {
                uint32_t w;
                memcpy (&w, &x, 4);
                word = w;
              }
            else
              {
                const double d = x;
                memcpy (&word, &d, 8);
              }
            // Shifting the value of the word, instead of copying its memory, makes the output byte
            // order independent of the host.
            for (int k = 0; k < sample_width; k++)
              out[k] = (word >> float_shift (k)) & 0xff;
          }
        else if constexpr (int16_path)
          {
            const uint16_t v = uint16_t (float_to_int_clip<16> (samples[i]));
            out[0] = v & 0xff;
            out[1] = v >> 8;
          }
        else
          {
            // Narrower widths keep only the top bytes of this value; the lower bits are cut off,
            // not rounded.
            uint32_t v = uint32_t (float_to_int_clip<32> (samples[i]));
            // Flipping the top bit moves zero to mid-scale: an integer 0 becomes 0x80000000, so in
            // unsigned 8-bit it is the byte 0x80.
            if constexpr (encoding == Encoding::UNSIGNED)
              v ^= 0x80000000;
            for (int k = 0; k < sample_width; k++)
              out[k] = (v >> int_shift (k)) & 0xff;
          }
        out += sample_width;
      }
  }
  void
  from_raw (const unsigned char *input_bytes, float *samples, size_t n_values) override
  {
    assert ((uintptr_t (input_bytes) & (sample_width - 1)) == 0);

    const unsigned char *in = input_bytes;
    for (size_t i = 0; i < n_values; i++)
      {
        // Stored floats are handed on without the float_clip() call of to_raw(), so values beyond
        // full scale and NaN can come out.
        if constexpr (encoding == Encoding::FLOAT)
          {
            uint64_t word = 0;
            for (int k = 0; k < sample_width; k++)
              word |= uint64_t (in[k]) << float_shift (k);
            if constexpr (bits == 32)
              {
                const uint32_t w = word;
                float x;
                memcpy (&x, &w, 4);
                samples[i] = x;
              }
            else
              {
                double d;
                memcpy (&d, &word, 8);
                samples[i] = float (d);
              }
          }
        else if constexpr (int16_path)
          {
            // The step through uint16_t lets the sign bit take effect: bytes 0x00 0xC0 make
            // 0xC000, which is -16384 and becomes -0.5.
            const int16_t v = int16_t (uint16_t (in[0] | (in[1] << 8)));
            samples[i] = v * (1.0f / 32768);
          }
        else
          {
            uint32_t u = 0;
            for (int k = 0; k < sample_width; k++)
              u |= uint32_t (in[k]) << int_shift (k);
            if constexpr (encoding == Encoding::UNSIGNED)
              u ^= 0x80000000;
            // With the sample in the top bits the sign is already in place and 2^31 is full scale
            // for each width: 24-bit little-endian 00 00 40 gives 0x40000000, or 0.5. A 32-bit
            // 0x7fffffff rounds up to exactly 1.0 in float.
            samples[i] = float (int32_t (u)) * (1.0f / 2147483648.0f);
          }
        in += sample_width;
      }
  }
};

// Bounds on a layout, so that a frame size can never overflow or be zero.
static constexpr int max_channels = 1024;

Error
check_raw_format (const RawFormat& format, const std::string& prefix)
{
  // Zero is reported as missing before the range checks, so those only meet negative or too large
  // values.
  if (format.n_channels() == 0)
    return Error (prefix + ": missing number of channels");
  if (format.bit_depth() == 0)
    return Error (prefix + ": missing bit depth");
  if (format.sample_rate() == 0)
    return Error (prefix + ": missing sample rate");
  if (format.n_channels() < 1 || format.n_channels() > max_channels)
    return Error (prefix + string_printf (": unsupported number of channels %d", format.n_channels()));
  if (format.sample_rate() < 1)
    return Error (prefix + string_printf (": unsupported sample rate %d", format.sample_rate()));
  return Error::Code::NONE;
}

template<int bits, RawFormat::Endian endian> static std::unique_ptr<RawConverter>
create_with_bits_endian (const RawFormat& format)
{
  switch (format.encoding())
    {
      case Encoding::SIGNED:
        // For 64 bits the branch is discarded, which keeps the static_assert of the class from
        // firing; such a request ends in nullptr.
        if constexpr (bits <= 32)
          return std::make_unique<RawConverterImpl<bits, endian, Encoding::SIGNED>>();
        break;
      case Encoding::UNSIGNED:
        if constexpr (bits <= 32)
          return std::make_unique<RawConverterImpl<bits, endian, Encoding::UNSIGNED>>();
        break;
      case Encoding::FLOAT:
        if constexpr (bits == 32 || bits == 64)
          return std::make_unique<RawConverterImpl<bits, endian, Encoding::FLOAT>>();
        break;
    }
  return nullptr;
}

template<int bits> static std::unique_ptr<RawConverter>
create_with_bits (const RawFormat& format)
{
  switch (format.endian())
    {
      case RawFormat::Endian::LITTLE:
        return create_with_bits_endian<bits, RawFormat::Endian::LITTLE> (format);
      case RawFormat::Endian::BIG:
        return create_with_bits_endian<bits, RawFormat::Endian::BIG> (format);
    }
  return nullptr;
}

std::unique_ptr<RawConverter>
RawConverter::create (const RawFormat& format, Error& error)
{
  // Clears whatever the caller passed in; on return error is set exactly when the result is null.
  error = Error (Error::Code::NONE);

  const int bits = format.bit_depth();
  std::unique_ptr<RawConverter> converter;
  // The encoding selects the list of depths, because 64 bits exists only as float and 8, 16 and 24
  // only as integers.
  if (format.encoding() == Encoding::FLOAT)
    {
      if (bits == 32)
        converter = create_with_bits<32> (format);
      else if (bits == 64)
        converter = create_with_bits<64> (format);
      else
        {
          error = Error (string_printf ("unsupported bit depth %d for float encoding", bits));
          return nullptr;
        }
    }
  else
    {
      if (bits == 8)
        converter = create_with_bits<8> (format);
      else if (bits == 16)
        converter = create_with_bits<16> (format);
      else if (bits == 24)
        converter = create_with_bits<24> (format);
      else if (bits == 32)
        converter = create_with_bits<32> (format);
      else
        {
          error = Error (string_printf ("unsupported bit depth %d for signed/unsigned encoding", bits));
          return nullptr;
        }
    }
  // an endian or encoding value outside its enumeration
  if (!converter)
    error = Error (string_printf ("unsupported raw format (bit depth %d)", bits));
  return converter;
}
