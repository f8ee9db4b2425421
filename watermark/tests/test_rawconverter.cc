// Sample converters: exact round trips, the bytes of known values (clipping,
// rounding, offset binary, byte order) and the layouts that are refused.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rawconverter.hh"

namespace {

using Endian = RawFormat::Endian;

// Just the parts of a RawFormat that are varied here, short enough to write as a table entry.
struct Layout
{
  int      bits;
  Endian   endian;
  Encoding encoding;
};

// Names the layout in failure messages, for example "16 little signed"; the loops cover many
// layouts, and a bare value would not tell which one failed.
std::string
layout_name (const Layout& layout)
{
  const char *enc = layout.encoding == Encoding::FLOAT ? "float" :
                    layout.encoding == Encoding::UNSIGNED ? "unsigned" : "signed";
  return std::to_string (layout.bits) + (layout.endian == Endian::LITTLE ? " little " : " big ") + enc;
}

// Sets three properties and leaves the rest of the format at its defaults.
RawFormat
make_format (const Layout& layout)
{
  RawFormat format;
  format.set_bit_depth (layout.bits);
  format.set_endian (layout.endian);
  format.set_encoding (layout.encoding);
  return format;
}

// A refused layout is recorded as a failure, but the null pointer is still returned, because the
// fatal ASSERT macros cannot be used in a function that returns a value. Callers therefore check
// the result before they dereference it.
std::unique_ptr<RawConverter>
make_converter (const Layout& layout)
{
  Error error = Error::Code::NONE;
  auto converter = RawConverter::create (make_format (layout), error);
  EXPECT_FALSE (error) << layout_name (layout) << ": " << error.message();
  EXPECT_TRUE (converter) << layout_name (layout);
  return converter;
}

// The buffer is sized in bytes while the converter is told the number of samples: three 24-bit
// values need 9 bytes and a count of 3. The bit depth must be the one the converter was made for,
// or the buffer size is wrong.
std::vector<unsigned char>
to_bytes (RawConverter& converter, const std::vector<float>& values, int bits)
{
  std::vector<unsigned char> bytes (values.size() * bits / 8);
  converter.to_raw (values.data(), bytes.data(), values.size());
  return bytes;
}

// The reverse of to_bytes: 9 bytes at 24 bits give 9 / 3 = 3 samples. The depth must be a multiple
// of 8 and not 0, as it is used as a divisor in bytes.
std::vector<float>
from_bytes (RawConverter& converter, const std::vector<unsigned char>& bytes, int bits)
{
  std::vector<float> values (bytes.size() / (bits / 8));
  converter.from_raw (bytes.data(), values.data(), values.size());
  return values;
}

// Twenty layouts: for each byte order, four integer depths, signed and unsigned, and two float
// depths. The 8-bit ones appear under both orders although a single byte has none, so both
// settings must be accepted.
const std::vector<Layout> all_layouts = [] {
  std::vector<Layout> layouts;
  for (Endian endian : { Endian::LITTLE, Endian::BIG })
    {
      for (int bits : { 8, 16, 24, 32 })
        for (Encoding encoding : { Encoding::SIGNED, Encoding::UNSIGNED })
          layouts.push_back ({ bits, endian, encoding });
      for (int bits : { 32, 64 })
        layouts.push_back ({ bits, endian, Encoding::FLOAT });
    }
  return layouts;
}();

// Values the layout stores exactly: every integer step a float can hold
// (at most 24 significant bits), both ends of the range, and for floats
// arbitrary values within [-1, 1].
std::vector<float>
exact_values (const Layout& layout)
{
  // These fit even the coarsest layout: at 8 bits, -0.75 is the integer -96.
  std::vector<float> values { 0.0f, -1.0f, 0.5f, -0.5f, 0.25f, -0.75f };
  uint32_t state = 12345;
  // A small linear congruential generator that relies on unsigned wrap-around. With its fixed
  // start, every run and every layout sees the same sequence, so a failure can be repeated.
  auto next = [&state] { state = state * 1664525 + 1013904223; return state; };

  if (layout.encoding == Encoding::FLOAT)
    {
      values.push_back (1.0f);
      values.push_back (std::numeric_limits<float>::min());        // smallest normal
      values.push_back (std::numeric_limits<float>::denorm_min());
      // Only float layouts can keep the sign of zero, so this value is not in the integer lists.
      values.push_back (-0.0f);
      // Dividing a signed 32-bit integer by 2^31 stays within [-1, 1], so the clipping on write
      // does not change these values.
      for (int i = 0; i < 1000; i++)
        values.push_back ((int32_t (next()) / 2147483648.0f));
      return values;
    }
  // A float has 24 significant bits, so for 32-bit samples the grid is that of 24 bits; finer
  // 32-bit values are added separately.
  const int   step_bits = std::min (layout.bits, 24);
  // For 8 bits the step is 1/128 and max_k is 127, so the largest positive value is 127/128. 1.0
  // is left out of the integer lists because it would be clipped and not come back.
  const float step = std::ldexp (1.0f, -(step_bits - 1));
  const int   max_k = (1 << (step_bits - 1)) - 1;
  values.push_back (max_k * step);       // largest positive value
  values.push_back (-max_k * step);
  values.push_back (step);
  values.push_back (-step);
  if (layout.bits == 32)
    {
      // 32-bit samples are exact where the integer has at most 24 significant bits
      values.push_back (std::ldexp (1.0f, -31));
      values.push_back (-std::ldexp (1.0f, -31));
      values.push_back (std::ldexp (float (0xffffff), -31));
      // 2^-27 is 16 steps of a 32-bit sample, so this is the integer -0xabcdef0: more than 24 bits
      // long, yet with only 24 significant ones.
      values.push_back (std::ldexp (-float (0xabcdef), -27));
    }
  // The remainder runs from 0 to 2 * max_k and is shifted to -max_k to max_k. The 64-bit type
  // keeps the subtraction signed. The integer is multiplied last, so a zero comes out as +0.0, as
  // the sign check of the round trip needs.
  for (int i = 0; i < 1000; i++)
    values.push_back (int (int64_t (next() % (2 * max_k + 1)) - max_k) * step);
  return values;
}

TEST (RawConverter, RoundTripIsExactForEveryLayout)
{
  for (const Layout& layout : all_layouts)
    {
      auto converter = make_converter (layout);
      ASSERT_TRUE (converter);

      const std::vector<float> values = exact_values (layout);
      const std::vector<float> back = from_bytes (*converter, to_bytes (*converter, values, layout.bits), layout.bits);
      ASSERT_EQ (back.size(), values.size());
      for (size_t i = 0; i < values.size(); i++)
        {
          // Fatal, so a broken layout stops at its first wrong value instead of reporting a
          // thousand.
          ASSERT_EQ (back[i], values[i]) << layout_name (layout) << " value " << values[i];
          // Needed besides the comparison above, because -0.0 and 0.0 compare equal.
          ASSERT_EQ (std::signbit (back[i]), std::signbit (values[i])) << layout_name (layout);
        }
    }
}

TEST (RawConverter, WritesKnownBytes)
{
  // Tells the two roundings apart: truncation gives 0, while keeping the top bits gives -1, the
  // bytes ff ff.
  const float below_zero_16 = -0.6f / 32768;  // between the 16-bit steps -1 and 0
  // Not a number is expected to become silence: 0 in signed layouts and the midpoint, such as 0x80
  // for 8 bits, in unsigned ones.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    Layout                     layout;
    float                      value;
    std::vector<unsigned char> bytes;
  };
  // Unsigned samples are the signed ones moved up by half the range: 0.5 at 16 bits is 0x4000 +
  // 0x8000 = 0xc000, stored as 00 c0 in little-endian order. The 64-bit entry for 0.1f ends in
  // zero bytes because the float's shorter mantissa is widened, not replaced by the closer double
  // value of 0.1.
  const std::vector<Case> cases = {
    // 16-bit little-endian signed: its own path, truncation toward zero
    { { 16, Endian::LITTLE, Encoding::SIGNED }, 1.0f, { 0xff, 0x7f } },
    { { 16, Endian::LITTLE, Encoding::SIGNED }, -1.0f, { 0x00, 0x80 } },
    { { 16, Endian::LITTLE, Encoding::SIGNED }, 2.0f, { 0xff, 0x7f } },
    { { 16, Endian::LITTLE, Encoding::SIGNED }, -2.0f, { 0x00, 0x80 } },
    { { 16, Endian::LITTLE, Encoding::SIGNED }, below_zero_16, { 0x00, 0x00 } },
    { { 16, Endian::LITTLE, Encoding::SIGNED }, 0.5f, { 0x00, 0x40 } },
    { { 16, Endian::LITTLE, Encoding::SIGNED }, nan, { 0x00, 0x00 } },
    // the general rule keeps the top bits: rounding toward minus infinity
    { { 16, Endian::BIG, Encoding::SIGNED }, below_zero_16, { 0xff, 0xff } },
    { { 16, Endian::BIG, Encoding::SIGNED }, 1.0f, { 0x7f, 0xff } },
    { { 16, Endian::BIG, Encoding::SIGNED }, -2.0f, { 0x80, 0x00 } },
    { { 16, Endian::BIG, Encoding::UNSIGNED }, 0.0f, { 0x80, 0x00 } },
    { { 16, Endian::LITTLE, Encoding::UNSIGNED }, 0.5f, { 0x00, 0xc0 } },
    { { 24, Endian::LITTLE, Encoding::SIGNED }, -0.6f / 8388608, { 0xff, 0xff, 0xff } },
    { { 24, Endian::LITTLE, Encoding::SIGNED }, 0.5f, { 0x00, 0x00, 0x40 } },
    { { 24, Endian::BIG, Encoding::SIGNED }, 0.5f, { 0x40, 0x00, 0x00 } },
    { { 24, Endian::BIG, Encoding::SIGNED }, nan, { 0x00, 0x00, 0x00 } },
    { { 24, Endian::LITTLE, Encoding::UNSIGNED }, -1.0f, { 0x00, 0x00, 0x00 } },
    { { 24, Endian::LITTLE, Encoding::UNSIGNED }, 1.0f, { 0xff, 0xff, 0xff } },
    { { 32, Endian::LITTLE, Encoding::SIGNED }, 1.0f, { 0xff, 0xff, 0xff, 0x7f } },
    { { 32, Endian::LITTLE, Encoding::SIGNED }, -3.0f, { 0x00, 0x00, 0x00, 0x80 } },
    { { 32, Endian::BIG, Encoding::SIGNED }, 0.25f, { 0x20, 0x00, 0x00, 0x00 } },
    { { 32, Endian::BIG, Encoding::UNSIGNED }, 0.0f, { 0x80, 0x00, 0x00, 0x00 } },
    { { 32, Endian::LITTLE, Encoding::UNSIGNED }, nan, { 0x00, 0x00, 0x00, 0x80 } },
    { { 8, Endian::LITTLE, Encoding::UNSIGNED }, 0.0f, { 0x80 } },
    { { 8, Endian::BIG, Encoding::UNSIGNED }, -1.0f, { 0x00 } },
    { { 8, Endian::LITTLE, Encoding::SIGNED }, 1.0f, { 0x7f } },
    { { 8, Endian::BIG, Encoding::SIGNED }, -0.5f, { 0xc0 } },
    { { 8, Endian::LITTLE, Encoding::UNSIGNED }, nan, { 0x80 } },
    // floats: IEEE bits, clipped to [-1, 1] on write
    { { 32, Endian::LITTLE, Encoding::FLOAT }, 0.5f, { 0x00, 0x00, 0x00, 0x3f } },
    { { 32, Endian::BIG, Encoding::FLOAT }, 0.5f, { 0x3f, 0x00, 0x00, 0x00 } },
    { { 32, Endian::LITTLE, Encoding::FLOAT }, 2.0f, { 0x00, 0x00, 0x80, 0x3f } },
    { { 32, Endian::BIG, Encoding::FLOAT }, -7.0f, { 0xbf, 0x80, 0x00, 0x00 } },
    { { 64, Endian::LITTLE, Encoding::FLOAT }, 1.0f, { 0, 0, 0, 0, 0, 0, 0xf0, 0x3f } },
    { { 64, Endian::BIG, Encoding::FLOAT }, -1.5f, { 0xbf, 0xf0, 0, 0, 0, 0, 0, 0 } },
    { { 64, Endian::BIG, Encoding::FLOAT }, 0.1f, { 0x3f, 0xb9, 0x99, 0x99, 0xa0, 0, 0, 0 } },
  };
  for (const Case& c : cases)
    {
      auto converter = make_converter (c.layout);
      ASSERT_TRUE (converter);
      // One sample at a time, so the expected bytes are exactly one sample wide and a wrong size
      // fails as well.
      EXPECT_EQ (to_bytes (*converter, { c.value }, c.layout.bits), c.bytes)
        << layout_name (c.layout) << " value " << c.value;
    }
}

