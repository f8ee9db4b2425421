// Float samples to stored integers: the four-at-a-time conversion gives
// every value the result of the scalar one, wherever it sits in a block.
#include "sampleclip.hh"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

TEST (SampleClip, BlockConversionMatchesScalarInEveryPosition)
{
  const float below_2_31 = std::nextafter (1.0f, 0.0f);   // 1 - 2^-24: the largest value below full scale
  struct Case { float value; int32_t expected; };
  const Case cases[] = {
    { 0.0f, 0 },
    { -0.0f, 0 },
    { 0.5f, 1 << 30 },
    { 1.0f, INT_MAX },
    { below_2_31, 2147483520 },
    { -1.0f, INT_MIN },
    { -below_2_31, -2147483520 },
    { 2.0f, INT_MAX },
    { -3.0f, INT_MIN },
    { 1.75f / 2147483648.0f, 1 },
    { -1.5f / 2147483648.0f, -1 },                      // toward zero
    { std::numeric_limits<float>::denorm_min(), 0 },
    { std::numeric_limits<float>::max(), INT_MAX },
    { INFINITY, INT_MAX },
    { -INFINITY, INT_MIN },
    { NAN, 0 },
    { -NAN, 0 },
  };
  for (const auto& c : cases)
    ASSERT_EQ (float_to_int_clip<32> (c.value), c.expected) << c.value;

  // each value at each lane of a vector and in the scalar tail
  for (size_t length = 1; length <= 9; length++)
    for (size_t pos = 0; pos < length; pos++)
      for (const auto& c : cases)
        {
          std::vector<float> in (length, 0.25f);
          in[pos] = c.value;
          std::vector<int32_t> out (length + 1, 12345);
          float_to_int32_clip (in.data(), out.data(), length);
          for (size_t i = 0; i < length; i++)
            ASSERT_EQ (out[i], i == pos ? c.expected : 1 << 29) << "value " << c.value << " at " << pos << " of " << length;
          EXPECT_EQ (out[length], 12345) << "wrote past the end";
        }
}
