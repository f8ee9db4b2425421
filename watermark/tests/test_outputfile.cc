// OutputFile: a new file without a name that replaces the target only on
// commit, symlinks followed, modes of new and replaced files, non-regular
// files written in place, refusals; and same_file, the check that an output
// is not the input.
#include "outputfile.hh"
#include "outputtestutil.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using testutil::dir_entries;
using testutil::lstat_mode;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

namespace {

bool
write_all (int fd, const std::string& data)
{
  return write (fd, data.data(), data.size()) == ssize_t (data.size());
}

mode_t
current_umask()
{
  const mode_t mask = umask (0);
  umask (mask);
  return mask;
}

} // namespace

TEST (OutputFile, AppearsOnlyOnCommit)
{
  TempDir dir;
  const std::string target = dir.path ("out");
  for (bool exists : { false, true })
    {
      SCOPED_TRACE (exists ? "replacing a file" : "new file");
      if (exists)
        {
          write_file (target, "old");
          ASSERT_EQ (chmod (target.c_str(), 0604), 0);
        }
      OutputFile out;
      ASSERT_EQ (out.open (target, 0666), 0);
      ASSERT_TRUE (write_all (out.fd(), "new content"));
      // written to a file without a name; the target is untouched so far
      EXPECT_EQ (dir_entries (dir.path()).size(), exists ? 1u : 0u);
      EXPECT_EQ (read_file (target), exists ? "old" : "");

      ASSERT_EQ (out.commit(), 0);
      EXPECT_EQ (read_file (target), "new content");
      EXPECT_EQ (lstat_mode (target) & 07777, exists ? 0604u : 0666u & ~current_umask());
      EXPECT_EQ (dir_entries (dir.path()), std::vector<std::string> { "out" });
      EXPECT_EQ (out.commit(), 0);   // nothing left to do
    }
}

TEST (OutputFile, DiscardedOrDroppedLeavesEverythingAsItWas)
{
  TempDir dir;
  write_file (dir.path ("old"), "old");
  {
    OutputFile out;
    ASSERT_EQ (out.open (dir.path ("old"), 0666), 0);
    ASSERT_TRUE (write_all (out.fd(), "partial"));
    out.discard();
    EXPECT_EQ (out.fd(), -1);
  }
  {
    OutputFile out;
    ASSERT_EQ (out.open (dir.path ("new"), 0666), 0);
    ASSERT_TRUE (write_all (out.fd(), "partial"));
  }
  EXPECT_EQ (dir_entries (dir.path()), std::vector<std::string> { "old" });
  EXPECT_EQ (read_file (dir.path ("old")), "old");
}

TEST (OutputFile, PrivateFilesAreOwnerOnly)
{
  TempDir dir;
  write_file (dir.path ("shared"), "old");
  ASSERT_EQ (chmod (dir.path ("shared").c_str(), 0644), 0);
  for (const char *name : { "shared", "new" })
    {
      OutputFile out;
      ASSERT_EQ (out.open (dir.path (name), 0666, true), 0);
      // from the first byte on
      struct stat st;
      ASSERT_EQ (fstat (out.fd(), &st), 0);
      EXPECT_EQ (st.st_mode & 07777, 0600u) << name;
      ASSERT_EQ (out.commit(), 0);
      EXPECT_EQ (lstat_mode (dir.path (name)) & 07777, 0600u) << name;
    }
}

TEST (OutputFile, SymlinksLeadToTheFileThatIsReplaced)
{
  TempDir dir;
  std::filesystem::create_directory (dir.path ("sub"));
  write_file (dir.path ("sub/real"), "old");
  ASSERT_EQ (symlink ("sub/real", dir.path ("link").c_str()), 0);
  ASSERT_EQ (symlink ("missing", dir.path ("sub/dangling").c_str()), 0);

  struct Case { const char *link; const char *target; };
  for (const Case& c : { Case { "link", "sub/real" }, Case { "sub/dangling", "sub/missing" } })
    {
      OutputFile out;
      ASSERT_EQ (out.open (dir.path (c.link), 0666), 0);
      ASSERT_TRUE (write_all (out.fd(), c.link));
      ASSERT_EQ (out.commit(), 0);
      EXPECT_TRUE (S_ISLNK (lstat_mode (dir.path (c.link)))) << c.link;
      EXPECT_EQ (read_file (dir.path (c.target)), c.link);
    }
  EXPECT_EQ (dir_entries (dir.path ("sub")), (std::vector<std::string> { "dangling", "missing", "real" }));
}

