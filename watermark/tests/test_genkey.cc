// gen-key: the key-file format, name escaping, file mode, safe replacement
// of an existing file (links, owner, devices and FIFOs), and refusals; files
// are read back by the program.
#include "outputtestutil.hh"
#include "random.hh"
#include "testutil.hh"
#include "utils.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <sys/stat.h>

using testutil::quiltone;

namespace {

using testutil::key_hex;
using testutil::load_key;

// A key file as gen-key writes it: the comment, an empty line, the key in
// 32 lower-case hex digits and, optionally, a quoted name line.
struct KeyFileText
{
  bool        valid = false;
  std::string key_hex;
  bool        has_name = false;
  std::string name_text;   // as written, still escaped
};

KeyFileText
parse_written (const std::string& content)
{
  KeyFileText result;
  const std::string head = "# watermarking key for quiltone\n\nkey ";
  if (content.compare (0, head.size(), head) != 0 || content.size() < head.size() + 33)
    return result;

  result.key_hex = content.substr (head.size(), 32);
  if (result.key_hex.find_first_not_of ("0123456789abcdef") != std::string::npos || content[head.size() + 32] != '\n')
    return result;

  const std::string rest = content.substr (head.size() + 33);
  if (!rest.empty())
    {
      if (rest.compare (0, 6, "name \"") != 0 || rest.size() < 8 || rest.compare (rest.size() - 2, 2, "\"\n") != 0)
        return result;
      result.has_name = true;
      result.name_text = rest.substr (6, rest.size() - 8);
      if (result.name_text.find ('\n') != std::string::npos)
        return result;
    }
  result.valid = true;
  return result;
}

mode_t
file_mode (const std::string& path)
{
  return testutil::lstat_mode (path);
}

using testutil::dir_entries;

} // namespace

TEST (GenKey, FileWithoutName)
{
  testutil::TempDir dir;
  const std::string path = dir.path ("plain.key");

  auto r = quiltone ({ "gen-key", path });
  ASSERT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "");
  EXPECT_EQ (r.err, "");

  const std::string content = testutil::read_file (path);
  const KeyFileText written = parse_written (content);
  EXPECT_TRUE (written.valid) << content;
  EXPECT_FALSE (written.has_name);
  EXPECT_EQ (std::count (content.begin(), content.end(), '\n'), 3);
  EXPECT_EQ (file_mode (path) & 07777, 0600u);

  Key key = load_key (path);
  EXPECT_EQ (key_hex (key), written.key_hex);
  EXPECT_EQ (key.name(), "plain.key");
}

TEST (GenKey, NamesAreEscapedAndReadBack)
{
  testutil::TempDir dir;
  struct Case { std::string name; std::string written; };
  const Case cases[] = {
    { "a\"b\\c",                 "a\\\"b\\\\c" },
    { "K\xc3\xbchl und s\xc3\xbc\xc3\x9f", "K\xc3\xbchl und s\xc3\xbc\xc3\x9f" },   // UTF-8 umlauts, byte for byte
    { "# not a comment",         "# not a comment" },
    { "del\x7f",                 "del\x7f" },
    { "-h-like",                 "-h-like" },
  };
  int n = 0;
  for (const auto& c : cases)
    {
      const std::string path = dir.path ("named" + std::to_string (n++) + ".key");
      auto r = quiltone ({ "gen-key", path, "--name", c.name });
      ASSERT_EQ (r.status, 0) << r.err;

      const std::string content = testutil::read_file (path);
      const KeyFileText written = parse_written (content);
      ASSERT_TRUE (written.valid && written.has_name) << content;
      EXPECT_EQ (written.name_text, c.written);

      Key key = load_key (path);
      EXPECT_EQ (key.name(), c.name);
      EXPECT_EQ (key_hex (key), written.key_hex);
    }
}

TEST (GenKey, ControlCharactersInNameAreRefusedBeforeAnythingIsWritten)
{
  testutil::TempDir dir;
  const std::string existing = dir.path ("existing.key");
  testutil::write_file (existing, "old content\n");

  struct Case { std::string name; int byte; };
  const Case cases[] = { { "a\tb", 9 }, { "a\nb", 10 }, { "\x1f", 31 }, { "ok\r", 13 } };
  for (const auto& c : cases)
    {
      for (const std::string& path : { dir.path ("new.key"), existing })
        {
          auto r = quiltone ({ "gen-key", path, "--name", c.name });
          EXPECT_EQ (r.status, 1);
          EXPECT_EQ (r.err, "quiltone: bad key name: " + std::to_string (c.byte) +
                              " is not allowed as character in key names\n");
        }
      EXPECT_FALSE (std::filesystem::exists (dir.path ("new.key")));
      EXPECT_EQ (testutil::read_file (existing), "old content\n");
    }
  EXPECT_EQ (dir_entries (dir.path()), std::vector<std::string> { "existing.key" });
}

