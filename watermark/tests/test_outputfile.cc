// OutputFile: a new file without a name that replaces the target only on
// commit, symlinks followed, modes of new and replaced files, non-regular
// files written in place, refusals; and same_file, the check that an output
// is not the input. The written files of the built program are in
// test_writtenfiles.cc.
#include "outputfile.hh"
#include "outputname.hh"
#include "outputtestutil.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using testutil::dir_entries;
using testutil::lstat_mode;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

namespace {

// The mask can only be read by setting it, so it is set to 0 and put back at once. Between the two
// calls the whole process runs with no mask, so another thread creating a file then would get
// unmasked permissions. With a mask of 022, a request for 0666 is expected to end as 0644.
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
  // Both passes share one directory, so the order matters: the new-file pass has to come first,
  // while "out" does not exist yet.
  for (bool exists : { false, true })
    {
      SCOPED_TRACE (exists ? "replacing a file" : "new file");
      if (exists)
        {
          write_file (target, "old");
          // 0604 differs from what 0666 gives under a usual mask such as 022, so the check after
          // commit can tell a kept mode from a fresh one.
          ASSERT_EQ (chmod (target.c_str(), 0604), 0);
        }
      OutputFile out;
      ASSERT_EQ (out.open (target, 0666), 0);
      ASSERT_EQ (write_all (out.fd(), "new content"), 0);
      // written to a file without a name; the target is untouched so far
      EXPECT_EQ (dir_entries (dir.path()).size(), exists ? 1u : 0u);
      // In the new-file pass there is no target to read, and the check relies on read_file giving
      // an empty string for it.
      EXPECT_EQ (read_file (target), exists ? "old" : "");

      ASSERT_EQ (out.commit(), 0);
      EXPECT_EQ (read_file (target), "new content");
      // Masking with 07777 drops the file type bits that lstat reports along with the permissions.
      // A replaced file keeps its own mode and the umask plays no part; only a new file gets 0666
      // less the umask.
      EXPECT_EQ (lstat_mode (target) & 07777, exists ? 0604u : 0666u & ~current_umask());
      EXPECT_EQ (dir_entries (dir.path()), std::vector<std::string> { "out" });
      EXPECT_EQ (out.commit(), 0);   // nothing left to do
    }
}

// Covers both ways to give up: an explicit discard() over an existing file, and an object that
// goes out of scope uncommitted under a new name. Each has its own block, so both destructors have
// run before the directory is checked.
TEST (OutputFile, DiscardedOrDroppedLeavesEverythingAsItWas)
{
  TempDir dir;
  write_file (dir.path ("old"), "old");
  {
    OutputFile out;
    ASSERT_EQ (out.open (dir.path ("old"), 0666), 0);
    ASSERT_EQ (write_all (out.fd(), "partial"), 0);
    out.discard();
    EXPECT_EQ (out.fd(), -1);
  }
  {
    OutputFile out;
    ASSERT_EQ (out.open (dir.path ("new"), 0666), 0);
    ASSERT_EQ (write_all (out.fd(), "partial"), 0);
  }
  EXPECT_EQ (dir_entries (dir.path()), std::vector<std::string> { "old" });
  EXPECT_EQ (read_file (dir.path ("old")), "old");
}

// With the third argument true, 0600 wins over the 0666 asked for and also over the 0644 of the
// file being replaced.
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
      // The mode is taken from the descriptor because the target's name does not lead to the new
      // file until commit.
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
  // A relative link is resolved from the directory that holds it, so this one points at
  // sub/missing, not at a name in the top directory.
  ASSERT_EQ (symlink ("missing", dir.path ("sub/dangling").c_str()), 0);

  struct Case { const char *link; const char *target; };
  for (const Case& c : { Case { "link", "sub/real" }, Case { "sub/dangling", "sub/missing" } })
    {
      OutputFile out;
      ASSERT_EQ (out.open (dir.path (c.link), 0666), 0);
      // The link's own name serves as content, so each target proves which case wrote it.
      ASSERT_EQ (write_all (out.fd(), c.link), 0);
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
  // A link to itself can never be resolved, which gives ELOOP.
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
  // Failed opens must leave nothing behind, neither a temporary entry nor the missing directory.
  EXPECT_EQ (dir_entries (dir.path()), (std::vector<std::string> { "file", "folder", "loop" }));
}

// A FIFO is written, not replaced: what is written arrives at its reader.
TEST (OutputFile, FifoIsWrittenInPlace)
{
  TempDir dir;
  const std::string fifo = dir.path ("fifo");
  ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);
  // O_NONBLOCK also protects the read below: this descriptor counts as a writer too, so an empty
  // FIFO would block it forever instead of reporting end of file.
  const int reader = open (fifo.c_str(), O_RDWR | O_NONBLOCK);   // a reader exists, so opening does not wait
  ASSERT_GE (reader, 0);

  OutputFile out;
  ASSERT_EQ (out.open (fifo, 0666), 0);
  ASSERT_EQ (write_all (out.fd(), "through"), 0);
  ASSERT_EQ (out.commit(), 0);

  // Zero-filled and longer than the 7 bytes expected, so the text is terminated for the string
  // comparison.
  char buffer[16] = {};
  EXPECT_EQ (read (reader, buffer, sizeof buffer), 7);
  EXPECT_STREQ (buffer, "through");
  close (reader);
  EXPECT_TRUE (S_ISFIFO (lstat_mode (fifo)));
  EXPECT_EQ (dir_entries (dir.path()), std::vector<std::string> { "fifo" });
}

// Spellings of a path must not matter: a hard link, a symlink and a detour through "." all reach
// the inode of a, while a missing file on either side is never the same.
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
  // With a as standard input, the output "soft" leads to the same inode; with b there, a is a
  // different file.
  EXPECT_EQ (testutil::run_with_std_streams ({ a, "", "" }, [&] { return stdin_is (dir.path ("soft")); }), "same");
  EXPECT_EQ (testutil::run_with_std_streams ({ b, "", "" }, [&] { return stdin_is (a); }), "other");
}