TEST (OutputFile, RefusesWhatCannotBeWritten)
{
  TempDir dir;
  std::filesystem::create_directory (dir.path ("folder"));
  write_file (dir.path ("file"), "x");
  ASSERT_EQ (symlink ("loop", dir.path ("loop").c_str()), 0);

  struct Case { std::string path; int err; };
  const Case cases[] = {
    { "",                          ENOENT },
    { dir.path ("folder"),         EISDIR },
    { dir.path ("missing/out"),    ENOENT },
    { dir.path ("file/out"),       ENOTDIR },
    { dir.path ("loop"),           ELOOP },
  };
  for (const Case& c : cases)
    {
      OutputFile out;
      EXPECT_EQ (out.open (c.path, 0666), c.err) << c.path;
      EXPECT_EQ (out.fd(), -1);
    }
  EXPECT_EQ (dir_entries (dir.path()), (std::vector<std::string> { "file", "folder", "loop" }));
}

// A FIFO is written, not replaced: what is written arrives at its reader.
TEST (OutputFile, FifoIsWrittenInPlace)
{
  TempDir dir;
  const std::string fifo = dir.path ("fifo");
  ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);
  const int reader = open (fifo.c_str(), O_RDWR | O_NONBLOCK);   // a reader exists, so opening does not wait
  ASSERT_GE (reader, 0);

  OutputFile out;
  ASSERT_EQ (out.open (fifo, 0666), 0);
  ASSERT_TRUE (write_all (out.fd(), "through"));
  ASSERT_EQ (out.commit(), 0);

  char buffer[16] = {};
  EXPECT_EQ (read (reader, buffer, sizeof buffer), 7);
  EXPECT_STREQ (buffer, "through");
  close (reader);
  EXPECT_TRUE (S_ISFIFO (lstat_mode (fifo)));
  EXPECT_EQ (dir_entries (dir.path()), std::vector<std::string> { "fifo" });
}

TEST (SameFile, DeviceAndInodeDecide)
{
  TempDir dir;
  const std::string a = dir.path ("a"), b = dir.path ("b");
  write_file (a, "a");
  write_file (b, "b");
  ASSERT_EQ (link (a.c_str(), dir.path ("hard").c_str()), 0);
  ASSERT_EQ (symlink ("a", dir.path ("soft").c_str()), 0);

  struct Case { std::string input, output; bool same; };
  const Case cases[] = {
    { a, a, true },
    { a, dir.path ("hard"), true },
    { dir.path ("soft"), a, true },
    { a, dir.path (".") + "/a", true },
    { a, b, false },
    { a, dir.path ("missing"), false },
    { dir.path ("missing"), a, false },
    { a, "-", false },   // standard output is never a file of ours
  };
  for (const Case& c : cases)
    EXPECT_EQ (same_file (c.input, c.output), c.same) << c.input << " -> " << c.output;

  // "-" as input is standard input, compared by what it is
  auto stdin_is = [&] (const std::string& output) { return std::string (same_file ("-", output) ? "same" : "other"); };
  EXPECT_EQ (testutil::run_with_std_streams ({ a, "", "" }, [&] { return stdin_is (dir.path ("soft")); }), "same");
  EXPECT_EQ (testutil::run_with_std_streams ({ b, "", "" }, [&] { return stdin_is (a); }), "other");
}

