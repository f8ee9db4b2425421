// Raw PCM input and output streams: round trips through files and the
// standard streams, block reads, the open checks and I/O failures.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "rawinputstream.hh"
#include "rawoutputstream.hh"
#include "outputtestutil.hh"
#include "testutil.hh"

namespace {

// The fields are passed on without any check here, so the tests can also build formats with zero,
// negative or oversized values and leave it to open() to refuse them.
RawFormat
make_format (int channels, int rate, int bits, RawFormat::Endian endian, Encoding encoding)
{
  RawFormat format;
  format.set_channels (channels);
  format.set_sample_rate (rate);
  format.set_bit_depth (bits);
  format.set_endian (endian);
  format.set_encoding (encoding);
  return format;
}

// n_frames of a ramp that every integer layout of 8 bits and more stores exactly
std::vector<float>
ramp (size_t n_frames, int channels)
{
  // The count runs over the interleaved samples, not per channel, so neighbouring channels hold
  // different values and a channel mix-up would show. Values go from -1.0 at i = 0 through 0.0 at
  // i = 128 to 127/128 at i = 255 and then start again. Steps of 1/128 are exact in float, which
  // lets the round trip compare with == instead of a tolerance.
  std::vector<float> samples;
  for (size_t i = 0; i < n_frames * channels; i++)
    samples.push_back (int (i % 256) / 128.0f - 1.0f);
  return samples;
}

// The same 10 frames go through each format, and the file is checked from both sides: its size
// after writing and its samples after reading back.
TEST (RawStreams, RoundTripThroughFile)
{
  using E = RawFormat::Endian;
  const std::vector<RawFormat> formats = {
    make_format (2, 44100, 16, E::LITTLE, Encoding::SIGNED),
    make_format (3, 8000, 24, E::BIG, Encoding::UNSIGNED),
    make_format (1, 22050, 8, E::LITTLE, Encoding::UNSIGNED),
    make_format (2, 48000, 32, E::BIG, Encoding::SIGNED),
    make_format (5, 96000, 64, E::LITTLE, Encoding::FLOAT),
  };
  testutil::TempDir dir;
  for (const RawFormat& format : formats)
    {
      SCOPED_TRACE (std::to_string (format.n_channels()) + " channels, " + std::to_string (format.bit_depth()) + " bits");
      const std::string filename = dir.path ("out.raw");
      const int         channels = format.n_channels();
      const auto        samples = ramp (10, channels);

      {
        // The writer is closed before the file size is read, since small writes can sit in its
        // buffer until then.
        RawOutputStream out;
        ASSERT_FALSE (out.open (filename, format));
        EXPECT_EQ (out.n_channels(), channels);
        EXPECT_EQ (out.sample_rate(), format.sample_rate());
        EXPECT_EQ (out.bit_depth(), format.bit_depth());
        // two writes, the first of 3 frames, and an empty one in between
        ASSERT_FALSE (out.write_frames (std::vector<float> (samples.begin(), samples.begin() + 3 * channels)));
        // An empty vector must be accepted and add no bytes; the size check below would notice
        // extra ones.
        ASSERT_FALSE (out.write_frames ({}));
        ASSERT_FALSE (out.write_frames (std::vector<float> (samples.begin() + 3 * channels, samples.end())));
        ASSERT_FALSE (out.close());
        EXPECT_FALSE (out.close());  // a second close does nothing
      }
      // The file holds samples and nothing else, so 3 channels of 24 bits give 10 * 3 * 24 / 8 =
      // 90 bytes.
      EXPECT_EQ (testutil::read_file (filename).size(), size_t (10 * channels * format.bit_depth() / 8));

      RawInputStream in;
      ASSERT_FALSE (in.open (filename, format));
      // The raw data carries no length, and size_t (-1) is what the stream reports in place of a
      // frame count.
      EXPECT_EQ (in.n_frames(), size_t (-1));
      EXPECT_EQ (in.n_channels(), channels);
      EXPECT_EQ (in.sample_rate(), format.sample_rate());
      EXPECT_EQ (in.bit_depth(), format.bit_depth());
      EXPECT_EQ (in.encoding(), format.encoding());

      // The block starts with a stale value because read_frames() has to replace the contents. If
      // it appended, 42.0f would turn up among the collected samples.
      std::vector<float> all, block { 42.0f };
      std::vector<size_t> block_frames;
      // Ten frames in blocks of 4 arrive as 4, 4 and 2. The two further reads must succeed with an
      // empty block, so reaching the end is not an error and stays stable when asked again.
      for (int i = 0; i < 5; i++)
        {
          ASSERT_FALSE (in.read_frames (block, 4));
          block_frames.push_back (block.size() / channels);
          all.insert (all.end(), block.begin(), block.end());
        }
      EXPECT_EQ (block_frames, (std::vector<size_t> { 4, 4, 2, 0, 0 }));
      EXPECT_EQ (all, samples);
    }
}

// The input string needs its explicit length of 11: its first byte is zero, and a plain C string
// would end there. Two frames of 4 bytes use up 8 bytes and leave 3, one short of a frame.
TEST (RawStreams, DropsIncompleteLastFrame)
{
  testutil::TempDir dir;
  const std::string filename = dir.path ("in.raw");
  // two stereo 16-bit frames, then three bytes of a third
  testutil::write_file (filename, std::string ("\x00\x80\xff\x7f\x00\x40\x00\x00\x01\x02\x03", 11));

  RawInputStream in;
  ASSERT_FALSE (in.open (filename, make_format (2, 44100, 16, RawFormat::Endian::LITTLE, Encoding::SIGNED)));
  std::vector<float> samples;
  ASSERT_FALSE (in.read_frames (samples, 1024));
  // With the low byte first, 00 80 is -32768 and gives -1.0, ff 7f is 32767 and gives 32767/32768,
  // and 00 40 is 16384 and gives 0.5.
  EXPECT_EQ (samples, (std::vector<float> { -1.0f, 32767.0f / 32768, 0.5f, 0.0f }));
  // The three leftover bytes must not surface later either, neither as samples nor as an error.
  ASSERT_FALSE (in.read_frames (samples, 1024));
  EXPECT_TRUE (samples.empty());
}

TEST (RawStreams, OpenRefusesBadFormats)
{
  using E = RawFormat::Endian;
  // Two messages are kept per case because most of them name the stream class that refused the
  // format, while those about bit depth and encoding read the same for both.
  struct Case
  {
    RawFormat   format;
    std::string input_message;
    std::string output_message;
  };
  const std::vector<Case> cases = {
    // checked in this order: channels, bit depth, rate
    { make_format (0, 0, 0, E::LITTLE, Encoding::SIGNED),
      "RawInputStream: input format: missing number of channels",
      "RawOutputStream: output format: missing number of channels" },
    { make_format (2, 0, 0, E::LITTLE, Encoding::SIGNED),
      "RawInputStream: input format: missing bit depth",
      "RawOutputStream: output format: missing bit depth" },
    { make_format (2, 0, 16, E::LITTLE, Encoding::SIGNED),
      "RawInputStream: input format: missing sample rate",
      "RawOutputStream: output format: missing sample rate" },
    { make_format (-1, 44100, 16, E::LITTLE, Encoding::SIGNED),
      "RawInputStream: input format: unsupported number of channels -1",
      "RawOutputStream: output format: unsupported number of channels -1" },
    { make_format (1025, 44100, 16, E::LITTLE, Encoding::SIGNED),
      "RawInputStream: input format: unsupported number of channels 1025",
      "RawOutputStream: output format: unsupported number of channels 1025" },
    { make_format (2, -44100, 16, E::LITTLE, Encoding::SIGNED),
      "RawInputStream: input format: unsupported sample rate -44100",
      "RawOutputStream: output format: unsupported sample rate -44100" },
    { make_format (2, 44100, 16, E::BIG, Encoding::FLOAT),
      "unsupported bit depth 16 for float encoding",
      "unsupported bit depth 16 for float encoding" },
    { make_format (2, 44100, 64, E::LITTLE, Encoding::UNSIGNED),
      "unsupported bit depth 64 for signed/unsigned encoding",
      "unsupported bit depth 64 for signed/unsigned encoding" },
  };
  testutil::TempDir dir;
  const std::string filename = dir.path ("file.raw");
  // The input file has to exist, or a refusal could come from the missing file instead of the
  // format.
  testutil::write_file (filename, "");
  for (const Case& c : cases)
    {
      RawInputStream in;
      Error error = in.open (filename, c.format);
      // This has to be an ASSERT, since the message is only worth comparing once there is an
      // error.
      ASSERT_TRUE (error);
      EXPECT_STREQ (error.message(), c.input_message.c_str());

      RawOutputStream out;
      error = out.open (dir.path ("never.raw"), c.format);
      ASSERT_TRUE (error);
      EXPECT_STREQ (error.message(), c.output_message.c_str());
      EXPECT_FALSE (out.close());  // never opened: nothing to do
    }
  // refused before the output file is created
  EXPECT_FALSE (std::filesystem::exists (dir.path ("never.raw")));

  // From here on the format is valid, so the path is the only thing that can make open() fail.
  const RawFormat good = make_format (2, 44100, 16, E::LITTLE, Encoding::SIGNED);
  RawInputStream in;
  Error error = in.open (dir.path ("missing.raw"), good);
  ASSERT_TRUE (error);
  EXPECT_STREQ (error.message(), "No such file or directory");

  RawOutputStream out;
  error = out.open (dir.path ("no-such-dir/out.raw"), good);
  ASSERT_TRUE (error);
  EXPECT_STREQ (error.message(), "No such file or directory");
}

TEST (RawStreams, ReportsReadAndWriteErrors)
{
  // At 16 bits in stereo a frame takes 4 bytes, which decides below whether a write fits the
  // output buffer.
  const RawFormat format = make_format (2, 44100, 16, RawFormat::Endian::LITTLE, Encoding::SIGNED);
  testutil::TempDir dir;

  // a directory opens, but reading it fails
  RawInputStream in;
  ASSERT_FALSE (in.open (dir.path(), format));
  std::vector<float> samples;
  Error error = in.read_frames (samples, 1024);
  ASSERT_TRUE (error);
  EXPECT_STREQ (error.message(), "error reading sample data");

  // a small write stays in the buffer: the full device fails at close
  const std::string full = dir.path ("full");
  // Minor number 7 among the Linux memory devices is the full device: it opens normally, but
  // writing to it fails with ENOSPC. Making the node needs privileges, so the test may be skipped
  // here, after the directory read has already been checked.
  if (!testutil::make_memory_device (full, 7))
    GTEST_SKIP() << "cannot make a device node here";
  // The input stream above is still open and stays open for both counts, so it does not disturb
  // the comparison.
  const size_t fds_before = testutil::open_fds();
  {
    RawOutputStream out;
    ASSERT_FALSE (out.open (full, format));
    // These are only 40 bytes, so the write itself reports success and the error has to come from
    // close().
    ASSERT_FALSE (out.write_frames (ramp (10, 2)));
    error = out.close();
    ASSERT_TRUE (error);
    EXPECT_EQ (error.message(), "error during flush (" + std::string (strerror (ENOSPC)) + ")");
  }
  // the stream stays open after a failed flush; destroying it still closes the file
  EXPECT_EQ (testutil::open_fds(), fds_before);
  // a write larger than the buffer fails at once
  {
    RawOutputStream out;
    ASSERT_FALSE (out.open (full, format));
    // At 400000 bytes the data cannot wait in the buffer, and the error names the write instead of
    // the flush.
    error = out.write_frames (ramp (100000, 2));
    ASSERT_TRUE (error);
    EXPECT_EQ (error.message(), "write sample data failed (" + std::string (strerror (ENOSPC)) + ")");
  }
}

TEST (RawStreams, StandardStreams)
{
  testutil::TempDir dir;
  const std::string input = dir.path ("in.raw");
  const std::string output = dir.path ("out.raw");
  // three mono 16-bit little-endian samples and a stray byte
  testutil::write_file (input, std::string ("\x00\x80\x00\x40\xff\x7f\x55", 7));

  // Errors leave the lambda as its returned text, and "ok" stands for success, so a failure shows
  // its message in the comparison below.
  std::string result = testutil::run_with_std_streams ({ input, output, "" }, [] () -> std::string {
    RawInputStream in;
    RawOutputStream out;
    // The name "-" selects standard input here and standard output for the other stream. The two
    // formats differ in width, byte order and encoding, so the samples really get converted on the
    // way.
    if (Error error = in.open ("-", make_format (1, 8000, 16, RawFormat::Endian::LITTLE, Encoding::SIGNED)))
      return error.message();
    if (Error error = out.open ("-", make_format (1, 8000, 24, RawFormat::Endian::BIG, Encoding::UNSIGNED)))
      return error.message();

    std::vector<float> samples;
    for (;;)
      {
        if (Error error = in.read_frames (samples, 2))
          return error.message();
        // An empty block is the end signal. Three samples in blocks of 2 give reads of 2, 1 and 0.
        if (samples.empty())
          break;
        if (Error error = out.write_frames (samples))
          return error.message();
      }
    in.close();
    // Buffered samples may first reach the file here, so the result of this close must not be
    // ignored.
    if (Error error = out.close())
      return error.message();
    // closing the streams leaves the standard streams open
    if (fcntl (0, F_GETFD) < 0 || fcntl (1, F_GETFD) < 0 || fputs ("", stdout) == EOF)
      return "standard stream closed";
    return "ok";
  });
  EXPECT_EQ (result, "ok");
  // Each sample is widened to 24 bits, shifted up by half the range and stored high byte first:
  // -32768 becomes 000000, 16384 becomes c00000 and 32767 becomes ffff00. The stray input byte
  // leaves no trace, which makes 9 bytes.
  EXPECT_EQ (testutil::read_file (output), std::string ("\x00\x00\x00\xc0\x00\x00\xff\xff\x00", 9));
}

} // namespace
