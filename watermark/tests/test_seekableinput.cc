// Inputs through pipes, end to end: every format that reads from a file
// reads the same from standard input that is a pipe and from a named FIFO
// (WAV, FLAC, Ogg, MP3, and an MP3 only mpg123 takes), for test-info, get
// and add; a WAV stream with the streaming size markers is read with its
// true length. Also the copy itself: one pipe is read once and shared.
#include "outputtestutil.hh"
#include "seekableinput.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testutil::quiltone;
using testutil::read_file;
using testutil::shell;
using testutil::TempDir;

namespace {

const std::string message = "0123456789abcdef0123456789abcdef";
const std::string q = QUILTONE_BIN;

/* Shell lines running quiltone with args, its input coming through a pipe
 * from cat, or through a named FIFO; the copies of the pipe go to spool_dir. */
std::string
through_pipe (const std::string& file, const std::string& args, const std::string& spool_dir = "/tmp")
{
  return "cat '" + file + "' | TMPDIR='" + spool_dir + "' '" + q + "' " + args;
}

std::string
through_fifo (const TempDir& dir, const std::string& file, const std::string& args_before, const std::string& args_after)
{
  const std::string fifo = dir.path ("in.fifo");
  unlink (fifo.c_str());
  if (mkfifo (fifo.c_str(), 0600) != 0)
    return "false";
  return "cat '" + file + "' > '" + fifo + "' & TMPDIR='" + dir.path ("spool") + "' '" + q + "' " + args_before +
         " '" + fifo + "' " + args_after + "; status=$?; wait; exit $status";
}

} // namespace

TEST (PipeInput, EveryFormatReadsAsFromTheFile)
{
  TempDir dir;
  const std::string spool = dir.path ("spool");
  std::filesystem::create_directory (spool);
  const std::string wav = dir.path ("in.wav");
  ASSERT_EQ (shell ("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 4 pinknoise vol 0.3").status, 0);
  const std::string marked = dir.path ("marked.wav");
  ASSERT_EQ (quiltone ({ "add", "-q", wav, marked, message }).status, 0);

  // libsndfile takes this for FLAC and fails; mpg123 finds the MPEG frames behind it
  const std::string disguised = dir.path ("disguised");
  ASSERT_EQ (shell ("lame --quiet " + marked + " " + dir.path ("plain.mp3")).status, 0);
  testutil::write_file (disguised, "fLaC" + std::string (100, '\0') + read_file (dir.path ("plain.mp3")));

  struct Case { const char *name; std::string file; };
  const Case cases[] = {
    { "WAV",      marked },
    { "FLAC",     dir.path ("in.flac") },
    { "Ogg",      dir.path ("in.ogg") },
    { "MP3",      dir.path ("in.mp3") },
    { "MP3 only mpg123 reads", disguised },
  };
  ASSERT_EQ (shell ("sox " + marked + " " + dir.path ("in.flac") + " && sox " + marked + " " + dir.path ("in.ogg") +
                    " && lame --quiet " + marked + " " + dir.path ("in.mp3")).status, 0);
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.name);
      auto frames = quiltone ({ "test-info", c.file, "frames" });
      ASSERT_EQ (frames.status, 0) << frames.err;
      auto piped_frames = shell (through_pipe (c.file, "test-info - frames", spool));
      EXPECT_EQ (piped_frames.status, 0) << piped_frames.err;
      EXPECT_EQ (piped_frames.out, frames.out);
      auto fifo_frames = shell (through_fifo (dir, c.file, "test-info", "frames"));
      EXPECT_EQ (fifo_frames.status, 0) << fifo_frames.err;
      EXPECT_EQ (fifo_frames.out, frames.out);

      // whatever detection finds in these few seconds, it finds the same
      auto found = quiltone ({ "get", c.file });
      ASSERT_EQ (found.status, 0) << found.err;
      EXPECT_NE (found.out, "");
      auto piped_found = shell (through_pipe (c.file, "get -", spool));
      EXPECT_EQ (piped_found.status, 0) << piped_found.err;
      EXPECT_EQ (piped_found.out, found.out);

      ASSERT_EQ (quiltone ({ "add", "-q", c.file, dir.path ("from-file.wav"), message }).status, 0);
      auto piped_add = shell (through_pipe (c.file, "add -q - " + dir.path ("from-pipe.wav") + " " + message, spool));
      EXPECT_EQ (piped_add.status, 0) << piped_add.err;
      EXPECT_TRUE (read_file (dir.path ("from-pipe.wav")) == read_file (dir.path ("from-file.wav")));
    }
  // the copies never had a name that could be left behind
  EXPECT_TRUE (std::filesystem::is_empty (spool));
}

// What ffmpeg writes to a pipe: sizes 0xFFFFFFFF in the header. The true
// length is what arrives: no invented time or size, no end-of-input warning.
TEST (PipeInput, StreamingSizeMarkersGiveTheTrueLength)
{
  TempDir dir;
  const std::string wav = dir.path ("in.wav");
  ASSERT_EQ (shell ("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 92.5 pinknoise vol 0.3").status, 0);
  const size_t frames = 92.5 * 44100;

  auto stream = quiltone ({ "add", "-q", wav, "-", message, "--output-format", "wav-pipe" });
  ASSERT_EQ (stream.status, 0) << stream.err;
  ASSERT_EQ (stream.out.substr (4, 4), "\xff\xff\xff\xff");
  ASSERT_EQ (stream.out.substr (40, 4), "\xff\xff\xff\xff");
  testutil::write_file (dir.path ("stream.wav"), stream.out);

  auto marked = shell (through_pipe (dir.path ("stream.wav"), "add --strict - - " + message + " > " +
                                                                 dir.path ("out.wav")));
  ASSERT_EQ (marked.status, 0) << marked.err;
  EXPECT_NE (marked.err.find ("Time:         1:32\n"), std::string::npos) << marked.err;
  EXPECT_EQ (marked.err.find ("warning"), std::string::npos) << marked.err;

  const std::string out = read_file (dir.path ("out.wav"));
  ASSERT_EQ (out.size(), 44 + frames * 4);
  EXPECT_EQ (out.substr (4, 4), testutil::u32 (36 + frames * 4));
  EXPECT_EQ (out.substr (40, 4), testutil::u32 (frames * 4));
}

// The input factory may open an input twice (libsndfile, then mpg123): the
// second reader gets the same bytes, although the pipe could be read once.
TEST (PipeInput, OnePipeIsCopiedOnce)
{
  TempDir dir;
  const std::string fifo = dir.path ("fifo");
  ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);
  const std::string content (300000, 'q');   // more than a pipe holds
  std::thread writer ([&] { testutil::write_file (fifo, content); });

  std::string copies[2];
  for (auto& copy : copies)
    {
      Error error ("stale");
      const int fd = open_seekable_input (fifo, error);
      ASSERT_FALSE (error) << error.message();
      ASSERT_GE (fd, 0);
      char buffer[65536];
      ssize_t len;
      while ((len = read (fd, buffer, sizeof buffer)) > 0)
        copy.append (buffer, len);
      close (fd);
    }
  writer.join();
  EXPECT_TRUE (copies[0] == content);
  EXPECT_TRUE (copies[1] == content);

  // a named file is opened by its name as before
  testutil::write_file (dir.path ("file"), "x");
  Error error ("stale");
  EXPECT_EQ (open_seekable_input (dir.path ("file"), error), -1);
  EXPECT_FALSE (error);
}