// The written files of the built program: what a name leads to decides how
// the output gets there, and nothing but the output is ever touched.
namespace {

const std::string message = "0123456789abcdef0123456789abcdef";

std::string
quoted (const std::string& s)
{
  return "'" + s + "'";
}

/* A short noise WAV, a FLAC that breaks off half way (add fails on it
 * after the output is open), and what add makes of the WAV, in a directory
 * that every user may read. */
struct Material
{
  std::string wav, broken, marked;
};

Material
make_material (const TempDir& dir)
{
  EXPECT_EQ (chmod (dir.path().c_str(), 0755), 0);
  Material m { dir.path ("in.wav"), dir.path ("broken.flac"), "" };
  EXPECT_EQ (testutil::shell ("sox -R -n -r 44100 -c 2 -b 16 " + m.wav + " synth 2 pinknoise vol 0.3").status, 0);
  EXPECT_EQ (testutil::shell ("sox -R -n -r 44100 -c 2 -b 16 " + dir.path ("long.flac") +
                              " synth 20 pinknoise vol 0.3").status, 0);
  const std::string flac = read_file (dir.path ("long.flac"));
  write_file (m.broken, flac.substr (0, flac.size() / 2));
  unlink (dir.path ("long.flac").c_str());

  EXPECT_EQ (testutil::quiltone ({ "add", "-q", m.wav, dir.path ("marked.wav"), message }).status, 0);
  m.marked = read_file (dir.path ("marked.wav"));
  unlink (dir.path ("marked.wav").c_str());
  return m;
}

std::string
shell_output (const std::string& command)
{
  return testutil::shell (command).out;
}

} // namespace

/* A regular file that a rename would change in more than its content is
 * written in place: its other names, ACL, attributes, owner and group stay.
 * A run that fails half way leaves it as it was, and nothing is left
 * beside it. */
TEST (WrittenFiles, ExistingFilesKeepWhatTheyHad)
{
  TempDir        dir;
  const Material m = make_material (dir);
  const std::string old_content (2 << 20, 'o');   // longer than the output: the rest must go
  const std::string sub = dir.path ("sub"), out = dir.path ("sub/out.wav");
  const bool root = geteuid() == 0;

  struct Case
  {
    const char                              *name;
    bool                                     needs_root;
    std::function<bool()>                    prepare;   // false: not possible here
    std::string                              as_user;
    std::function<void()>                    check;     // what else stays
  };
  std::string before;   // what a check compares with
  const Case cases[] = {
    { "another hard link", false,
      [&] { return link (out.c_str(), dir.path ("sub/other.wav").c_str()) == 0; }, "",
      [&] { EXPECT_TRUE (read_file (dir.path ("sub/other.wav")) == m.marked); } },
    { "an ACL", false,
      [&] {
        chmod (out.c_str(), 0640);
        if (testutil::shell ("setfacl -m u:65534:r,g:65534:- " + quoted (out)).status != 0)
          return false;
        before = shell_output ("getfacl -cp " + quoted (out));
        return true;
      }, "",
      [&] { EXPECT_EQ (shell_output ("getfacl -cp " + quoted (out)), before); } },
    { "an extended attribute", false,
      [&] { return testutil::shell ("setfattr -n user.origin -v studio " + quoted (out)).status == 0; }, "",
      [&] { EXPECT_EQ (shell_output ("getfattr --only-values -n user.origin " + quoted (out)), "studio"); } },
    { "a directory the user may not write", true,
      [&] { return chmod (out.c_str(), 0666) == 0; }, testutil::as_user (65534, 65534), nullptr },
    // group-writable: in a world-writable one the file would be refused as planted
    { "another user's file in a sticky directory", true,
      [&] {
        return chown (sub.c_str(), 0, 65533) == 0 && chmod (sub.c_str(), 01770) == 0 &&
               chown (out.c_str(), 65534, 65534) == 0 && chmod (out.c_str(), 0666) == 0;
      },
      testutil::as_user (65533, 65533), nullptr },
    { "a group the user is not in", true,
      [&] { return chmod (sub.c_str(), 0777) == 0 && chown (out.c_str(), 65534, 0) == 0 && chmod (out.c_str(), 0664) == 0; },
      testutil::as_user (65534, 65534), nullptr },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      if (c.needs_root && !root)
        continue;
      std::filesystem::remove_all (sub);
      ASSERT_TRUE (std::filesystem::create_directory (sub));
      ASSERT_EQ (chmod (sub.c_str(), 0755), 0);
      // the copy of a file in a directory that cannot hold it waits in TMPDIR, the test's own
      const std::string tmp = dir.path ("tmp");
      std::filesystem::create_directory (tmp);
      ASSERT_EQ (chmod (tmp.c_str(), 01777), 0);
      write_file (out, old_content);
      if (!c.prepare())
        {
          std::cout << "skipped: " << c.name << " is not possible here\n";
          continue;
        }
      const auto entries = testutil::dir_entries (sub);
      struct stat old_st;
      ASSERT_EQ (stat (out.c_str(), &old_st), 0);

      const testutil::ProgramForOthers for_others;
      const std::string program = c.as_user.empty() ? QUILTONE_BIN : for_others.path();
      const std::string run = c.as_user + "env TMPDIR=" + quoted (tmp) + " " + quoted (program) + " add -q ";
      auto failed = testutil::shell (run + quoted (m.broken) + " " + quoted (out) + " " + message);
      EXPECT_EQ (failed.status, 1);
      EXPECT_NE (failed.err.find ("input stream read failed"), std::string::npos) << failed.err;
      EXPECT_TRUE (read_file (out) == old_content);

      auto done = testutil::shell (run + quoted (m.wav) + " " + quoted (out) + " " + message);
      EXPECT_EQ (done.status, 0) << done.err;
      EXPECT_TRUE (read_file (out) == m.marked);
      struct stat new_st;
      ASSERT_EQ (stat (out.c_str(), &new_st), 0);
      // the same file, written in place, with its owner, group and mode
      EXPECT_EQ (new_st.st_ino, old_st.st_ino);
      EXPECT_EQ (new_st.st_uid, old_st.st_uid);
      EXPECT_EQ (new_st.st_gid, old_st.st_gid);
      EXPECT_EQ (new_st.st_mode, old_st.st_mode);
      if (c.check)
        c.check();
      EXPECT_EQ (testutil::dir_entries (sub), entries);
      EXPECT_EQ (testutil::dir_entries (tmp), std::vector<std::string> {});
    }
}

