// Inputs through pipes, end to end: every format that reads from a file
// reads the same from standard input that is a pipe and from a named FIFO
// (WAV, FLAC, Ogg, MP3, and an MP3 only mpg123 takes), for test-info, get
// and add; a WAV stream with the streaming size markers is read with its
// true length; a copy that fails ends the run with its error. Also the copy
// itself: one pipe is read once and shared, and the copy keeps a reserve of
// free space.
#include "outputtestutil.hh"
#include "seekableinput.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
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

/* A copy of the pipe that fails part-way (here at the file-size limit) is
 * final: the rest of the pipe is not taken for the whole input (the MP3
 * probe after libsndfile used to copy and decode it), a named FIFO is not
 * opened a second time (which waited for ever), and the limit's signal does
 * not end the program without a word. */
TEST (PipeInput, FailedCopyEndsTheRun)
{
  TempDir dir;
  const std::string spool = dir.path ("spool");
  std::filesystem::create_directory (spool);
  const std::string mp3 = dir.path ("in.mp3");
  ASSERT_EQ (shell ("sox -R -n -r 44100 -c 2 -b 16 " + dir.path ("in.wav") + " synth 60 pinknoise vol 0.3 && lame --quiet " +
                    dir.path ("in.wav") + " " + mp3).status, 0);
  // 60 % of the file: the copy fails, and what is left of the pipe would fit
  const size_t limit_blocks = std::filesystem::file_size (mp3) * 6 / 10 / 512;   // ulimit -f counts 512 bytes
  const std::string fifo = dir.path ("in.fifo");
  ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);
  const std::string out = dir.path ("out.wav");

  // streaming would not help an MP3: no hint at it
  const std::string copy_error = "cannot copy the input to a temporary file in " + spool +
                                 ": File too large (TMPDIR may name another directory)\n";
  for (bool through_fifo : { false, true })
    for (bool signal_ignored : { false, true })   // as the caller left SIGXFSZ
      for (const std::string command : { "add", "get" })
        {
          const std::string input = through_fifo ? fifo : "-";
          SCOPED_TRACE (command + " " + input + (signal_ignored ? ", SIGXFSZ ignored" : ""));
          const std::string args = command == "add" ? "add -q '" + input + "' '" + out + "' " + message
                                                    : "get '" + input + "'";
          const std::string run_quiltone = std::string (signal_ignored ? "trap '' XFSZ; " : "") + "ulimit -f " +
                                           std::to_string (limit_blocks) + "; TMPDIR='" + spool + "' timeout 60 '" +
                                           q + "' " + args;
          // the writer of the FIFO gives up with the reader, and never waits longer than the reader may
          const std::string line = through_fifo ? "timeout 60 dd if='" + mp3 + "' of='" + fifo + "' bs=65536 status=none & " +
                                                    run_quiltone + "; status=$?; wait; exit $status"
                                                : "cat '" + mp3 + "' | (" + run_quiltone + ")";
          auto r = shell (line);
          EXPECT_EQ (r.status, 1) << r.err;
          EXPECT_EQ (r.err, "quiltone: error " + std::string (command == "add" ? "opening " : "loading ") + input + ": " +
                              copy_error);
          EXPECT_EQ (r.out, "");
          EXPECT_FALSE (std::filesystem::exists (out));
          EXPECT_TRUE (std::filesystem::is_empty (spool));
        }
}

/* The hint at streaming a WAV pipe instead goes only to add, which can,
 * and only for WAV input: also where the copy cannot even start. */
