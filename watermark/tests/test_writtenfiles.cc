// The written files of the built program, end to end: what a name leads to
// decides how the output gets there, and nothing but the output is ever
// touched: existing files keep what they had, problems show before the
// work, names of the caller's descriptors and FIFOs are written as standard
// output is, key files are never outputs, files planted in shared
// directories are refused, and names the kernel cannot give are found by
// following the links. The copy into an existing file has tests of its own.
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

using testutil::make_material;
using testutil::Material;
using testutil::quoted;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

namespace {

const std::string message = "0123456789abcdef0123456789abcdef";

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
  const Material m = make_material (dir, message);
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
  const Material m = make_material (dir, message);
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
  const Material m = make_material (dir, message);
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
  const Material m = make_material (dir, message);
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
  const Material m = make_material (dir, message);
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
    // read as closed, not as a file of an unknown format
    { "add from closed standard input", q + " add -q - " + out + " " + message + " <&-", 1,
      "quiltone: error opening -: System error : Bad file descriptor.\n", false },
    { "get from closed standard input", q + " get - <&-", 1,
      "quiltone: error loading -: System error : Bad file descriptor.\n", false },
    { "test-info from closed standard input", q + " test-info - frames <&-", 1,
      "quiltone: error loading -: System error : Bad file descriptor.\n", false },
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

namespace {

// Links of the test's own to what /dev/stdout and /dev/fd are, so that no test names the machine's devices.
struct DescriptorLinks
{
  std::string stdout_link, fd_dir;

  explicit DescriptorLinks (const TempDir& dir) :
    stdout_link (dir.path ("stdout")),
    fd_dir (dir.path ("fd"))
  {
    EXPECT_EQ (symlink ("/proc/self/fd/1", stdout_link.c_str()), 0);
    EXPECT_EQ (symlink ("/proc/self/fd", fd_dir.c_str()), 0);
  }
};

// The material, a marked file to detect in, a log file, and the links to descriptors.
struct WrittenFilesTest : public ::testing::Test
{
  TempDir               dir;
  const Material        m = make_material (dir, message);
  const DescriptorLinks links { dir };
  const std::string     marked = dir.path ("marked.wav"), log = dir.path ("log"), q = quoted (QUILTONE_BIN);

  WrittenFilesTest()
  {
    write_file (marked, m.marked);
  }
};

} // namespace

/* A name of one of the program's own descriptors is written through that
 * descriptor as a shell redirection would: at its offset and in its append
 * mode, after what the program printed there before. Nothing truncates or
 * replaces the file behind it. */
TEST_F (WrittenFilesTest, OwnDescriptorsAreWrittenAsTheyStand)
{
  const std::string json = testutil::quiltone ({ "get", marked, "--json", "-" }).out;
  const std::string lines = testutil::quiltone ({ "get", marked }).out;
  const auto        cmp_run = testutil::quiltone ({ "cmp", marked, message, "--json", "-" });
  const std::string cmp_json = cmp_run.out;
  ASSERT_NE (json.find ("\"matches\""), std::string::npos);
  ASSERT_NE (lines.find ("pattern"), std::string::npos);
  ASSERT_NE (cmp_json.find ("match_count"), std::string::npos);
  const std::string get = q + " get " + marked + " --json ";

  struct Case { const char *name; std::string command; std::string log, out; int status = 0; };
  const Case cases[] = {
    // standard output by any name holds the JSON alone, as "-" gives it
    { "standard output, a file", get + links.stdout_link + " > " + log, json, "" },
    { "standard output, appended", get + links.stdout_link + " >> " + log, "earlier\n" + json, "" },
    { "standard output of cmp", q + " cmp " + marked + " " + message + " --json " + links.fd_dir + "/1 > " + log,
      cmp_json, "", cmp_run.status },
    { "another descriptor, appended", get + links.fd_dir + "/3 3>> " + log, "earlier\n" + json, lines },
    { "by its number in /proc", get + "/proc/self/fd/3 3>> " + log, "earlier\n" + json, lines },
    { "open for reading and writing, at its start", get + links.fd_dir + "/3 3<> " + log, json, lines },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      write_file (log, "earlier\n");
      auto run = testutil::shell (c.command);
      EXPECT_EQ (run.status, c.status) << run.err;
      EXPECT_EQ (read_file (log), c.log);
      EXPECT_EQ (run.out, c.out);
    }

  // a key through standard output is private, whatever the shell made of the file
  const std::string key = dir.path ("k.key");
  auto run = testutil::shell ("umask 022; " + q + " gen-key " + links.stdout_link + " > " + key);
  EXPECT_EQ (run.status, 0) << run.err;
  EXPECT_EQ (testutil::lstat_mode (key) & 07777, 0600u);
  EXPECT_EQ (read_file (key).rfind ("# watermarking key for quiltone\n\nkey ", 0), 0u);
  EXPECT_TRUE (S_ISLNK (testutil::lstat_mode (links.stdout_link)));
}

/* An output named by one of the program's own descriptors is "-" on that
 * descriptor: the same bytes, written front to back (so that appended to a
 * file it is whole), with the same messages kept out of it. */
TEST_F (WrittenFilesTest, DescriptorOutputsAreWrittenAsStandardOutputIs)
{
  // gentest takes the first 165 seconds
  const std::string long_wav = dir.path ("long.wav");
  ASSERT_EQ (testutil::shell ("sox -R -n -r 8000 -c 1 -b 16 " + long_wav + " synth 166 sine 440 vol 0.3").status, 0);

  const std::string add = q + " add -q " + m.wav + " OUT " + message;
  const std::string commands[] = {
    add,
    add + " --output-format rf64",
    add + " --output-format wav-pipe",
    add + " --output-format raw --raw-rate 44100",
    q + " cut-start " + m.wav + " OUT 100",
    q + " test-resample " + m.wav + " OUT 22050",
    q + " test-gen-noise OUT 1 44100",
    q + " gentest " + long_wav + " OUT",
  };
  // a FIFO is a stream too, which its reader appends to the log
  const std::string fifo = dir.path ("fifo");
  ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);
  const std::string read_fifo = "cat " + fifo + " >> " + log + " & ", reader_done = "; status=$?; wait; exit $status";