TEST (GenKey, KeysDifferAndOverwriteMakesTheFilePrivate)
{
  testutil::TempDir dir;
  const std::string path = dir.path ("k");
  testutil::write_file (path, "some earlier text that is longer than any key file could ever be ...........\n");
  ASSERT_EQ (chmod (path.c_str(), 0644), 0);

  ASSERT_EQ (quiltone ({ "gen-key", path }).status, 0);
  const std::string first = testutil::read_file (path);
  EXPECT_TRUE (parse_written (first).valid) << first;
  EXPECT_EQ (file_mode (path) & 07777, 0600u);

  ASSERT_EQ (quiltone ({ "gen-key", path, "--name", "second" }).status, 0);
  const std::string second = testutil::read_file (path);
  EXPECT_NE (parse_written (first).key_hex, parse_written (second).key_hex);
  EXPECT_EQ (load_key (path).name(), "second");
  EXPECT_EQ (dir_entries (dir.path()), std::vector<std::string> { "k" });
}

// A key file is 0600 whatever the umask says, also one that replaces another;
// the owner can read it back.
TEST (GenKey, KeyFilesArePrivateWhateverTheUmask)
{
  testutil::TempDir dir;
  const std::string path = dir.path ("k.key");
  for (const char *mask : { "000", "077", "277", "777" })
    for (bool exists : { false, true })
      {
        SCOPED_TRACE (std::string ("umask ") + mask + (exists ? ", over a key" : ""));
        unlink (path.c_str());
        if (exists)
          {
            ASSERT_EQ (quiltone ({ "gen-key", path }).status, 0);
          }
        auto r = testutil::shell (std::string ("umask ") + mask + "; '" + QUILTONE_BIN + "' gen-key '" + path + "'");
        EXPECT_EQ (r.status, 0) << r.err;
        EXPECT_EQ (file_mode (path) & 07777, 0600u);
        EXPECT_TRUE (parse_written (testutil::read_file (path)).valid);
      }
}

// The new key replaces the file only where the old one could have been
// written; run as an unprivileged user, since root may write anything.
TEST (GenKey, ReadOnlyKeyFileIsNotReplaced)
{
  testutil::TempDir dir;
  ASSERT_EQ (chmod (dir.path().c_str(), 0777), 0);   // the directory itself stays writable
  const std::string path = dir.path ("ro.key");
  testutil::write_file (path, "old key\n");
  ASSERT_EQ (chmod (path.c_str(), 0444), 0);

  const testutil::ProgramForOthers program;
  auto r = testutil::shell (testutil::as_user (65534, 65534) + "'" + program.path() + "' gen-key '" + path + "'");
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, "quiltone: error opening file " + path + ": Permission denied\n");
  EXPECT_EQ (testutil::read_file (path), "old key\n");
  EXPECT_EQ (dir_entries (dir.path()), std::vector<std::string> { "ro.key" });
}

