// WAV on standard output: the exact header bytes, pipe markers, padding,
// silence fill for missing frames, the 4 GiB limit and the refusals. Each
// case runs in a child process whose standard output goes to a file.

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "stdoutwavoutputstream.hh"
#include "outputtestutil.hh"
#include "testutil.hh"

namespace {

struct ChildRun
{
  std::string result;  // what the body returned
  std::string out;     // standard output (when written to a file)
  std::string err;     // standard error
};

ChildRun
run_with_stdout (const std::function<std::string()>& body, const std::string& stdout_path = "")
{
  testutil::TempDir dir;
  const std::string out_path = stdout_path.empty() ? dir.path ("stdout") : stdout_path;
  const std::string err_path = dir.path ("stderr");
  ChildRun run;
  run.result = testutil::run_with_std_streams ({ "", out_path, err_path }, body);
  if (stdout_path.empty())
    run.out = testutil::read_file (out_path);
  run.err = testutil::read_file (err_path);
  return run;
}

struct Stream
{
  int      n_channels = 2;
  int      sample_rate = 44100;
  int      bit_depth = 16;
  Encoding encoding = Encoding::SIGNED;
  size_t   n_frames = 10;
  bool     wav_pipe = false;
};

// Opens a stream, writes the given blocks and closes it; returns "ok" or
// the first error.
std::function<std::string()>
write_stream (const Stream& s, const std::vector<std::vector<float>>& blocks)
{
  return [s, blocks] () -> std::string {
    StdoutWavOutputStream out;
    if (Error error = out.open (s.n_channels, s.sample_rate, s.bit_depth, s.encoding, s.n_frames, s.wav_pipe))
      return error.message();
    if (out.n_channels() != s.n_channels || out.sample_rate() != s.sample_rate || out.bit_depth() != s.bit_depth)
      return "wrong stream parameters";
    for (const auto& block : blocks)
      if (Error error = out.write_frames (block))
        return error.message();
    if (Error error = out.close())
      return error.message();
    return "ok";
  };
}

uint32_t
u32_at (const std::string& bytes, size_t pos)
{
  uint32_t v = 0;
  for (int k = 3; k >= 0; k--)
    v = (v << 8) | (unsigned char) bytes[pos + k];
  return v;
}

uint16_t
u16_at (const std::string& bytes, size_t pos)
{
  return (unsigned char) bytes[pos] | ((unsigned char) bytes[pos + 1] << 8);
}

TEST (StdoutWav, HeaderBytes)
{
  std::vector<float> samples (20, 0.0f);
  samples[0] = 0.5f;    // frame 0, left
  samples[19] = -1.0f;  // frame 9, right
  ChildRun run = run_with_stdout (write_stream (Stream(), { samples }));
  ASSERT_EQ (run.result, "ok");

  const std::string expected_header ("RIFF\x4c\x00\x00\x00WAVEfmt \x10\x00\x00\x00"
                                     "\x01\x00\x02\x00\x44\xac\x00\x00\x10\xb1\x02\x00\x04\x00\x10\x00"
                                     "data\x28\x00\x00\x00", 44);
  ASSERT_EQ (run.out.size(), 84u);
  EXPECT_EQ (run.out.substr (0, 44), expected_header);
  EXPECT_EQ (u32_at (run.out, 4), 76u);       // RIFF size
  EXPECT_EQ (u32_at (run.out, 28), 176400u);  // byte rate
  EXPECT_EQ (u32_at (run.out, 40), 40u);      // data size
  std::string data (40, '\0');
  data[1] = 0x40;
  data[38] = 0x00;
  data[39] = char (0x80);
  EXPECT_EQ (run.out.substr (44), data);
  EXPECT_TRUE (run.err.empty()) << run.err;

  // wav-pipe mode: both size fields are the marker, nothing else changes
  Stream pipe;
  pipe.wav_pipe = true;
  run = run_with_stdout (write_stream (pipe, { samples }));
  ASSERT_EQ (run.result, "ok");
  std::string expected_pipe = expected_header + data;
  expected_pipe.replace (4, 4, "\xff\xff\xff\xff");
  expected_pipe.replace (40, 4, "\xff\xff\xff\xff");
  EXPECT_EQ (run.out, expected_pipe);
}

TEST (StdoutWav, FormatsAndPadding)
{
  struct Case
  {
    Stream      stream;
    size_t      frames_written;
    uint16_t    format_tag;
    size_t      riff_size;   // the value of the RIFF size field
    size_t      total_size;  // bytes written in all
  };
  auto stream = [] (int channels, int bits, Encoding encoding, size_t n_frames, bool wav_pipe = false) {
    Stream s;
    s.n_channels = channels;
    s.sample_rate = 48000;
    s.bit_depth = bits;
    s.encoding = encoding;
    s.n_frames = n_frames;
    s.wav_pipe = wav_pipe;
    return s;
  };
  const std::vector<Case> cases = {
    // odd data size: a zero pad byte follows the data
    { stream (1, 24, Encoding::SIGNED, 3), 3, 1, 46, 54 },
    { stream (3, 24, Encoding::UNSIGNED, 5), 5, 1, 82, 90 },
    { stream (2, 32, Encoding::SIGNED, 4), 4, 1, 68, 76 },
    { stream (1, 32, Encoding::FLOAT, 4), 4, 3, 52, 60 },
    { stream (2, 64, Encoding::FLOAT, 3), 3, 3, 84, 92 },
    // the pad comes from the declared length in wav-pipe mode too
    { stream (1, 24, Encoding::SIGNED, 3, true), 3, 1, 0xffffffff, 54 },
    // unknown length in wav-pipe mode: no pad
    { stream (1, 24, Encoding::SIGNED, size_t (-1), true), 3, 1, 0xffffffff, 53 },
    // no frames at all
    { stream (2, 16, Encoding::SIGNED, 0), 0, 1, 36, 44 },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (std::to_string (c.stream.n_channels) + " channels, " + std::to_string (c.stream.bit_depth) + " bits");
      std::vector<float> samples (c.frames_written * c.stream.n_channels, 0.25f);
      ChildRun run = run_with_stdout (write_stream (c.stream, { samples }));
      ASSERT_EQ (run.result, "ok");
      ASSERT_EQ (run.out.size(), c.total_size);
      const size_t sample_bytes = c.stream.bit_depth / 8;
      EXPECT_EQ (u32_at (run.out, 4), c.riff_size);
      EXPECT_EQ (u16_at (run.out, 20), c.format_tag);
      EXPECT_EQ (u16_at (run.out, 22), c.stream.n_channels);
      EXPECT_EQ (u32_at (run.out, 24), 48000u);
      EXPECT_EQ (u32_at (run.out, 28), 48000u * c.stream.n_channels * sample_bytes);
      EXPECT_EQ (u16_at (run.out, 32), c.stream.n_channels * sample_bytes);
      EXPECT_EQ (u16_at (run.out, 34), c.stream.bit_depth);
      EXPECT_EQ (run.out.substr (36, 4), "data");

      // the first sample: 0.25 as signed little-endian PCM or IEEE float
      std::string first = run.out.substr (44, sample_bytes);
      std::string expected;
      if (c.stream.encoding == Encoding::FLOAT)
        expected = c.stream.bit_depth == 32 ? std::string ("\x00\x00\x80\x3e", 4)
                                            : std::string ("\x00\x00\x00\x00\x00\x00\xd0\x3f", 8);
      else
        expected = std::string (sample_bytes - 1, '\0') + "\x20";
      if (!samples.empty())
        {
          EXPECT_EQ (first, expected);
        }
      if (run.out.size() > 44 + samples.size() * sample_bytes)
        {
          EXPECT_EQ (run.out.back(), '\0');
        }
    }
}

TEST (StdoutWav, SoxReadsTheOutput)
{
  // an independent reader agrees on the layout, the length and the samples
  std::vector<float> samples;
  for (int i = 0; i < 3 * 1001; i++)
    samples.push_back (((i * 7919) % 65536 - 32768) / 32768.0f);
  Stream s;
  s.n_channels = 3;
  s.sample_rate = 32000;
  s.bit_depth = 24;
  s.n_frames = 1001;
  ChildRun run = run_with_stdout (write_stream (s, { samples }));
  ASSERT_EQ (run.result, "ok");

  testutil::TempDir dir;
  testutil::write_file (dir.path ("out.wav"), run.out);
  const std::string file = dir.path ("out.wav");
  auto info = testutil::shell ("soxi -c " + file + "; soxi -r " + file + "; soxi -s " + file + "; soxi -b " + file);
  EXPECT_EQ (info.out, "3\n32000\n1001\n24\n");
  auto raw = testutil::shell ("sox " + dir.path ("out.wav") + " -t raw -e signed -b 24 -L -");
  ASSERT_EQ (raw.status, 0) << raw.err;
  EXPECT_EQ (raw.out, run.out.substr (44, 3 * 3 * 1001));
}

TEST (StdoutWav, MissingFramesArePaddedWithSilence)
{
  // 10 frames declared, 4 arrive in two blocks: the data is filled to 40 bytes
  ChildRun run = run_with_stdout (write_stream (Stream(), { std::vector<float> (4, 1.0f), std::vector<float> (4, 1.0f) }));
  ASSERT_EQ (run.result, "ok");
  ASSERT_EQ (run.out.size(), 84u);
  EXPECT_EQ (u32_at (run.out, 40), 40u);
  std::string data;
  for (int i = 0; i < 4; i++)
    data += "\xff\x7f\xff\x7f";
  data += std::string (24, '\0');
  EXPECT_EQ (run.out.substr (44), data);

  // mono 24 bit: 1 of 3 frames; the fill comes before the pad byte
  Stream odd;
  odd.n_channels = 1;
  odd.bit_depth = 24;
  odd.n_frames = 3;
  run = run_with_stdout (write_stream (odd, { { -1.0f } }));
  ASSERT_EQ (run.result, "ok");
  EXPECT_EQ (run.out.substr (44), std::string ("\x00\x00\x80", 3) + std::string (7, '\0'));

  // a missing close (the destructor) fills too; so does a float stream
  run = run_with_stdout ([] () -> std::string {
    StdoutWavOutputStream out;
    // more frames missing than one fill chunk holds
    if (Error error = out.open (2, 44100, 32, Encoding::FLOAT, 100000, false))
      return error.message();
    if (Error error = out.write_frames ({ 0.5f, 0.5f }))
      return error.message();
    return "ok";
  });
  ASSERT_EQ (run.result, "ok");
  ASSERT_EQ (run.out.size(), 44u + 800000);
  EXPECT_EQ (run.out.substr (44, 8), std::string ("\x00\x00\x00\x3f\x00\x00\x00\x3f", 8));
  EXPECT_EQ (run.out.find_first_not_of ('\0', 52), std::string::npos);
}

TEST (StdoutWav, SizesBeyondFourGibUseMarkers)
{
  // largest data size whose RIFF size still fits: data 0xffffffda + 36 = 0xfffffffe
  // (mono 16 bit); the fill of the missing frames goes to a null device of our own
  testutil::TempDir dir;
  const std::string null_device = dir.path ("null");
  if (!testutil::make_memory_device (null_device, 3))
    GTEST_SKIP() << "cannot make a device node here";
  Stream fits;
  fits.n_channels = 1;
  fits.n_frames = 0x7fffffed;
  ChildRun run = run_with_stdout ([&] () -> std::string {
    // the header alone goes to a file, the rest to the null device
    StdoutWavOutputStream out;
    if (Error error = out.open (1, 44100, 16, Encoding::SIGNED, fits.n_frames, false))
      return error.message();
    fflush (stdout);
    int null_fd = open (null_device.c_str(), O_WRONLY);
    if (null_fd < 0 || dup2 (null_fd, 1) != 1)
      return "redirect failed";
    if (Error error = out.close())
      return error.message();
    return "ok";
  });
  ASSERT_EQ (run.result, "ok");
  ASSERT_EQ (run.out.size(), 44u);
  EXPECT_EQ (u32_at (run.out, 4), 0xfffffffeu);
  EXPECT_EQ (u32_at (run.out, 40), 0xffffffdau);
  EXPECT_TRUE (run.err.empty());

  // one frame more; an odd data size whose pad byte alone no longer fits
  // (0xffffffdb + 1 + 36 = 2^32); 2^32 bytes; a size that overflows 64 bits:
  // markers and a warning, and nothing to fill at close
  struct Big
  {
    int    n_channels;
    int    bit_depth;
    size_t n_frames;
    size_t total_size;  // one frame written; the pad byte still follows an odd declared size
  };
  for (const Big& b : { Big { 1, 16, 0x7fffffee, 46 }, Big { 1, 24, 1431655753, 48 }, Big { 2, 16, size_t (1) << 30, 48 },
                        Big { 2, 16, size_t (-2), 48 } })
    {
      Stream big;
      big.n_channels = b.n_channels;
      big.bit_depth = b.bit_depth;
      big.n_frames = b.n_frames;
      run = run_with_stdout (write_stream (big, { std::vector<float> (b.n_channels, 0.0f) }));
      ASSERT_EQ (run.result, "ok");
      ASSERT_EQ (run.out.size(), b.total_size);
      EXPECT_EQ (u32_at (run.out, 4), 0xffffffffu);
      EXPECT_EQ (u32_at (run.out, 40), 0xffffffffu);
      EXPECT_EQ (run.err, "quiltone: wav data for standard output exceeds 4 GiB, writing 0xFFFFFFFF as its size\n");
    }
}

TEST (StdoutWav, RefusesBeforeWriting)
{
  struct Case
  {
    int         n_channels;
    int         sample_rate;
    int         bit_depth;
    Encoding    encoding;
    size_t      n_frames;
    bool        wav_pipe;
    std::string message;
  };
  const std::vector<Case> cases = {
    { 2, 44100, 16, Encoding::FLOAT, 10, false, "StdoutWavOutputStream::open: unsupported floating point bit depth 16" },
    { 2, 44100, 24, Encoding::FLOAT, 10, true, "StdoutWavOutputStream::open: unsupported floating point bit depth 24" },
    { 2, 44100, 8, Encoding::UNSIGNED, 10, false, "StdoutWavOutputStream::open: unsupported bit depth 8" },
    { 2, 44100, 20, Encoding::SIGNED, 10, false, "StdoutWavOutputStream::open: unsupported bit depth 20" },
    { 2, 44100, 64, Encoding::SIGNED, 10, false, "StdoutWavOutputStream::open: unsupported bit depth 64" },
    { 0, 44100, 16, Encoding::SIGNED, 10, false, "StdoutWavOutputStream::open: unsupported number of channels 0" },
    { 1025, 44100, 16, Encoding::SIGNED, 10, false, "StdoutWavOutputStream::open: unsupported number of channels 1025" },
    { 2, 0, 16, Encoding::SIGNED, 10, false, "StdoutWavOutputStream::open: unsupported sample rate 0" },
    { 2, 44100, 16, Encoding::SIGNED, size_t (-1), false,
      "unable to write wav format to standard out without input length information" },
  };
  for (const Case& c : cases)
    {
      ChildRun run = run_with_stdout ([&] () -> std::string {
        StdoutWavOutputStream out;
        Error error = out.open (c.n_channels, c.sample_rate, c.bit_depth, c.encoding, c.n_frames, c.wav_pipe);
        if (!error)
          return "opened";
        if (out.close())  // never opened: nothing to do
          return "close failed";
        return error.message();
      });
      EXPECT_EQ (run.result, c.message);
      EXPECT_TRUE (run.out.empty());
    }
}

TEST (StdoutWav, ReportsWriteErrors)
{
  testutil::TempDir dir;
  const std::string full = dir.path ("full");
  if (!testutil::make_memory_device (full, 7))
    GTEST_SKIP() << "cannot make a device node here";

  // the header and a small block stay in the buffer: the flush at close fails
  ChildRun run = run_with_stdout (write_stream (Stream(), { std::vector<float> (20, 0.0f) }), full);
  EXPECT_EQ (run.result, "error during flush");

  // a block larger than the buffer fails while writing
  Stream big;
  big.n_frames = 100000;
  run = run_with_stdout (write_stream (big, { std::vector<float> (200000, 0.0f) }), full);
  EXPECT_EQ (run.result, "write sample data failed (No space left on device)");

  // standard output unbuffered and its descriptor closed: the header cannot be written
  run = run_with_stdout ([] () -> std::string {
    setvbuf (stdout, nullptr, _IONBF, 0);
    close (1);
    StdoutWavOutputStream out;
    Error error = out.open (2, 44100, 16, Encoding::SIGNED, 10, false);
    return error ? error.message() : "opened";
  });
  EXPECT_EQ (run.result, "write wav header failed");
}

} // namespace