// A file that a rename keeps whole is replaced by one: a run that is
// refused or fails leaves it, a finished one puts a new file in its place
// with its owner, group and mode.
TEST (WrittenFiles, PlainFilesAreReplaced)
{
  TempDir        dir;
  const Material m = make_material (dir);
  const std::string out = dir.path ("out.wav");
  write_file (out, "the old output\n");
  ASSERT_EQ (chmod (out.c_str(), 0604), 0);
  struct stat old_st;
  ASSERT_EQ (stat (out.c_str(), &old_st), 0);

  EXPECT_EQ (testutil::quiltone ({ "add", "-q", m.broken, out, message }).status, 1);
  EXPECT_EQ (read_file (out), "the old output\n");

  ASSERT_EQ (testutil::quiltone ({ "add", "-q", m.wav, out, message }).status, 0);
  EXPECT_TRUE (read_file (out) == m.marked);
  struct stat new_st;
  ASSERT_EQ (stat (out.c_str(), &new_st), 0);
  EXPECT_NE (new_st.st_ino, old_st.st_ino);
  EXPECT_EQ (new_st.st_mode & 07777, 0604u);
  EXPECT_EQ (testutil::dir_entries (dir.path()), (std::vector<std::string> { "broken.flac", "in.wav", "out.wav" }));
}

// Where the output cannot get into place, that shows before any work is
// done, and the old file stays.
TEST (WrittenFiles, ProblemsShowBeforeTheWork)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to run as a user who cannot write the directory";
  TempDir        dir;
  const Material m = make_material (dir);
  const std::string sub = dir.path ("sub"), out = sub + "/out.wav";
  std::filesystem::create_directory (sub);
  ASSERT_EQ (chmod (sub.c_str(), 0755), 0);
  write_file (out, "the old output\n");
  ASSERT_EQ (chmod (out.c_str(), 0666), 0);

  // neither the directory nor TMPDIR can take the new output
  const testutil::ProgramForOthers program;
  auto run = testutil::shell (testutil::as_user (65534, 65534) + "env TMPDIR=" + dir.path ("missing") + " " +
                              quoted (program.path()) + " add " + quoted (m.wav) + " " + quoted (out) + " " + message);
  EXPECT_EQ (run.status, 1);
  EXPECT_EQ (run.err, "quiltone: error writing to " + out + ": cannot make a temporary file in " + dir.path ("missing") +
                        ": No such file or directory\n");
  EXPECT_EQ (read_file (out), "the old output\n");
}

