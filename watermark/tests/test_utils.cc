// Log levels, formatting, the hex and bit conversions, Error and bound.
#include "utils.hh"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Restores the default threshold whatever the test did.
struct LogLevelGuard
{
  ~LogLevelGuard() { set_log_level (Log::INFO); }
};

// Prints one letter per level, from the least to the most severe, and returns what reached
// standard error, so the result spells out the levels that passed the threshold: at WARNING it is
// "we".
std::string
log_all_levels()
{
  testing::internal::CaptureStderr();
  debug ("d");
  info ("i");
  warning ("w");
  error ("e");
  return testing::internal::GetCapturedStderr();
}

} // namespace

TEST (Log, ThresholdSelectsLevels)
{
  LogLevelGuard guard;
  struct Case { Log level; const char *printed; };
  const Case cases[] = {
    { Log::DEBUG,   "diwe" },
    { Log::INFO,    "iwe" },
    { Log::WARNING, "we" },
    { Log::ERROR,   "e" },
  };
  for (const auto& c : cases)
    {
      set_log_level (c.level);
      EXPECT_EQ (log_all_levels(), c.printed) << int (c.level);
    }
}

TEST (Log, FormattedPercentIsPrintedUnchanged)
{
  testing::internal::CaptureStderr();
  // The text put in for the first %s holds conversions of its own. They would be expanded a second
  // time if the finished line were used as a format again.
  error ("quiltone: %s %d\n", "100%s %d", 7);
  EXPECT_EQ (testing::internal::GetCapturedStderr(), "quiltone: 100%s %d 7\n");
}

TEST (StringPrintf, Formats)
{
  EXPECT_EQ (string_printf ("%s-%03d-%.2f", "x", 7, 0.5), "x-007-0.50");
  EXPECT_EQ (string_printf ("%s", ""), "");
  std::string long_text (10000, 'z');
  EXPECT_EQ (string_printf ("<%s>", long_text.c_str()), "<" + long_text + ">");
}

/* Without memory to format into, formatting fails as out of memory, never
 * with its format for the text (a JSON file would get "%s" and status 0). A
 * child process gets an address-space limit that leaves no room for a text of
 * 64 MiB. */
TEST (StringPrintf, WithoutMemoryThrows)
{
#if defined (__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process where an allocation fails";
#endif
  // The limit is set in a child because it holds for the whole process, and lowering the hard
  // limit as well cannot be undone without privileges.
  const pid_t pid = fork();
  ASSERT_GE (pid, 0);
  if (pid == 0)
    {
      long   pages = 0;
      FILE  *statm = fopen ("/proc/self/statm", "r");
      if (!statm || fscanf (statm, "%ld", &pages) != 1)
        _exit (5);
      fclose (statm);
      // The first number in statm is the total program size in pages. Adding 16 MiB to it leaves
      // room for small allocations but not for the 64 MiB text.
      const rlim_t size = rlim_t (pages) * sysconf (_SC_PAGESIZE) + (rlim_t (16) << 20);
      const rlimit limit { size, size };
      if (setrlimit (RLIMIT_AS, &limit) != 0)
        _exit (5);

      int status;
      try
        {
          // The width comes from the argument 1 << 26 = 67108864, so a one-letter string is padded
          // to 64 MiB without building a long input first.
          const std::string text = string_printf ("%*s", 1 << 26, "x");
          status = text == "%*s" ? 2 : 3;
        }
      catch (const std::bad_alloc&)
        {
          status = 0;
        }
      // _exit skips the exit handlers and the flush of stdio buffers copied from the parent, so
      // the child leaves no duplicate test output.
      _exit (status);
    }
  int status = 0;
  ASSERT_EQ (waitpid (pid, &status, 0), pid);
  // Fails when a signal ended the child, for example the abort after an uncaught exception; only a
  // normal exit has a status to compare.
  ASSERT_TRUE (WIFEXITED (status)) << status;
  EXPECT_EQ (WEXITSTATUS (status), 0) << "2: the format came back; 3: the text did, despite the limit; 5: no limit";
}