TEST (PipeInput, StreamingIsSuggestedOnlyWhereItHelps)
{
  TempDir dir;
  const std::string wav = dir.path ("in.wav"), mp3 = dir.path ("in.mp3"), out = dir.path ("out.wav");
  ASSERT_EQ (shell ("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 5 pinknoise vol 0.3 && lame --quiet " + wav + " " +
                    mp3).status, 0);
  const std::string hint = "; add --input-format wav-pipe streams WAV without a copy";

  struct Case { std::string command; std::string input; bool tmpdir_missing; std::string reason; bool hint; };
  const Case cases[] = {
    { "add -q - " + out + " " + message, wav, false, "File too large", true },
    { "get -",                           wav, false, "File too large", false },
    { "test-info - frames",              wav, false, "File too large", false },
    { "add -q - " + out + " " + message, mp3, false, "File too large", false },
    { "add -q - " + out + " " + message, wav, true,  "No such file or directory", true },
    { "add -q - " + out + " " + message, mp3, true,  "No such file or directory", false },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.command + " < " + c.input + (c.tmpdir_missing ? ", no TMPDIR" : ", file-size limit"));
      const std::string spool = dir.path (c.tmpdir_missing ? "missing" : "spool");
      std::filesystem::create_directory (dir.path ("spool"));
      auto r = shell ("cat '" + c.input + "' | (ulimit -f " + (c.tmpdir_missing ? "unlimited" : "1") + "; TMPDIR='" +
                      spool + "' '" + q + "' " + c.command + ")");
      EXPECT_EQ (r.status, 1);
      const std::string verb = c.command.rfind ("add", 0) == 0 ? "opening" : "loading";
      EXPECT_EQ (r.err, "quiltone: error " + verb + " -: cannot copy the input to a temporary file in " + spool + ": " +
                          c.reason + " (TMPDIR may name another directory" + (c.hint ? hint : "") + ")\n");
      EXPECT_FALSE (std::filesystem::exists (out));
    }
}

namespace {

const int64_t mib = 1 << 20;

// the size of the file open on fd
int64_t
file_size (int fd)
{
  struct stat st;
  return fstat (fd, &st) == 0 ? st.st_size : -1;
}

// A regular file of size bytes, opened for reading.
int
open_source (const TempDir& dir, int64_t size)
{
  const std::string path = dir.path ("source");
  testutil::write_file (path, std::string (size, 's'));
  return open (path.c_str(), O_RDONLY);
}

} // namespace

/* The copy stops before the file system of its temporary file would keep
 * less than the reserve free; what the file system cannot tell does not stop
 * it. The free space is read from the copy as it grows. */
TEST (PipeCopy, KeepsTheReserveFree)
{
  TempDir dir;
  struct Case
  {
    const char *name;
    int64_t   (*free_space) (int fd);
    int64_t     copied;     // bytes in the copy after it
    bool        stopped;
  };
  const Case cases[] = {
    { "plenty of room", [] (int) -> int64_t { return INT64_MAX; }, 10 * mib, false },
    { "no statistics", [] (int) -> int64_t { return -1; }, 10 * mib, false },
    // room for 3 MiB of copy above the reserve: the reads of 1 MiB stop after the third
    { "reserve reached", [] (int fd) -> int64_t { return pipe_copy_reserve + 3 * mib - file_size (fd); }, 3 * mib, true },
    { "reserve reached in the middle of a read",
      [] (int fd) -> int64_t { return pipe_copy_reserve + 3 * mib / 2 - file_size (fd); }, 1 * mib, true },
    { "below the reserve from the start", [] (int) -> int64_t { return pipe_copy_reserve - 1; }, 0, true },
    { "exactly the reserve and one read", [] (int fd) -> int64_t { return pipe_copy_reserve + mib - file_size (fd); },
      1 * mib, true },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.name);
      const int from = open_source (dir, 10 * mib);
      ASSERT_GE (from, 0);
      const int to = open (dir.path ("copy").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE (to, 0);

      const Error error = copy_to_temp_file (from, to, c.free_space);
      EXPECT_EQ (bool (error), c.stopped);
      EXPECT_STREQ (error.message(), c.stopped ? "it would leave less than 64 MiB free" : "OK");
      EXPECT_EQ (file_size (to), c.copied);
      close (from);
      close (to);
    }

  // the reader of the machine's own file systems tells a size in bytes
  const int to = open (dir.path ("copy").c_str(), O_RDWR);
  EXPECT_GT (free_space_for_users (to), 0);
  close (to);
}

