// The copy of a finished output into an existing file that is not renamed
// over (here: one with another hard link), end to end: signals wait while
// it goes on, runs copying into one file take turns, and no lock of
// another program holds a run back.
#include "outputtestutil.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using testutil::make_material;
using testutil::Material;
using testutil::quoted;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

namespace {

const std::string message = "0123456789abcdef0123456789abcdef";

// the byte that a run locks while it copies into a file, far beyond any file's end
constexpr off_t turn_byte = off_t (1) << 62;

/* A lock on path as another program takes it: fcntl's command (F_SETLK,
 * F_OFD_SETLK), type and range (0 bytes: to the end, however far), or
 * flock's operation. */
struct HeldLock
{
  int fd = -1;

  HeldLock (const std::string& path, int command, short type, int open_flags = O_CLOEXEC, off_t start = 0,
            off_t len = 0)
  {
    fd = open (path.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | open_flags);
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = len;
    EXPECT_EQ (fcntl (fd, command, &lock), 0) << strerror (errno);
  }
  explicit HeldLock (const std::string& path, int flock_operation)
  {
    fd = open (path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ (flock (fd, flock_operation), 0) << strerror (errno);
  }
  ~HeldLock()
  {
    close (fd);
  }
};

// whether a run has its turn on the file open as fd: a write lock of an open file on the turn's byte
bool
turn_taken (int fd)
{
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = turn_byte;
  probe.l_len = 1;
  return fcntl (fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK && probe.l_start == turn_byte &&
         probe.l_len == 1 && probe.l_pid == -1;
}

int
exit_status (pid_t pid)
{
  int wstatus = 0;
  waitpid (pid, &wstatus, 0);
  return WIFEXITED (wstatus) ? WEXITSTATUS (wstatus) : 128 + WTERMSIG (wstatus);
}

// A run stopped in the middle of its copy; it goes on when let go, and is killed if the test ends first.
struct StoppedRun
{
  pid_t pid = -1;

  ~StoppedRun()
  {
    if (pid > 0)
      {
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
      }
  }
  int
  go_on()
  {
    kill (pid, SIGCONT);
    return exit_status (std::exchange (pid, -1));
  }
};

} // namespace

/* An existing file that is not renamed over (here: it has another hard
 * link) gets the finished output copied in. A signal that comes meanwhile
 * waits until the copy is done, then ends the program: the file is never
 * left half new, half old. */
TEST (WrittenFiles, SignalsWaitWhileAnOutputIsCopiedIn)
{
  TempDir           dir;
  const std::string big = dir.path ("big.wav"), expected_file = dir.path ("expected.wav");
  // long enough that its copy takes a while
  ASSERT_EQ (testutil::shell ("sox -R -n -r 44100 -c 2 -b 16 " + big + " synth 120 sine 440 vol 0.3").status, 0);
  ASSERT_EQ (testutil::quiltone ({ "cut-start", big, expected_file, "0" }).status, 0);
  const std::string expected = read_file (expected_file);
  const std::string out = dir.path ("out.wav"), other = dir.path ("other.wav");

  // every signal that can wait, those that a fault raises too, as sent by a watchdog or timeout -s
  for (int sig : { SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS })
    {
      SCOPED_TRACE (strsignal (sig));
      unlink (out.c_str());
      unlink (other.c_str());
      write_file (out, std::string (1 << 20, 'o'));
      ASSERT_EQ (link (out.c_str(), other.c_str()), 0);
      const int watch = open (out.c_str(), O_RDONLY);
      ASSERT_GE (watch, 0);

      const pid_t pid = testutil::spawn_for_signal ({ QUILTONE_BIN, "cut-start", big, out, "0" }, sig,
                                                    dir.path ("log"));
      ASSERT_GT (pid, 0);
      // the copy has begun once the file starts as a WAV file; the signal follows at once
      bool copying = false;
      for (int i = 0; i < 200000 && !copying; i++)
        {
          char head[4];
          copying = pread (watch, head, sizeof head, 0) == 4 && memcmp (head, "RIFF", 4) == 0;
          if (!copying)
            usleep (100);
        }
      kill (pid, sig);
      int wstatus = 0;
      waitpid (pid, &wstatus, 0);
      close (watch);

      EXPECT_TRUE (copying);
      int ended_by = sig;
#if defined (__SANITIZE_ADDRESS__)
      // the sanitizer takes the fault signals for its own report, which ends in an abort
      if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE)
        ended_by = SIGABRT;
#endif
      // the signal ended the program after the copy, or came after its end
      EXPECT_TRUE ((WIFSIGNALED (wstatus) && WTERMSIG (wstatus) == ended_by) ||
                   (WIFEXITED (wstatus) && WEXITSTATUS (wstatus) == 0))
        << wstatus;
      EXPECT_TRUE (read_file (out) == expected);
      EXPECT_TRUE (read_file (other) == expected);
    }
  EXPECT_EQ (testutil::dir_entries (dir.path()),
             (std::vector<std::string> { "big.wav", "expected.wav", "log", "other.wav", "out.wav" }));
}

/* Runs that copy their output into one existing file take turns: one waits
 * while another has the file, says so once, and the file ends as the whole
 * output of one of them, never blocks of both. A lock of another program
 * on the content of the file keeps them from taking turns no more than it
 * holds one back. */
TEST (WrittenFiles, CopiesIntoOneFileTakeTurns)
{
  TempDir           dir;
  const std::string big = dir.path ("big.wav"), out = dir.path ("out.wav"), other = dir.path ("other.wav");
  // long enough that its copy takes a while
  ASSERT_EQ (testutil::shell ("sox -R -n -r 44100 -c 2 -b 16 " + big + " synth 60 pinknoise vol 0.3").status, 0);
  // two outputs of different content and size
  const std::string cuts[2] = { "0", "1000" };
  std::string expected[2];
  for (int i = 0; i < 2; i++)
    {
      ASSERT_EQ (testutil::quiltone ({ "cut-start", big, out, cuts[i] }).status, 0);
      expected[i] = read_file (out);
      unlink (out.c_str());
    }
  // another hard link keeps the file from being renamed over
  write_file (out, std::string (1 << 20, 'o'));
  ASSERT_EQ (link (out.c_str(), other.c_str()), 0);
  auto start = [&] (int i) {
    return testutil::spawn_for_signal ({ QUILTONE_BIN, "cut-start", big, out, cuts[i] }, SIGTERM,
                                       dir.path ("log" + std::to_string (i)));
  };
  const std::string waiting_line = "quiltone: waiting for another run that writes " + out + "\n";

  // while a run has the file (stopped in the middle of its copy), another waits and says so once
  {
    const HeldLock content_lock (out, F_OFD_SETLK, F_WRLCK, O_CLOEXEC, 0, 100);
    const int      watch = open (out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE (watch, 0);
    StoppedRun holder;
    // the copy can end before the stop comes: then once more
    for (int attempt = 0; attempt < 20 && holder.pid < 0; attempt++)
      {
        const pid_t pid = start (0);
        ASSERT_GT (pid, 0);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        bool       seen = false, ended = false;
        while (!seen && !ended && std::chrono::steady_clock::now() < give_up)
          {
            ended = waitpid (pid, nullptr, WNOHANG) != 0;
            seen = !ended && turn_taken (watch);
          }
        if (ended)
          continue;
        if (!seen)
          {
            // a run that never gets to its copy fails the test instead of hanging it
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
            break;
          }
        kill (pid, SIGSTOP);
        int wstatus = 0;
        if (waitpid (pid, &wstatus, WUNTRACED) == pid && WIFSTOPPED (wstatus) && turn_taken (watch))
          {
            holder.pid = pid;
          }
        else if (WIFSTOPPED (wstatus))
          {
            EXPECT_EQ (StoppedRun { pid }.go_on(), 0);
          }
      }
    close (watch);
    ASSERT_GT (holder.pid, 0) << "no run was caught in its copy";

    const pid_t waiting = start (1);
    ASSERT_GT (waiting, 0);
    EXPECT_TRUE (testutil::wait_until ([&] { return read_file (dir.path ("log1")) == waiting_line; }));
    usleep (200000);
    EXPECT_EQ (waitpid (waiting, nullptr, WNOHANG), 0);
    EXPECT_EQ (holder.go_on(), 0);
    EXPECT_EQ (exit_status (waiting), 0);
    EXPECT_TRUE (read_file (out) == expected[1]);
    EXPECT_TRUE (read_file (other) == expected[1]);
    EXPECT_EQ (read_file (dir.path ("log0")), "");
    EXPECT_EQ (read_file (dir.path ("log1")), waiting_line);
  }

  // two runs at once
  for (int round = 0; round < 3; round++)
    {
      SCOPED_TRACE (round);
      const pid_t a = start (0), b = start (1);
      EXPECT_EQ (exit_status (a), 0);
      EXPECT_EQ (exit_status (b), 0);
      const std::string now = read_file (out);
      EXPECT_TRUE (now == expected[0] || now == expected[1]);
      EXPECT_TRUE (read_file (other) == now);
    }
}

/* A lock that another program holds on an output is never waited for:
 * the caller's around the run (flock FILE quiltone ...), on a descriptor
 * the run inherits or not, a reader's, or a wrapper's (this test's) that
 * takes a lock of its own open file and waits for the run, on the whole
 * file or a range. The run writes the file as any other writer would, and
 * ends. */
TEST (WrittenFiles, LocksOfOtherProgramsAreNotWaitedFor)
{
  TempDir           dir;
  const Material    m = make_material (dir, message);
  const std::string marked = dir.path ("marked.wav"), q = quoted (QUILTONE_BIN);
  write_file (marked, m.marked);
  const std::string out = dir.path ("out"), other = dir.path ("other");
  const std::string json = testutil::quiltone ({ "get", marked, "--json", "-" }).out;
  ASSERT_NE (json.find ("\"matches\""), std::string::npos);

  struct Command { const char *name; std::string line; std::function<bool (const std::string&)> written; };
  const Command commands[] = {
    { "add", q + " add -q " + m.wav + " OUT " + message, [&] (const std::string& got) { return got == m.marked; } },
    { "get --json", q + " get " + marked + " --json OUT", [&] (const std::string& got) { return got == json; } },
    { "gen-key", q + " gen-key OUT",
      [&] (const std::string& got) { return got.rfind ("# watermarking key for quiltone\n\nkey ", 0) == 0; } },
  };
  struct Form { const char *name; std::string before, after; std::function<std::unique_ptr<HeldLock>()> take; };
  const Form forms[] = {
    { "flock FILE command", "flock " + out + " ", "", nullptr },
    { "flock -o FILE command", "flock -o " + out + " ", "", nullptr },
    { "a flock on a descriptor the run inherits", "{ flock 9 && ", "; } 9>>" + out, nullptr },
    { "a reader's shared flock", "", "", [&] { return std::make_unique<HeldLock> (out, LOCK_SH); } },
    { "a reader's POSIX lock", "", "", [&] { return std::make_unique<HeldLock> (out, F_SETLK, F_RDLCK); } },
    { "a POSIX write lock", "", "", [&] { return std::make_unique<HeldLock> (out, F_SETLK, F_WRLCK); } },
    { "a reader's lock of its open file", "", "", [&] { return std::make_unique<HeldLock> (out, F_OFD_SETLK, F_RDLCK); } },
    { "a write lock on an open file the run inherits", "", "",
      [&] { return std::make_unique<HeldLock> (out, F_OFD_SETLK, F_WRLCK, 0); } },
    { "a wrapper's write lock on its open file", "", "",
      [&] { return std::make_unique<HeldLock> (out, F_OFD_SETLK, F_WRLCK); } },
    { "a wrapper's write lock on bytes 0-99", "", "",
      [&] { return std::make_unique<HeldLock> (out, F_OFD_SETLK, F_WRLCK, O_CLOEXEC, 0, 100); } },
    { "a wrapper's write lock on one byte at 1 TiB", "", "",
      [&] { return std::make_unique<HeldLock> (out, F_OFD_SETLK, F_WRLCK, O_CLOEXEC, off_t (1) << 40, 1); } },
  };
  for (const Command& command : commands)
    for (const Form& form : forms)
      {
        SCOPED_TRACE (std::string (command.name) + ", " + form.name);
        // copied into, as another hard link keeps it from being renamed over
        unlink (out.c_str());
        unlink (other.c_str());
        write_file (out, std::string (1 << 16, 'o'));
        ASSERT_EQ (link (out.c_str(), other.c_str()), 0);
        const auto held = form.take ? form.take() : nullptr;

        std::string line = command.line;
        line.replace (line.find ("OUT"), 3, out);
        // a wait would end here, not hang the test
        auto run = testutil::shell ("timeout -k 5 60 sh -c " + quoted (form.before + line + form.after));
        EXPECT_EQ (run.status, 0);
        EXPECT_EQ (run.err, "");
        EXPECT_TRUE (command.written (read_file (out)));
        EXPECT_TRUE (read_file (other) == read_file (out));
      }
}