// A symlink leads to the file it names, which is replaced beside it; the
// link stays. A hard link is another name of the file, which is written
// in place.
TEST (GenKey, LinksAreFollowedAndKept)
{
  testutil::TempDir dir;
  std::filesystem::create_directory (dir.path ("sub"));
  const std::string victim = dir.path ("sub/victim.key");
  testutil::write_file (victim, "old key\n");
  ASSERT_EQ (chmod (victim.c_str(), 0644), 0);
  std::filesystem::create_symlink ("sub/victim.key", dir.path ("relative.key"));
  std::filesystem::create_symlink (victim, dir.path ("absolute.key"));
  std::filesystem::create_symlink ("relative.key", dir.path ("chain.key"));
  std::filesystem::create_symlink ("sub/made.key", dir.path ("dangling.key"));

  struct Case { const char *link; std::string target; };
  const Case cases[] = {
    { "relative.key", victim },
    { "absolute.key", victim },
    { "chain.key",    victim },
    { "dangling.key", dir.path ("sub/made.key") },   // created where the link points
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.link);
      const std::string link = dir.path (c.link);
      auto r = quiltone ({ "gen-key", link, "--name", c.link });
      ASSERT_EQ (r.status, 0) << r.err;
      EXPECT_TRUE (S_ISLNK (file_mode (link)));
      EXPECT_TRUE (S_ISREG (file_mode (c.target)));
      EXPECT_EQ (file_mode (c.target) & 07777, 0600u);
      EXPECT_TRUE (parse_written (testutil::read_file (c.target)).valid);
      EXPECT_EQ (load_key (link).name(), c.link);
    }
  // the new files were made beside their targets, and nothing else is left
  EXPECT_EQ (dir_entries (dir.path()),
             (std::vector<std::string> { "absolute.key", "chain.key", "dangling.key", "relative.key", "sub" }));
  EXPECT_EQ (dir_entries (dir.path ("sub")), (std::vector<std::string> { "made.key", "victim.key" }));

  // a loop of links is no file to write
  std::filesystem::create_symlink ("loop2.key", dir.path ("loop1.key"));
  std::filesystem::create_symlink ("loop1.key", dir.path ("loop2.key"));
  auto loop = quiltone ({ "gen-key", dir.path ("loop1.key") });
  EXPECT_EQ (loop.status, 1);
  EXPECT_EQ (loop.err, "quiltone: error opening file " + dir.path ("loop1.key") + ": " + strerror (ELOOP) + "\n");

  // a hard link is another name of the same file, which gets the new key
  // in place and is made private
  const std::string named = dir.path ("named.key"), other = dir.path ("other-name.key");
  testutil::write_file (named, "old key, longer than the new one will be, so that the copy must cut the rest off "
                               "before anything else happens to it at all, and then some more text\n");
  ASSERT_EQ (chmod (named.c_str(), 0644), 0);
  ASSERT_EQ (link (named.c_str(), other.c_str()), 0);
  ASSERT_EQ (quiltone ({ "gen-key", named }).status, 0);
  EXPECT_TRUE (parse_written (testutil::read_file (named)).valid);
  EXPECT_EQ (testutil::read_file (other), testutil::read_file (named));
  EXPECT_EQ (file_mode (other) & 07777, 0600u);
}

// Root rewriting another user's key file must not take it over.
TEST (GenKey, ReplacedFileKeepsOwnerAndGroup)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "only root can hand a file to another user";

  testutil::TempDir dir;
  const std::string path = dir.path ("users.key");
  testutil::write_file (path, "old key\n");
  ASSERT_EQ (chown (path.c_str(), 65534, 65534), 0);
  ASSERT_EQ (chmod (path.c_str(), 0644), 0);

  ASSERT_EQ (quiltone ({ "gen-key", path }).status, 0);
  struct stat st;
  ASSERT_EQ (stat (path.c_str(), &st), 0);
  EXPECT_EQ (st.st_uid, 65534u);
  EXPECT_EQ (st.st_gid, 65534u);
  EXPECT_EQ (st.st_mode & 07777, 0600u);
  EXPECT_TRUE (parse_written (testutil::read_file (path)).valid);
}

// What is not a regular file is written in place and stays what it is: a
// FIFO passes the key to its reader, a device gets the same checked writes.
TEST (GenKey, DevicesAndFifosAreWrittenInPlace)
{
  testutil::TempDir dir;
  const std::string fifo = dir.path ("fifo"), got = dir.path ("got");
  ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);
  auto piped = testutil::shell ("cat '" + fifo + "' > '" + got + "' & '" + QUILTONE_BIN + "' gen-key '" + fifo +
                                "' --name piped; status=$?; wait; exit $status");
  ASSERT_EQ (piped.status, 0) << piped.err;
  EXPECT_TRUE (S_ISFIFO (file_mode (fifo)));
  const KeyFileText received = parse_written (testutil::read_file (got));
  EXPECT_TRUE (received.valid && received.name_text == "piped");

  const std::string null_device = dir.path ("null"), full_device = dir.path ("full");
  if (!testutil::make_memory_device (null_device, 3) || !testutil::make_memory_device (full_device, 7))
    GTEST_SKIP() << "no private device nodes here";

  auto discarded = quiltone ({ "gen-key", null_device });
  EXPECT_EQ (discarded.status, 0) << discarded.err;
  auto full = quiltone ({ "gen-key", full_device });
  EXPECT_EQ (full.status, 1);
  EXPECT_EQ (full.err, "quiltone: error writing to file " + full_device + ": " + strerror (ENOSPC) + "\n");
  for (const std::string& device : { null_device, full_device })
    EXPECT_TRUE (S_ISCHR (file_mode (device))) << device;
  EXPECT_EQ (dir_entries (dir.path()), (std::vector<std::string> { "fifo", "full", "got", "null" }));
}