TEST (RawConverter, ReadsKnownBytes)
{
  struct Case
  {
    Layout                     layout;
    std::vector<unsigned char> bytes;
    float                      value;
  };
  // The full scale is 2^(bits - 1), also for positive values: 7fff reads as 32767/32768, not as 1.
  // In the 24-bit entry 80 00 01 is one step above the minimum, -8388607, and c0000000 at 32 bits
  // is -2^30 / 2^31 = -0.5.
  const std::vector<Case> cases = {
    { { 16, Endian::LITTLE, Encoding::SIGNED }, { 0x00, 0x80 }, -1.0f },
    { { 16, Endian::LITTLE, Encoding::SIGNED }, { 0xff, 0x7f }, 32767.0f / 32768 },
    { { 16, Endian::BIG, Encoding::SIGNED }, { 0xff, 0xfe }, -2.0f / 32768 },
    { { 16, Endian::BIG, Encoding::UNSIGNED }, { 0x00, 0x00 }, -1.0f },
    { { 8, Endian::LITTLE, Encoding::UNSIGNED }, { 0xff }, 127.0f / 128 },
    { { 8, Endian::BIG, Encoding::SIGNED }, { 0x80 }, -1.0f },
    { { 24, Endian::BIG, Encoding::SIGNED }, { 0x80, 0x00, 0x01 }, -8388607.0f / 8388608 },
    { { 24, Endian::LITTLE, Encoding::UNSIGNED }, { 0x00, 0x00, 0x80 }, 0.0f },
    { { 32, Endian::LITTLE, Encoding::SIGNED }, { 0x00, 0x00, 0x00, 0xc0 }, -0.5f },
    { { 32, Endian::BIG, Encoding::UNSIGNED }, { 0xff, 0xff, 0xff, 0xff }, 1.0f },  // 2^31 - 1 rounds to 1 in float
    // input is never clipped
    { { 32, Endian::LITTLE, Encoding::FLOAT }, { 0x00, 0x00, 0x00, 0x40 }, 2.0f },
    { { 64, Endian::BIG, Encoding::FLOAT }, { 0xc0, 0x08, 0, 0, 0, 0, 0, 0 }, -3.0f },
    // doubles are rounded to the nearest float
    { { 64, Endian::LITTLE, Encoding::FLOAT }, { 0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f }, 0.1f },
  };
  for (const Case& c : cases)
    {
      auto converter = make_converter (c.layout);
      ASSERT_TRUE (converter);
      // Exact equality is intended: each expected value is the very float the bytes must give,
      // with no tolerance.
      EXPECT_EQ (from_bytes (*converter, c.bytes, c.layout.bits), std::vector<float> { c.value })
        << layout_name (c.layout);
    }
}