/* The kernel resolves an output name, so a link to a descriptor of the
 * process (what /dev/stdout is) writes to whatever that descriptor is: here
 * the pipes of the test. The links are the test's own, in its directory. */
TEST (WrittenFiles, LinksToDescriptorsReachThem)
{
  TempDir        dir;
  const Material m = make_material (dir);
  const std::string fd1 = dir.path ("fd1"), fd3 = dir.path ("fd3");
  ASSERT_EQ (symlink ("/proc/self/fd/1", fd1.c_str()), 0);
  ASSERT_EQ (symlink ("/proc/self/fd/3", fd3.c_str()), 0);
  const std::string q = quoted (QUILTONE_BIN);
  write_file (dir.path ("marked.wav"), m.marked);
  const std::string raw_add = " add -q --output-format raw --raw-rate 44100 " + m.wav + " ";
  ASSERT_EQ (testutil::shell (q + raw_add + dir.path ("raw") + " " + message).status, 0);

  struct Case { const char *name; std::string command; std::string expected_start; };
  const Case cases[] = {
    { "JSON of get", q + " get " + dir.path ("marked.wav") + " --json " + fd1,
      "{ \"length\": \"0:02\",\n  \"matches\": [\n" },
    { "JSON through another descriptor", q + " get " + dir.path ("marked.wav") + " --json " + fd3 + " 3>&1 >" +
      dir.path ("text"), "{ \"length\": \"0:02\",\n  \"matches\": [\n" },
    { "key file", q + " gen-key " + fd1, "# watermarking key for quiltone\n\nkey " },
    { "raw output of add", q + raw_add + fd1 + " " + message, read_file (dir.path ("raw")) },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      auto run = testutil::shell (c.command);
      EXPECT_EQ (run.status, 0) << run.err;
      EXPECT_EQ (run.out.substr (0, c.expected_start.size()), c.expected_start);
    }
  EXPECT_TRUE (S_ISLNK (testutil::lstat_mode (fd1)));
}

/* With standard input, output or error closed, the program's own files
 * never take their place: reads and writes on them fail as on a closed
 * descriptor, and the input is never written. */
TEST (WrittenFiles, ClosedStandardDescriptorsStayClosed)
{
  TempDir        dir;
  const Material m = make_material (dir);
  const std::string out = dir.path ("out.wav"), marked = dir.path ("marked.wav");
  write_file (marked, m.marked);
  const std::string q = quoted (QUILTONE_BIN);
  const std::string add = q + " add " + m.wav + " " + out + " " + message;

  struct Case { const char *name; std::string command; int status; std::string err; bool output; };
  const Case cases[] = {
    { "get from a pipe, standard output closed", "cat " + marked + " | " + q + " get - >&-", 1,
      "quiltone: error writing results to standard output: Bad file descriptor\n", false },
    { "add from a pipe, standard error closed", "cat " + m.wav + " | " + q + " add - " + out + " " + message + " 2>&-",
      0, "", true },
    { "add, standard input and error closed", add + " 2>&- <&-", 0, "", true },
    { "raw add from closed standard input", q + " add -q --input-format raw --raw-rate 44100 - " + out + " " +
      message + " <&-", 1, "quiltone: input stream read failed: error reading sample data\n", false },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      unlink (out.c_str());
      auto run = testutil::shell (c.command);
      EXPECT_EQ (run.status, c.status);
      EXPECT_EQ (run.err, c.err);
      EXPECT_TRUE (read_file (marked) == m.marked);
      if (c.output)
        EXPECT_TRUE (read_file (out) == m.marked);
      else
        EXPECT_NE (access (out.c_str(), F_OK), 0);
    }
}