  struct Way { std::string output, redirection, before = ""; };
  const Way ways[] = {
    { links.stdout_link, " >> " + log },
    { "/proc/self/fd/1", " >> " + log },
    { "/proc/self/fd/3", " 3>> " + log },
    { links.fd_dir + "/3", " 3>> " + log },
    { fifo, reader_done, read_fifo },
  };
  auto run_with = [&] (const std::string& command, const Way& way) {
    std::string line = command;
    line.replace (line.find ("OUT"), 3, way.output);
    write_file (log, "earlier\n");
    auto run = testutil::shell (way.before + line + way.redirection);
    EXPECT_EQ (run.status, 0) << line << ": " << run.err;
    return read_file (log);
  };
  for (const std::string& command : commands)
    {
      SCOPED_TRACE (command);
      const std::string expected = run_with (command, { "-", " >> " + log });
      ASSERT_GT (expected.size(), 1000u);
      for (const Way& way : ways)
        {
          SCOPED_TRACE (way.output + way.redirection);
          EXPECT_TRUE (run_with (command, way) == expected);
        }
    }
}

/* A standard descriptor that was closed fails as "-" does, one open only
 * for reading cannot be written, and one the program opened itself is no
 * output: nothing reaches a stand-in for it. */
TEST_F (WrittenFilesTest, ClosedDescriptorsFail)
{
  const std::string bad_fd = strerror (EBADF);

  struct Case { const char *name; std::string command; int status; std::string err; };
  const Case cases[] = {
    { "key to closed standard output", q + " gen-key " + links.stdout_link + " >&-", 1,
      "quiltone: error opening file " + links.stdout_link + ": " + bad_fd + "\n" },
    { "key to closed standard input", q + " gen-key /proc/self/fd/0 <&-", 1,
      "quiltone: error opening file /proc/self/fd/0: " + bad_fd + "\n" },
    { "add to closed standard output", q + " add -q " + m.wav + " " + links.fd_dir + "/1 " + message + " >&-", 1,
      "quiltone: error writing to " + links.fd_dir + "/1: System error : " + bad_fd + ".\n" },
    { "tool output to closed standard output", q + " cut-start " + m.wav + " " + links.stdout_link + " 0 >&-", 1,
      "quiltone: error saving " + links.stdout_link + ": System error : " + bad_fd + ".\n" },
    // the message has nowhere to go
    { "JSON to closed standard error", q + " get " + marked + " --json /proc/self/fd/2 2>&-", 127, "" },
    { "JSON to a descriptor open for reading", q + " get " + marked + " --json " + links.fd_dir + "/3 3< " + log, 127,
      "quiltone: failed to open \"" + links.fd_dir + "/3\": " + bad_fd + "\n" },
    // 3 is the program's own here, the copy of the piped input: no output of the caller's
    { "add to a descriptor of the program's own", "cat " + m.wav + " | " + q + " add -q - /proc/self/fd/3 " + message +
      " 3>&-", 1, "quiltone: error writing to /proc/self/fd/3: System error : " + bad_fd + ".\n" },
    { "tool output to a descriptor of the program's own", "cat " + m.wav + " | " + q + " cut-start - " + links.fd_dir +
      "/3 0 3>&-", 1, "quiltone: error saving " + links.fd_dir + "/3: System error : " + bad_fd + ".\n" },
    { "JSON to a descriptor of the program's own", "cat " + marked + " | " + q + " get - --json /proc/self/fd/3 3>&-",
      127, "quiltone: failed to open \"/proc/self/fd/3\": " + bad_fd + "\n" },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.name);
      write_file (log, "earlier\n");
      auto run = testutil::shell (c.command);
      EXPECT_EQ (run.status, c.status);
      EXPECT_EQ (run.err, c.err);
      EXPECT_EQ (run.out, "");
      EXPECT_EQ (read_file (log), "earlier\n");
    }
}

