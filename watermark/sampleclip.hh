// Float samples to what a file stores: clipped to full scale, and scaled to
// signed integers. Every writer uses these, so all output forms clip alike.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline float
float_clip (float x)
{
  if (x >= 1)
    return 1;
  if (x <= -1)
    return -1;
  return x;  // NaN passes through
}

// Scales to a signed n_bits integer in single precision, clips and truncates
// toward zero. NaN becomes 0: converting it to an integer would be undefined.
template<int n_bits> inline int32_t
float_to_int_clip (float x)
{
  static_assert (n_bits == 16 || n_bits == 32);

  constexpr int64_t max_value = (int64_t (1) << (n_bits - 1)) - 1;
  constexpr int64_t min_value = -(int64_t (1) << (n_bits - 1));

  const float y = x * float (int64_t (1) << (n_bits - 1));
  if (std::isnan (y))
    return 0;
  // for 32 bits the float image of max_value is 2^31: y >= 2^31 clips
  if (y >= float (max_value))
    return max_value;
  if (y <= float (min_value))
    return min_value;
  return int32_t (y);
}

/* float_to_int_clip<32> of n values, four at a time: each value gets the
 * same result as from the scalar function. Out-of-range and NaN lanes are
 * replaced before the conversion, which is only defined inside the range. */
inline void
float_to_int32_clip (const float *in, int32_t *out, size_t n)
{
  typedef float   Float4 __attribute__ ((vector_size (16)));
  typedef int32_t Int4 __attribute__ ((vector_size (16)));

  const Float4 scale = { 2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f };
  const Float4 zero = {};
  const Int4   max_value = { 2147483647, 2147483647, 2147483647, 2147483647 };

  size_t i = 0;
  for (; i + 4 <= n; i += 4)
    {
      Float4 x;
      memcpy (&x, in + i, sizeof x);
      const Float4 y = x * scale;
      const Int4   too_high = y >= scale;
      // NaN and too high become 0, too low the lowest value: all converted exactly
      Float4 y_in_range = (too_high | (y != y)) ? zero : y;
      y_in_range = y_in_range < -scale ? -scale : y_in_range;
      Int4 v = __builtin_convertvector (y_in_range, Int4);
      v = too_high ? max_value : v;
      memcpy (out + i, &v, sizeof v);
    }
  for (; i < n; i++)
    out[i] = float_to_int_clip<32> (in[i]);
}
