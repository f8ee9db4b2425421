// The program's posix_memalign: whole cache lines, and otherwise what the
// libraries expect of the function they replace it for.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <zita-resampler/vresampler.h>

TEST (CacheLineAlloc, BlocksHaveTheirCacheLines)
{
  struct Case { size_t alignment, size, expect_alignment; };
  const Case cases[] = {
    { 8, 0, 64 }, { 16, 1, 64 }, { 16, 100, 64 }, { 32, 64, 64 }, { 64, 65, 64 }, { 128, 10, 128 }, { 4096, 5000, 4096 },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (std::to_string (c.alignment) + " " + std::to_string (c.size));
      errno = 1234;
      void *block = nullptr;
      ASSERT_EQ (posix_memalign (&block, c.alignment, c.size), 0);
      ASSERT_NE (block, nullptr);
      EXPECT_EQ (errno, 1234);
      EXPECT_EQ (uintptr_t (block) % c.expect_alignment, 0u);
      // the whole rest of the last line is the block's own
      const size_t lines = (std::max<size_t> (c.size, 1) + c.expect_alignment - 1) / c.expect_alignment;
      memset (block, 0x5a, lines * c.expect_alignment);
      free (block);
    }
}

TEST (CacheLineAlloc, RefusalsAsTheSystemGivesThem)
{
  struct Case { size_t alignment, size; int error; };
  const Case cases[] = {
    { 0, 16, EINVAL }, { 4, 16, EINVAL }, { 24, 16, EINVAL }, { 48, 16, EINVAL },   // not a power of two times a pointer
    { 64, SIZE_MAX, ENOMEM }, { 64, SIZE_MAX - 63, ENOMEM }, { 16, SIZE_MAX / 2, ENOMEM },
  };
  for (const Case& c : cases)
    {
#if defined (__SANITIZE_ADDRESS__)
      // the sanitizer's allocator ends the process on sizes it cannot hold, instead of failing them
      if (c.error == ENOMEM && c.size < SIZE_MAX - 63)
        continue;
#endif
      SCOPED_TRACE (std::to_string (c.alignment) + " " + std::to_string (c.size));
      errno = 1234;
      void *block = &errno;
      EXPECT_EQ (posix_memalign (&block, c.alignment, c.size), c.error);
      EXPECT_EQ (block, &errno);   // untouched
      EXPECT_EQ (errno, 1234);
    }
}

/* The libraries find this posix_memalign, not the C library's: the resampler
 * runs on its blocks and gives them back to free() as ever. */
TEST (CacheLineAlloc, LibrariesUseIt)
{
  EXPECT_EQ (dlsym (RTLD_DEFAULT, "posix_memalign"), reinterpret_cast<void *> (&posix_memalign));
  for (int round = 0; round < 3; round++)
    {
      VResampler resampler;
      ASSERT_EQ (resampler.setup (0.51, 2, 48), 0);
      float in[2000] = {}, out[1200];
      in[10] = 1;
      resampler.inp_count = 1000;
      resampler.inp_data = in;
      resampler.out_count = 600;
      resampler.out_data = out;
      ASSERT_EQ (resampler.process(), 0);
      EXPECT_LT (resampler.out_count, 600u);
    }
}