/* A key file that the command reads is never its output, by whatever name:
 * the command is refused before anything is written, and the key stays. */
TEST_F (WrittenFilesTest, KeyFilesAreNeverOutputs)
{
  const std::string key = dir.path ("k.key"), other = dir.path ("other.key");
  ASSERT_EQ (testutil::quiltone ({ "gen-key", key }).status, 0);
  ASSERT_EQ (testutil::quiltone ({ "gen-key", other }).status, 0);
  const std::string key_content = read_file (key);
  ASSERT_EQ (symlink ("k.key", dir.path ("soft.key").c_str()), 0);
  ASSERT_EQ (link (key.c_str(), dir.path ("hard.key").c_str()), 0);

  const std::string keyed = " --key " + key + " ";
  const std::string commands[] = {
    q + " add -q" + keyed + m.wav + " OUT " + message,
    q + " get" + keyed + marked + " --json OUT",
    q + " cmp" + keyed + marked + " " + message + " --json OUT",
    q + " get --key " + other + keyed + marked + " --json OUT",
    q + " test-clip" + keyed + m.wav + " OUT 1 1",
    q + " test-gen-noise" + keyed + "OUT 1 44100",
  };
  const std::pair<std::string, std::string> outputs[] = {
    { key, "" },
    { dir.path ("soft.key"), "" },
    { dir.path ("hard.key"), "" },
    { links.fd_dir + "/3", " 3>> " + key },
  };
  for (const std::string& command : commands)
    for (const auto& [output, redirection] : outputs)
      {
        std::string line = command;
        line.replace (line.find ("OUT"), 3, output);
        SCOPED_TRACE (line + redirection);
        auto run = testutil::shell (line + redirection);
        EXPECT_EQ (run.status, 1);
        EXPECT_EQ (run.err, "quiltone: input and output are the same file\n");
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (read_file (key), key_content);
      }
}

/* In a world-writable sticky directory (/tmp), a file or FIFO that belongs
 * neither to the user nor to the directory's owner is refused before the
 * work, as the kernel refuses it to an open that may create: else its owner
 * would get the output. Here root writes into the test's own such directory. */
