// WAV read front to back: what the standard-output writer and sox write,
// crafted headers for every refusal, chunks to skip, lying sizes, and real
// pipes that are slow or cut short.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rawinputstream.hh"
#include "stdoutwavoutputstream.hh"
#include "testutil.hh"
#include "wavpipeinputstream.hh"

namespace {

using testutil::u16;
using testutil::u32;

// Builds id, size and payload. The size leaves out the pad byte that keeps chunks at even offsets:
// for "INFOabc" it says 7, yet 8 bytes follow.
std::string
chunk (const std::string& id, const std::string& payload)
{
  std::string c = id + u32 (payload.size()) + payload;
  if (payload.size() & 1)
    c += '\0';
  return c;
}

// The 16 bytes a fmt chunk begins with: tag, channels, rate, bytes per second, bytes per frame and
// bits. For (1, 2, 44100, 16) the derived fields are 176400 and 4. The product is unsigned 32-bit
// and wraps, so two channels at the rate 0x80000000 give 0 bytes per second.
std::string
fmt_payload (uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
  return u16 (tag) + u16 (channels) + u32 (rate) + u32 (rate * channels * bits / 8) + u16 (channels * bits / 8) + u16 (bits);
}

// The length is passed because the text contains zero bytes; without it the string would end after
// the first byte.
const std::string pcm_guid ("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
const std::string float_guid ("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);

// An extensible fmt payload is 16 + 2 + 22 = 40 bytes. The 22 counts what follows it: 2 bytes of
// valid bits, a 4-byte channel mask and the 16-byte guid.
std::string
extensible_payload (uint16_t channels, uint32_t rate, uint16_t bits, const std::string& guid)
{
  return fmt_payload (0xfffe, channels, rate, bits) + u16 (22) + u16 (bits) + u32 (3) + guid;
}

// The size counts the four letters WAVE and the chunks but not the eight bytes before them, so wav
// ("") is 12 bytes long and says 4.
std::string
wav (const std::string& chunks, const std::string& riff_id = "RIFF")
{
  return riff_id + u32 (4 + chunks.size()) + "WAVE" + chunks;
}

const std::string fmt_stereo_16 = chunk ("fmt ", fmt_payload (1, 2, 44100, 16));

// a stereo 16-bit frame (0.5, -0.5) and (-1, 32767/32768)
const std::string two_frames ("\x00\x40\x00\xc0\x00\x80\xff\x7f", 8);
// A value is a signed little-endian 16-bit number divided by 32768: the bytes 00 40 are 0x4000 =
// 16384, which gives 0.5, and 00 80 is -32768, which gives -1.
const std::vector<float> two_frames_values { 0.5f, -0.5f, -1.0f, 32767.0f / 32768 };

// Keeps the outcome of one run over an input. After a failed open the format fields hold just
// these defaults, so a test must look at error first; after a failed read the samples gathered so
// far remain.
struct ReadResult
{
  std::string        error;  // empty on success
  std::vector<float> samples;
  int                n_channels = 0;
  int                sample_rate = 0;
  int                bit_depth = 0;
  Encoding           encoding = Encoding::SIGNED;
};

// Opens the input, notes its format and joins the blocks until an empty one marks the end. A short
// block does not stop the loop, and block_frames lets a test place the block boundaries. The
// stream is a local, so its destructor runs on the early returns as well.
ReadResult
read_all (const std::string& filename, size_t block_frames = 1024)
{
  ReadResult result;
  WavPipeInputStream in;
  if (Error error = in.open (filename))
    {
      result.error = error.message();
      return result;
    }
  result.n_channels = in.n_channels();
  result.sample_rate = in.sample_rate();
  result.bit_depth = in.bit_depth();
  result.encoding = in.encoding();
  EXPECT_EQ (in.n_frames(), size_t (-1));

  std::vector<float> block;
  for (;;)
    {
      if (Error error = in.read_frames (block, block_frames))
        {
          result.error = error.message();
          return result;
        }
      if (block.empty())
        break;
      result.samples.insert (result.samples.end(), block.begin(), block.end());
    }
  return result;
}

ReadResult
read_bytes (const std::string& bytes)
{
  testutil::TempDir dir;
  testutil::write_file (dir.path ("in.wav"), bytes);
  return read_all (dir.path ("in.wav"));
}

// A real pipe, opened by name (/dev/fd/N), fed by a thread.
class Pipe
{
  // Read end first, write end second. The reader opens its own descriptor by name, so this read
  // end stays open until the destructor.
  int         m_fds[2] = { -1, -1 };
  std::thread m_writer;
public:
  // Starts a thread that runs feed and then closes the write end, which is what lets the reader
  // see the end of the input. The thread is needed because a pipe holds a limited amount: writing
  // everything first could block. Data that feed captures by reference has to be declared before
  // the Pipe, so that it outlives the join.
  explicit Pipe (std::function<void (int fd)> feed)
  {
    if (pipe (m_fds) != 0)
      throw std::runtime_error ("pipe failed");
    signal (SIGPIPE, SIG_IGN);  // a reader that gave up must not end the test
    m_writer = std::thread ([this, feed] {
      feed (m_fds[1]);
      ::close (m_fds[1]);
    });
  }
  ~Pipe()
  {
    // closing the read end first ends a writer that is still blocked
    ::close (m_fds[0]);
    // A stream opened on this pipe has to be closed by now: while its own read end is open, a
    // writer waiting for room gets no error and the join would not return.
    m_writer.join();
  }
  std::string
  name() const
  {
    return "/dev/fd/" + std::to_string (m_fds[0]);
  }
};

// A pipe may take fewer bytes than offered, so the rest is written in further rounds. A reader
// that has gone makes write return -1, since SIGPIPE is ignored, and the remaining data is dropped
// quietly.
void
write_all (int fd, const std::string& data)
{
  size_t pos = 0;
  while (pos < data.size())
    {
      ssize_t n = write (fd, data.data() + pos, data.size() - pos);
      if (n <= 0)
        return;
      pos += n;
    }
}

TEST (WavPipe, ReadsWhatTheWriterWrites)
{
  struct Case
  {
    int      n_channels;
    int      bit_depth;
    Encoding encoding;
  };
  // An odd number of frames makes the mono 24-bit case 1001 * 3 = 3003 bytes long, so it needs a
  // pad byte; one spare byte is less than a frame and is dropped on reading.
  const std::vector<Case> cases = {
    { 2, 16, Encoding::SIGNED },
    { 1, 24, Encoding::SIGNED },    // odd data size: the pad byte is not a frame
    { 3, 32, Encoding::SIGNED },
    { 2, 16, Encoding::UNSIGNED },  // written as signed PCM
    { 2, 32, Encoding::FLOAT },
    { 1, 64, Encoding::FLOAT },
  };
  testutil::TempDir dir;
  for (const Case& c : cases)
    for (bool wav_pipe : { false, true })
      {
        SCOPED_TRACE (std::to_string (c.bit_depth) + " bits, wav pipe " + std::to_string (wav_pipe));
        // exact in 16 bits, so exact in every layout here
        std::vector<float> samples;
        // The remainder stays in the 16-bit range, so the values lie from -1 to 32767/32768: i = 0
        // gives -1 and i = 1 gives (7919 - 32768) / 32768.
        for (int i = 0; i < 1001 * c.n_channels; i++)
          samples.push_back (((i * 7919) % 65536 - 32768) / 32768.0f);

        const std::string filename = dir.path ("out.wav");
        std::string result = testutil::run_with_std_streams ({ "", filename, "" }, [&] () -> std::string {
          StdoutWavOutputStream out;
          if (Error error = out.open (c.n_channels, 22050, c.bit_depth, c.encoding, 1001, wav_pipe))
            return error.message();
          if (Error error = out.write_frames (samples))
            return error.message();
          if (Error error = out.close())
            return error.message();
          return "ok";
        });
        ASSERT_EQ (result, "ok");

        ReadResult read = read_all (filename, 100);
        ASSERT_EQ (read.error, "");
        EXPECT_EQ (read.n_channels, c.n_channels);
        EXPECT_EQ (read.sample_rate, 22050);
        EXPECT_EQ (read.bit_depth, c.bit_depth);
        EXPECT_EQ (read.encoding, c.encoding == Encoding::FLOAT ? Encoding::FLOAT : Encoding::SIGNED);
        EXPECT_EQ (read.samples, samples);
      }
}

TEST (WavPipe, ReadsSoxOutputFromAPipe)
{
  // sox writes extensible fmt and a fact chunk to a pipe, with sizes it
  // cannot know; the raw conversion of the same file is the reference
  testutil::TempDir dir;
  const std::string wav_file = dir.path ("sox.wav");
  const std::string raw_file = dir.path ("sox.raw");
  // The pipe into cat keeps sox from seeking back to correct the sizes in the header. With -D sox
  // adds no dither, so the raw conversion has the same samples.
  auto sox = testutil::shell ("sox -D -n -t wav -b 24 - synth 0.2 sine 440 sine 1000 sine 3000 2>/dev/null | cat > " +
                              wav_file + " && sox -D " + wav_file + " -t raw -e signed -b 24 -L " + raw_file);
  ASSERT_EQ (sox.status, 0) << sox.err;
  const std::string wav_bytes = testutil::read_file (wav_file);
  ASSERT_NE (wav_bytes.find ("fact"), std::string::npos);

  RawFormat raw_format;
  raw_format.set_channels (3);
  raw_format.set_sample_rate (48000);
  raw_format.set_bit_depth (24);
  RawInputStream raw;
  ASSERT_FALSE (raw.open (raw_file, raw_format));
  std::vector<float> expected;
  // Asks for more than the file holds, so one call returns all of it: 0.2 s at 48000 Hz is 9600
  // frames of three values.
  ASSERT_FALSE (raw.read_frames (expected, 100000));
  ASSERT_EQ (expected.size(), 3u * 9600);

  Pipe pipe ([&] (int fd) { write_all (fd, wav_bytes); });
  ReadResult read = read_all (pipe.name());
  ASSERT_EQ (read.error, "");
  EXPECT_EQ (read.n_channels, 3);
  EXPECT_EQ (read.sample_rate, 48000);
  EXPECT_EQ (read.bit_depth, 24);
  EXPECT_EQ (read.samples, expected);
}

TEST (WavPipe, RefusesBrokenHeaders)
{
  struct Case
  {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const std::string not_wav = "input file is not a valid wav file";
  const std::string no_data = "wav input is incomplete (no data chunk found)";
  // The size of a fmt chunk decides whether it counts: 14 and 16 + 65521 = 65537 bytes are passed
  // over, so the later data chunk is reported as lacking a fmt chunk. The last row uses 0x80000000
  // = 2147483648, one more than a 32-bit int can hold, and expects the number unsigned in the
  // message.
  const std::vector<Case> cases = {
    { "empty", "", not_wav },
    { "short", "RIFF\x04\x00", not_wav },
    { "text", "hello, this is not audio at all\n", not_wav },
    { "big-endian RIFX", "RIFX" + u32 (4) + "WAVE", not_wav },
    { "not WAVE", "RIFF" + u32 (4) + "AVI ", not_wav },
    { "header only", wav (""), no_data },
    { "cut in a chunk header", wav (fmt_stereo_16 + "da"), no_data },
    { "no data chunk", wav (fmt_stereo_16 + chunk ("LIST", "abcd")), no_data },
    { "fmt cut short", wav ("fmt " + u32 (16) + "\x01\x00\x02\x00"), "wav input is incomplete (error reading fmt chunk)" },
    { "fmt pad byte missing", wav ("fmt " + u32 (17) + fmt_payload (1, 2, 44100, 16) + "x"),
      "wav input is incomplete (error reading fmt chunk)" },
    { "other chunk cut short", wav (fmt_stereo_16 + "LIST" + u32 (100) + "abc"),
      "wav input is incomplete (error skipping unknown chunk)" },
    // a lying size means reading to the end, never allocating it
    { "huge chunk", wav (fmt_stereo_16 + "junk" + u32 (0xfffffff0) + std::string (5000, 'x')),
      "wav input is incomplete (error skipping unknown chunk)" },
    { "data before fmt", wav (chunk ("data", two_frames) + fmt_stereo_16), "wav input is incomplete (missing fmt chunk)" },
    { "fmt too small", wav (chunk ("fmt ", fmt_payload (1, 2, 44100, 16).substr (0, 14)) + chunk ("data", two_frames)),
      "wav input is incomplete (missing fmt chunk)" },
    { "fmt too large", wav (chunk ("fmt ", fmt_payload (1, 2, 44100, 16) + std::string (65521, '\0')) + chunk ("data", two_frames)),
      "wav input is incomplete (missing fmt chunk)" },
    { "ADPCM", wav (chunk ("fmt ", fmt_payload (2, 2, 44100, 4)) + chunk ("data", two_frames)),
      "wav input has unsupported format type (2), expected PCM" },
    { "extensible too short", wav (chunk ("fmt ", fmt_payload (0xfffe, 2, 44100, 16) + u16 (0)) + chunk ("data", two_frames)),
      "wav input has unsupported format type (65534), expected PCM" },
    { "extensible float", wav (chunk ("fmt ", extensible_payload (2, 44100, 32, float_guid)) + chunk ("data", two_frames)),
      "wav input has unsupported extended format type, expected PCM" },
    { "12 bit", wav (chunk ("fmt ", fmt_payload (1, 2, 44100, 12)) + chunk ("data", two_frames)),
      "unsupported bit depth 12 for signed/unsigned encoding" },
    { "16 bit float", wav (chunk ("fmt ", fmt_payload (3, 2, 44100, 16)) + chunk ("data", two_frames)),
      "unsupported bit depth 16 for float encoding" },
    { "8 bit float", wav (chunk ("fmt ", fmt_payload (3, 2, 44100, 8)) + chunk ("data", two_frames)),
      "unsupported bit depth 8 for float encoding" },
    { "0 channels", wav (chunk ("fmt ", fmt_payload (1, 0, 44100, 16)) + chunk ("data", two_frames)),
      "wav input has unsupported number of channels (0)" },
    { "1025 channels", wav (chunk ("fmt ", fmt_payload (1, 1025, 44100, 16)) + chunk ("data", two_frames)),
      "wav input has unsupported number of channels (1025)" },
    { "rate 0", wav (chunk ("fmt ", fmt_payload (1, 2, 0, 16)) + chunk ("data", two_frames)),
      "wav input has unsupported sample rate (0)" },
    { "rate beyond int", wav (chunk ("fmt ", fmt_payload (1, 2, 0x80000000, 16)) + chunk ("data", two_frames)),
      "wav input has unsupported sample rate (2147483648)" },
  };
  const size_t fds_before = testutil::open_fds();
  for (const Case& c : cases)
    EXPECT_EQ (read_bytes (c.bytes).error, c.message) << c.name;

  testutil::TempDir dir;
  EXPECT_EQ (read_all (dir.path ("missing.wav")).error, "No such file or directory");
  // a directory opens, but the first read fails with an I/O error
  EXPECT_EQ (read_all (dir.path()).error, "wav input read error: Is a directory");

  // a stream whose open failed still closes the file it opened
  EXPECT_EQ (testutil::open_fds(), fds_before);
}

TEST (WavPipe, AcceptsChunksAndSizesItDoesNotUse)
{
  struct Case
  {
    std::string        name;
    std::string        bytes;
    std::vector<float> samples;
    int                n_channels = 2;
    int                bit_depth = 16;
    Encoding           encoding = Encoding::SIGNED;
  };
  const std::string ds64 = chunk ("ds64", std::string (28, '\x11'));
  // Unsigned 8-bit values are centred on 128: 0xc0 = 192 gives (192 - 128) / 128 = 0.5 and 0xff
  // gives 127/128. The float bytes are 0x40000000 = 2.0, which must come through without clipping.
  // The 3 bytes after the two frames in the "too large" row are less than one 4-byte frame.
  const std::vector<Case> cases = {
    { "plain", wav (fmt_stereo_16 + chunk ("data", two_frames)), two_frames_values },
    { "RF64 with ds64", wav (ds64 + fmt_stereo_16 + "data" + u32 (0xffffffff) + two_frames, "RF64"), two_frames_values },
    // LIST of odd size: its pad byte is skipped with it
    { "odd LIST and fact", wav (chunk ("LIST", "INFOabc") + fmt_stereo_16 + chunk ("fact", u32 (2)) + chunk ("data", two_frames)),
      two_frames_values },
    { "fmt with cbSize", wav (chunk ("fmt ", fmt_payload (1, 2, 44100, 16) + u16 (0)) + chunk ("data", two_frames)),
      two_frames_values },
    { "odd fmt with pad", wav (chunk ("fmt ", fmt_payload (1, 2, 44100, 16) + "x") + chunk ("data", two_frames)),
      two_frames_values },
    { "second fmt ignored", wav (fmt_stereo_16 + chunk ("fmt ", fmt_payload (3, 1, 8000, 32)) + chunk ("data", two_frames)),
      two_frames_values },
    { "extensible PCM", wav (chunk ("fmt ", extensible_payload (2, 44100, 16, pcm_guid)) + chunk ("data", two_frames)),
      two_frames_values },
    // the data size is ignored both ways; an incomplete last frame is dropped
    { "data size too small", wav (fmt_stereo_16 + "data" + u32 (2) + two_frames), two_frames_values },
    { "data size too large", wav (fmt_stereo_16 + "data" + u32 (1000000) + two_frames + "\x01\x02\x03"), two_frames_values },
    { "data size zero", wav (fmt_stereo_16 + "data" + u32 (0) + two_frames), two_frames_values },
    { "no samples", wav (fmt_stereo_16 + chunk ("data", "")), {} },
    { "8 bit unsigned", wav (chunk ("fmt ", fmt_payload (1, 1, 8000, 8)) + chunk ("data", std::string ("\x80\x00\xff\xc0", 4))),
      { 0.0f, -1.0f, 127.0f / 128, 0.5f }, 1, 8, Encoding::UNSIGNED },
    { "float", wav (chunk ("fmt ", fmt_payload (3, 1, 8000, 32)) + chunk ("data", std::string ("\x00\x00\x00\x40", 4))),
      { 2.0f }, 1, 32, Encoding::FLOAT },
  };
  for (const Case& c : cases)
    {
      ReadResult read = read_bytes (c.bytes);
      ASSERT_EQ (read.error, "") << c.name;
      EXPECT_EQ (read.samples, c.samples) << c.name;
      EXPECT_EQ (read.n_channels, c.n_channels) << c.name;
      EXPECT_EQ (read.bit_depth, c.bit_depth) << c.name;
      EXPECT_EQ (read.encoding, c.encoding) << c.name;
    }
}

TEST (WavPipe, SlowPipeFillsWholeBlocks)
{
  // 20000 stereo frames arrive in 7-byte pieces with pauses; each block
  // asked for is filled completely until the input ends
  std::string data;
  for (int i = 0; i < 20000; i++)
    data += u16 (i) + u16 (-i);
  const std::string bytes = wav (fmt_stereo_16 + "data" + u32 (0xffffffff) + data);
  Pipe pipe ([&] (int fd) {
    // Seven is no multiple of the 4-byte frame, so pieces end inside header fields, samples and
    // frames.
    for (size_t pos = 0; pos < bytes.size(); pos += 7)
      {
        write_all (fd, bytes.substr (pos, 7));
        // Pauses once in every 1000 pieces, which can let the reader run the pipe dry without
        // making the test long.
        if (pos % 7000 == 0)
          std::this_thread::sleep_for (std::chrono::microseconds (200));
      }
  });
  WavPipeInputStream in;
  ASSERT_FALSE (in.open (pipe.name()));
  std::vector<size_t> block_frames;
  std::vector<float> samples;
  // Tests at the bottom so that the empty block that ends the input is recorded as well: 9000 +
  // 9000 + 2000 + 0.
  do
    {
      ASSERT_FALSE (in.read_frames (samples, 9000));  // more than one internal block
      block_frames.push_back (samples.size() / 2);
    }
  while (!samples.empty());
  EXPECT_EQ (block_frames, (std::vector<size_t> { 9000, 9000, 2000, 0 }));
}

TEST (WavPipe, TruncatedPipe)
{
  // the writer stops in the middle of a frame: the frames before it are
  // read, the broken one is dropped, then the input has ended
  const std::string bytes = wav (fmt_stereo_16 + "data" + u32 (0xffffffff) + two_frames + "\x01\x02\x03");
  Pipe pipe ([&] (int fd) { write_all (fd, bytes); });
  WavPipeInputStream in;
  ASSERT_FALSE (in.open (pipe.name()));
  std::vector<float> samples;
  ASSERT_FALSE (in.read_frames (samples, 1024));
  EXPECT_EQ (samples, two_frames_values);
  // The end is an empty block with success; the dropped bytes cause no error here.
  ASSERT_FALSE (in.read_frames (samples, 1024));
  EXPECT_TRUE (samples.empty());
  in.close();

  // cut inside the header
  Pipe header_pipe ([&] (int fd) { write_all (fd, bytes.substr (0, 30)); });
  // The 30 bytes are 12 of RIFF header, 8 of chunk header and 10 of the 16 in the fmt payload, so
  // the open itself fails.
  WavPipeInputStream header_in;
  Error error = header_in.open (header_pipe.name());
  ASSERT_TRUE (error);
  EXPECT_STREQ (error.message(), "wav input is incomplete (error reading fmt chunk)");
}

TEST (WavPipe, StandardInput)
{
  testutil::TempDir dir;
  testutil::write_file (dir.path ("in.wav"), wav (fmt_stereo_16 + chunk ("data", two_frames)));
  // The check for an open descriptor has to run inside the lambda, while the redirected descriptor
  // 0 is still in place; the outcome goes out as text.
  std::string result = testutil::run_with_std_streams ({ dir.path ("in.wav"), dir.path ("out"), "" }, [] () -> std::string {
    WavPipeInputStream in;
    if (Error error = in.open ("-"))
      return error.message();
    std::vector<float> samples;
    if (Error error = in.read_frames (samples, 10))
      return error.message();
    in.close();
    // closing the stream leaves standard input open
    if (fcntl (0, F_GETFD) < 0)
      return "standard input closed";
    return samples == two_frames_values ? "ok" : "wrong samples";
  });
  EXPECT_EQ (result, "ok");
}

} // namespace