TEST (HexBits, BitStrToVec)
{
  struct Case { const char *hex; std::vector<int> bits; };
  // Each digit gives four bits, highest first: a is 1010 and 3 is 0011.
  const Case cases[] = {
    { "a3", { 1, 0, 1, 0, 0, 0, 1, 1 } },
    { "F",  { 1, 1, 1, 1 } },
    { "0",  { 0, 0, 0, 0 } },
    { "",   {} },
    { "0g", {} },   // one bad digit empties the whole result
    { "g0", {} },
  };
  for (const auto& c : cases)
    EXPECT_EQ (bit_str_to_vec (c.hex), c.bits) << c.hex;
}

TEST (HexBits, BitVecToStr)
{
  EXPECT_EQ (bit_vec_to_str ({ 1, 0, 0, 0, 1, 1 }), "8");   // incomplete last group dropped
  EXPECT_EQ (bit_vec_to_str ({ 1, 0, 1, 0, 0, 0, 1, 1 }), "a3");
  EXPECT_EQ (bit_vec_to_str ({ 0, 1, 2, -1 }), "7");          // any non-zero element is a 1
  EXPECT_EQ (bit_vec_to_str ({}), "");

  const std::string all_digits = "0123456789abcdef";
  EXPECT_EQ (bit_vec_to_str (bit_str_to_vec (all_digits)), all_digits);
  EXPECT_EQ (bit_vec_to_str (bit_str_to_vec ("ABCDEF")), "abcdef");
}

TEST (HexBytes, HexStrToVec)
{
  using Bytes = std::vector<unsigned char>;
  struct Case { const char *hex; Bytes bytes; };
  // Two digits make one byte. "00 1" has an even length, so it is the space that gets it refused.
  const Case cases[] = {
    { "00FF", { 0, 255 } },
    { "a0Bc", { 0xa0, 0xbc } },
    { "",     {} },
    { "abc",  {} },   // odd length
    { "zz",   {} },
    { "0z",   {} },
    { "z0",   {} },
    { "00 1", {} },
  };
  for (const auto& c : cases)
    EXPECT_EQ (hex_str_to_vec (c.hex), c.bytes) << c.hex;
}

TEST (HexBytes, VecToHexStr)
{
  EXPECT_EQ (vec_to_hex_str ({ 0, 10, 255 }), "000aff");
  EXPECT_EQ (vec_to_hex_str ({}), "");

  std::vector<unsigned char> all (256);
  for (size_t i = 0; i < all.size(); i++)
    all[i] = i;
  EXPECT_EQ (hex_str_to_vec (vec_to_hex_str (all)), all);
}

TEST (ErrorValue, SuccessAndFailure)
{
  Error ok (Error::Code::NONE);
  EXPECT_FALSE (ok);
  EXPECT_EQ (ok.code(), Error::Code::NONE);
  EXPECT_STREQ (ok.message(), "OK");

  Error failed ("something broke");
  EXPECT_TRUE (failed);
  EXPECT_EQ (failed.code(), Error::Code::STR);
  EXPECT_STREQ (failed.message(), "something broke");

  Error moved (std::move (failed));
  EXPECT_TRUE (moved);
  EXPECT_STREQ (moved.message(), "something broke");

  ok = std::move (moved);
  EXPECT_TRUE (ok);
  EXPECT_STREQ (ok.message(), "something broke");
}

TEST (Bound, Clamps)
{
  // The arguments are lower limit, value, upper limit: 5 lies above 3 and becomes 3.
  EXPECT_EQ (bound<long long> (0, 5, 3), 3);
  EXPECT_EQ (bound<long long> (0, -2, 3), 0);
  EXPECT_EQ (bound<long long> (0, 2, 3), 2);
  EXPECT_EQ (bound<long long> (-5, -5, -5), -5);
}