TEST (WrittenFiles, FilesPlantedInSharedDirectoriesAreRefused)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to hand files to another user";
  TempDir           dir;
  const Material    m = make_material (dir, message);
  const std::string marked = dir.path ("marked.wav"), shared = dir.path ("shared");
  write_file (marked, m.marked);
  ASSERT_TRUE (std::filesystem::create_directory (shared));
  ASSERT_EQ (chmod (shared.c_str(), 01777), 0);
  const std::string file = shared + "/planted", fifo = shared + "/fifo", link = dir.path ("to-planted");
  write_file (file, "planted\n");
  ASSERT_EQ (mkfifo (fifo.c_str(), 0666), 0);
  for (const std::string& path : { file, fifo })
    ASSERT_EQ (chown (path.c_str(), 65534, 65534), 0);
  ASSERT_EQ (chmod (file.c_str(), 0666), 0);
  ASSERT_EQ (symlink (file.c_str(), link.c_str()), 0);

  const std::string q = quoted (QUILTONE_BIN), why = "another user's file in a world-writable sticky directory: " +
                                                    std::string (strerror (EACCES)) + "\n";
  struct Command { std::string line; int status; std::string err; };
  for (const std::string& target : { file, fifo, link })
    {
      const Command commands[] = {
        { "gen-key " + target, 1, "quiltone: error opening file " + target + ": " + why },
        { "add -q " + m.wav + " " + target + " " + message, 1, "quiltone: error writing to " + target + ": " + why },
        { "get " + marked + " --json " + target, 127, "quiltone: failed to open \"" + target + "\": " + why },
        { "cut-start " + m.wav + " " + target + " 0", 1, "quiltone: error saving " + target + ": " + why },
      };
      for (const Command& c : commands)
        {
          SCOPED_TRACE (c.line);
          // a FIFO that were opened would wait for a reader
          auto run = testutil::shell ("timeout 20 " + q + " " + c.line);
          EXPECT_EQ (run.status, c.status);
          EXPECT_EQ (run.err, c.err);
          EXPECT_EQ (read_file (file), "planted\n");
          struct stat st;
          ASSERT_EQ (stat (file.c_str(), &st), 0);
          EXPECT_EQ (st.st_uid, 65534u);
        }
    }

  // the directory's owner's file, and any file where the directory is not sticky, are written
  ASSERT_EQ (chown (shared.c_str(), 65534, 65534), 0);
  EXPECT_EQ (testutil::quiltone ({ "gen-key", file }).status, 0);
  write_file (file, "planted\n");
  ASSERT_EQ (chown (shared.c_str(), 0, 0), 0);
  ASSERT_EQ (chmod (shared.c_str(), 0777), 0);
  EXPECT_EQ (testutil::quiltone ({ "add", "-q", m.wav, file, message }).status, 0);
  EXPECT_TRUE (read_file (file) == m.marked);
}

/* Results of the tool commands that cannot be written to standard output
 * (closed, or full) are a failure with one line, as for get and cmp. */
TEST (WrittenFiles, UnwritableResultsFail)
{
  TempDir           dir;
  const Material    m = make_material (dir, message);
  const std::string q = quoted (QUILTONE_BIN), full = dir.path ("full");
  const bool        have_full = testutil::make_memory_device (full, 7);

  const std::string commands[] = {
    q + " test-info " + m.wav + " frames",
    q + " test-snr " + m.wav + " " + m.wav,
    q + " test-speed 7",
  };
  for (const std::string& command : commands)
    for (const auto& [redirection, err] : { std::pair<std::string, int> { " >&-", EBADF }, { " > " + full, ENOSPC } })
      {
        if (err == ENOSPC && !have_full)
          continue;
        SCOPED_TRACE (command + redirection);
        auto run = testutil::shell (command + redirection);
        EXPECT_EQ (run.status, 1);
        EXPECT_EQ (run.err, "quiltone: error writing results to standard output: " + std::string (strerror (err)) + "\n");
      }
}

/* An output beyond the file-size limit (ulimit -f) is an error with the
 * system's reason, and the old file stays as it was. */
TEST (WrittenFiles, FileSizeLimitIsAnError)
{
  TempDir           dir;
  const Material    m = make_material (dir, message);
  const std::string out = dir.path ("out.wav"), q = quoted (QUILTONE_BIN);
  const std::string too_large = strerror (EFBIG);

  struct Case { std::string command; std::string err; };
  const Case cases[] = {
    { q + " add -q " + m.wav + " " + out + " " + message,
      "quiltone output write failed: System error : " + too_large + ".\n" },
    { q + " add -q --output-format raw --raw-rate 44100 " + m.wav + " " + out + " " + message,
      "quiltone output write failed: write sample data failed (" + too_large + ")\n" },
    { q + " cut-start " + m.wav + " " + out + " 0", "quiltone: error saving " + out + ": System error : " + too_large + ".\n" },
  };
  for (const Case& c : cases)
    for (bool exists : { true, false })
      {
        SCOPED_TRACE (c.command + (exists ? ", over a file" : ""));
        unlink (out.c_str());
        if (exists)
          write_file (out, "the old output\n");
        const auto entries = testutil::dir_entries (dir.path());
        // the output takes about 350 KiB
        auto run = testutil::shell ("ulimit -f 64; " + c.command);
        EXPECT_EQ (run.status, 1);
        EXPECT_EQ (run.err, c.err);
        EXPECT_EQ (testutil::dir_entries (dir.path()), entries);
        if (exists)
          {
            EXPECT_EQ (read_file (out), "the old output\n");
          }
      }
}