TEST (GenKey, DashNamesAFile)
{
  testutil::TempDir dir;
  auto r = testutil::shell ("cd '" + dir.path() + "' && '" + QUILTONE_BIN + "' gen-key -");
  ASSERT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, "");
  EXPECT_TRUE (parse_written (testutil::read_file (dir.path ("-"))).valid);
}

TEST (GenKey, OpenErrors)
{
  testutil::TempDir dir;
  testutil::write_file (dir.path ("file"), "x");
  std::filesystem::create_directory (dir.path ("subdir"));

  struct Case { std::string path; std::string reason; };
  const Case cases[] = {
    { dir.path ("no/such/dir/k.key"), "No such file or directory" },
    { dir.path ("file/k.key"),        "Not a directory" },
    { dir.path ("subdir"),            "Is a directory" },
    { "",                             "No such file or directory" },
  };
  for (const auto& c : cases)
    {
      auto r = quiltone ({ "gen-key", c.path });
      EXPECT_EQ (r.status, 1) << c.path;
      EXPECT_EQ (r.err, "quiltone: error opening file " + c.path + ": " + c.reason + "\n");
    }
  EXPECT_EQ (dir_entries (dir.path()), (std::vector<std::string> { "file", "subdir" }));
  EXPECT_TRUE (std::filesystem::is_empty (dir.path ("subdir")));
}

// A write that fails (here: the file size limit) reports the error with its
// reason, leaves no partial file behind and keeps the key file that was
// there before.
TEST (GenKey, WriteFailureKeepsOldFile)
{
  testutil::TempDir dir;
  const std::string path = dir.path ("k.key");
  ASSERT_EQ (quiltone ({ "gen-key", path }).status, 0);
  const std::string old_content = testutil::read_file (path);

  struct Case { const char *blocks; std::string options; };
  // no room at all, and a name that makes the file exceed the one-block (512 bytes) limit
  const Case cases[] = { { "0", "" }, { "1", " --name " + std::string (600, 'n') } };
  for (const Case& c : cases)
    {
      SCOPED_TRACE (std::string ("ulimit -f ") + c.blocks);
      auto r = testutil::shell (std::string ("ulimit -f ") + c.blocks + " && exec '" + QUILTONE_BIN + "' gen-key '" +
                                path + "'" + c.options);
      EXPECT_EQ (r.status, 1);
      EXPECT_EQ (r.err, "quiltone: error writing to file " + path + ": " + strerror (EFBIG) + "\n");
      EXPECT_EQ (testutil::read_file (path), old_content);
      EXPECT_EQ (dir_entries (dir.path()), std::vector<std::string> { "k.key" });
    }
}

TEST (GenKey, KeyFileDrivesTheKeyedCommands)
{
  testutil::TempDir dir;
  const std::string path = dir.path ("drive.key");
  ASSERT_EQ (quiltone ({ "gen-key", "--name=driver", path }).status, 0);

  Random random (load_key (path), 42, Random::Stream::data_up_down);
  char expected[64];
  snprintf (expected, sizeof expected, "%.6f\n", 0.85 + std::ldexp (double (random()), -64) * (1.15 - 0.85));

  auto r = quiltone ({ "test-speed", "--key", path, "42" });
  EXPECT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out, expected);

  auto with_default = quiltone ({ "test-speed", "42" });
  EXPECT_NE (with_default.out, r.out);
}

// A name whose escaped form makes line 4 longer than the reader's 1023
// bytes is still written in full, but that file does not load.
TEST (GenKey, OverlongNameIsWrittenButDoesNotLoad)
{
  testutil::TempDir dir;
  const std::string path = dir.path ("long.key");
  const std::string name (1100, 'q');
  ASSERT_EQ (quiltone ({ "gen-key", path, "--name", name }).status, 0);

  const KeyFileText written = parse_written (testutil::read_file (path));
  ASSERT_TRUE (written.valid);
  EXPECT_EQ (written.name_text, name);

  auto r = quiltone ({ "test-speed", "--key", path, "1" });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, "quiltone: parse error in key file '" + path + "', line 4\n");
}