// The int16 path and the general rule must read every 16-bit pattern alike.
TEST (RawConverter, SixteenBitPathsReadAlike)
{
  // The two paths round differently when writing, but reading involves no rounding: every 16-bit
  // integer fits a float, so any difference here would be an error.
  auto little = make_converter ({ 16, Endian::LITTLE, Encoding::SIGNED });
  auto big = make_converter ({ 16, Endian::BIG, Encoding::SIGNED });
  ASSERT_TRUE (little && big);

  std::vector<unsigned char> le_bytes, be_bytes;
  // Goes through all 65536 patterns and stores each in both byte orders, so sample number v means
  // the same integer on both sides: 0x1234 is 34 12 in one list and 12 34 in the other.
  for (int v = 0; v < 65536; v++)
    {
      le_bytes.push_back (v & 0xff);
      le_bytes.push_back (v >> 8);
      be_bytes.push_back (v >> 8);
      be_bytes.push_back (v & 0xff);
    }
  EXPECT_EQ (from_bytes (*little, le_bytes, 16), from_bytes (*big, be_bytes, 16));
}

TEST (RawConverter, RefusesUnsupportedLayouts)
{
  struct Case
  {
    int         bits;
    Encoding    encoding;
    std::string message;
  };
  // Depths that are valid for one encoding are tried with the other, 16 as float and 64 as
  // integer, together with odd, zero and negative depths. The message has to repeat the depth as
  // given, sign included.
  const std::vector<Case> cases = {
    { 16, Encoding::FLOAT, "unsupported bit depth 16 for float encoding" },
    { 20, Encoding::FLOAT, "unsupported bit depth 20 for float encoding" },
    { 8, Encoding::FLOAT, "unsupported bit depth 8 for float encoding" },
    { 64, Encoding::SIGNED, "unsupported bit depth 64 for signed/unsigned encoding" },
    { 12, Encoding::UNSIGNED, "unsupported bit depth 12 for signed/unsigned encoding" },
    { 0, Encoding::SIGNED, "unsupported bit depth 0 for signed/unsigned encoding" },
    { -16, Encoding::SIGNED, "unsupported bit depth -16 for signed/unsigned encoding" },
  };
  // Both byte orders must give the same message, so the refusal may not depend on which one is
  // set.
  for (const Case& c : cases)
    for (Endian endian : { Endian::LITTLE, Endian::BIG })
      {
        // Starts without an error, so the one checked below can only come from create().
        Error error = Error::Code::NONE;
        auto converter = RawConverter::create (make_format ({ c.bits, endian, c.encoding }), error);
        EXPECT_FALSE (converter);
        ASSERT_TRUE (error);
        EXPECT_STREQ (error.message(), c.message.c_str());
      }

  // a success resets an error left from before
  Error error ("stale");
  // Needs the default RawFormat to be a supported layout. The error is set on entry, so it must be
  // cleared by create() for the next check to hold.
  EXPECT_TRUE (RawConverter::create (RawFormat(), error));
  EXPECT_FALSE (error);
}

} // namespace