/* Every output is opened before the work: an input that fails part way
 * (a broken FLAC) is read only once the output is known to be possible,
 * so an output that cannot be written is what a run reports. */
TEST (WrittenFiles, OutputsOpenBeforeTheWork)
{
  TempDir           dir;
  const Material    m = make_material (dir, message);
  const std::string missing = dir.path ("missing/out"), q = quoted (QUILTONE_BIN);
  const std::string no_dir = strerror (ENOENT);
  const std::string not_saved = "quiltone: error saving " + missing + ": System error : " + no_dir + ".\n";
  const std::string not_opened = "quiltone: failed to open \"" + missing + "\": " + no_dir + "\n";

  struct Case { std::string command; int status; std::string err; };
  const Case cases[] = {
    { "get " + m.broken + " --json " + missing, 127, not_opened },
    { "cmp " + m.broken + " " + message + " --json " + missing, 127, not_opened },
    { "gentest " + m.broken + " " + missing, 1, not_saved },
    { "cut-start " + m.broken + " " + missing + " 0", 1, not_saved },
    { "test-subtract " + m.wav + " " + m.broken + " " + missing, 1, not_saved },
    { "test-clip " + m.broken + " " + missing + " 1 1", 1, not_saved },
    { "test-change-speed " + m.broken + " " + missing + " 1.1", 1, not_saved },
    { "test-resample " + m.broken + " " + missing + " 22050", 1, not_saved },
    { "test-gen-noise " + missing + " 1 44100", 1, not_saved },
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (c.command);
      auto run = testutil::shell (q + " " + c.command);
      EXPECT_EQ (run.status, c.status);
      EXPECT_EQ (run.err, c.err);
      EXPECT_EQ (run.out.find ("pattern"), std::string::npos);
    }
}

/* Where the kernel cannot name a file (here: its path is longer than
 * PATH_MAX), the output is still found by following the links here: a
 * link to nothing gets its file where it points, an existing file is
 * replaced beside itself, and a failed run creates nothing. */
TEST (WrittenFiles, PathsBeyondPathMax)
{
  TempDir        dir;
  const Material m = make_material (dir, message);
  write_file (dir.path ("marked.wav"), m.marked);
  const std::string level (200, 'd');
  std::string       cd_deep = "cd " + quoted (dir.path());
  for (int i = 0; i < 25; i++)   // 5000 bytes and more
    cd_deep += " && { mkdir -p " + level + "; cd " + level + "; }";
  // removed here: the temporary directory's own cleanup stops at PATH_MAX
  struct Cleanup
  {
    std::string top;
    ~Cleanup() { testutil::shell ("rm -rf '" + top + "'"); }
  } cleanup { dir.path (level) };

  // bash, whose cd goes on where dash's stops at PATH_MAX
  auto in_deep = [&] (const std::string& command) { return testutil::run ({ "bash", "-c", cd_deep + " && " + command }); };
  ASSERT_EQ (in_deep ("ln -s made.key key.link && ln -s made.wav wav.link && printf old > out.wav").status, 0);
  const std::string q = quoted (QUILTONE_BIN), missing_tmp = "TMPDIR=" + dir.path ("missing") + " ";

  auto failed = in_deep (missing_tmp + q + " add -q " + m.broken + " wav.link " + message);
  EXPECT_EQ (failed.status, 1);
  EXPECT_EQ (in_deep ("ls -A").out, "key.link\nout.wav\nwav.link\n");

  for (const std::string& command : { q + " gen-key key.link", q + " add -q " + m.wav + " wav.link " + message,
                                      q + " add -q " + m.wav + " out.wav " + message })
    {
      SCOPED_TRACE (command);
      auto run = in_deep (missing_tmp + command);
      EXPECT_EQ (run.status, 0) << run.err;
    }
  EXPECT_EQ (in_deep ("ls -A").out, "key.link\nmade.key\nmade.wav\nout.wav\nwav.link\n");
  EXPECT_EQ (in_deep ("stat -c %a made.key && head -c 5 made.key").out, "600\n# wat");
  EXPECT_EQ (in_deep ("cmp made.wav " + dir.path ("marked.wav") + " && cmp out.wav made.wav && echo same").out, "same\n");
  EXPECT_EQ (in_deep ("test -L key.link && test -L wav.link && echo links").out, "links\n");
}
