// Key values, test keys, the key-file tokenizer and the key-file reader.
#include "random.hh"
#include "testutil.hh"
#include "utils.hh"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using testutil::key_hex;
using testutil::load_key;

// The 32 digits make up the 128 bits a key line must hold. They are lower case because the tests
// compare this string directly with the result of key_hex, which gives lower case even for the
// file "upper", whose digits are written in capitals.
const std::string hex_key = "00112233445566778899aabbccddeeff";

std::string
long_name_line (const std::string& escaped)
{
  return "# watermarking key for quiltone\n\nkey " + hex_key + "\nname \"" + escaped + "\"\n";
}

} // namespace

TEST (Key, DefaultHoldsBuiltInKeyAndNoName)
{
  Key key;
  EXPECT_EQ (key_hex (key), std::string (QUILTONE_DEFAULT_KEY));
  EXPECT_EQ (key.name(), "");
  // Two separately built default keys must be equal, so a default key holds no random part.
  EXPECT_TRUE (key == Key());
}

TEST (Key, TestKeyBytesAndName)
{
  // A test key replaces only the first 8 bytes, which are 16 hex digits; the rest stays that of
  // the built-in key.
  const std::string default_tail = std::string (QUILTONE_DEFAULT_KEY).substr (16);
  struct Case { unsigned long long n; const char *head; const char *name; };
  // The number is stored with its highest byte first, so 0x0102030405060708 reads as 01 02 ... 08.
  // The name prints the same 64 bits as a signed decimal, which is why all bits set gives
  // "test-key--1" with two dashes.
  const Case cases[] = {
    { 0,                     "0000000000000000", "test-key-0" },
    { 1,                     "0000000000000001", "test-key-1" },
    { 0x0102030405060708ULL, "0102030405060708", "test-key-72623859790382856" },
    { 0xffffffffffffffffULL, "ffffffffffffffff", "test-key--1" },
    { 0x8000000000000000ULL, "8000000000000000", "test-key--9223372036854775808" },
  };
  for (const auto& c : cases)
    {
      Key key;
      key.set_test_key (c.n);
      EXPECT_EQ (key_hex (key), c.head + default_tail) << c.name;
      EXPECT_EQ (key.name(), c.name);
    }
}

TEST (Key, CopyAssignAndCompare)
{
  Key a;
  a.set_test_key (5);
  Key b (a);
  EXPECT_TRUE (b == a);

  Key c;
  EXPECT_FALSE (c == a);
  c = a;
  EXPECT_TRUE (c == a);
  EXPECT_EQ (c.name(), "test-key-5");

  // same bytes, other name
  testutil::TempDir dir;
  // With no name line the key takes the file's name, "a", so it differs from "test-key-5" in the
  // name alone. This shows that comparison covers the name as well as the bytes.
  testutil::write_file (dir.path ("a"), "key " + key_hex (a) + "\n");
  Key d = load_key (dir.path ("a"));
  EXPECT_EQ (key_hex (d), key_hex (a));
  EXPECT_FALSE (d == a);
}

TEST (KeyFile, Tokenize)
{
  struct Case { std::string line; bool ok; std::vector<std::string> tokens; };
  // Quotes end a token by themselves, so two quoted strings may touch, but a quote may not start
  // inside a bare word. Bytes outside ASCII pass only within quotes. The NUL case gives its length
  // of 5 explicitly, since a string built from the bare literal would stop at "key".
  const Case cases[] = {
    { "",                               true,  {} },
    { " \t\r",                          true,  {} },
    { "# only a comment",               true,  {} },
    { "key abc",                        true,  { "key", "abc" } },
    { "key abc\r\n",                    true,  { "key", "abc" } },
    { "a.b:c=d/e-f_G9",                 true,  { "a.b:c=d/e-f_G9" } },
    { "key abc # note",                 true,  { "key", "abc" } },
    { "key abc# note",                  true,  { "key" } },        // the word touching '#' is dropped
    { "name \"two words\"",             true,  { "name", "two words" } },
    { "name \"\"",                      true,  { "name", "" } },
    { "name \"a\\\"b\\\\c\"",           true,  { "name", "a\"b\\c" } },
    { "name \"# not a comment\"",       true,  { "name", "# not a comment" } },
    { "\"name\"\"x\"",                  true,  { "name", "x" } },
    { "name \"\xc3\xa4\xc3\xb6\"",      true,  { "name", "\xc3\xa4\xc3\xb6" } },
    { "name \"open",                    false, {} },
    { "name \"open\\",                  false, {} },
    { "name x\"y\"",                    false, {} },
    { "key, abc",                       false, {} },
    { "it's",                           false, {} },
    { "n\xc3\xa4me x",                  false, {} },
    { std::string ("key\0x", 5),        false, {} },
  };
  for (const auto& c : cases)
    {
      // The old entry shows that tokenize replaces the vector's contents instead of appending to
      // them; even an empty line must leave no tokens behind.
      std::vector<std::string> tokens { "stale" };
      bool ok = tokenize (c.line, tokens);
      EXPECT_EQ (ok, c.ok) << "line: " << c.line;
      // After a failure only the return value counts; what the vector then holds is left open.
      if (c.ok)
        {
          EXPECT_EQ (tokens, c.tokens) << "line: " << c.line;
        }
    }
}

TEST (KeyFile, AcceptedFiles)
{
  struct Case { std::string file; std::string content; std::string hex; std::string name; };
  // The file name is part of each case because it becomes the key's name when no name line is
  // given. An explicit name wins even if it is empty, and the last of several wins, whether it
  // stands before or after the key. In "utf8" the literal is split before the "e", as the compiler
  // would otherwise read that letter as a further digit of the \x9f escape.
  const Case cases[] = {
    { "written.key", "# watermarking key for quiltone\n\nkey " + hex_key + "\nname \"Studio A\"\n",
      hex_key, "Studio A" },
    { "plain.key", "key " + hex_key + "\n", hex_key, "plain.key" },
    { "crlf", "# comment\r\n\r\n   \r\nkey " + hex_key + " # trailing comment\r\n", hex_key, "crlf" },
    { "upper", "key 00112233445566778899AABBCCDDEEFF\n", hex_key, "upper" },
    { "no-final-newline", "\tkey\t" + hex_key, hex_key, "no-final-newline" },
    { "names", "name first\nkey " + hex_key + "\nname \"second\"\n", hex_key, "second" },
    { "escaped", "key " + hex_key + "\nname \"a\\\"b\\\\c\"\n", hex_key, "a\"b\\c" },
    { "empty-name", "key " + hex_key + "\nname \"\"\n", hex_key, "" },
    { "utf8", "key " + hex_key + "\nname \"Gr\xc3\xbc\xc3\x9f" "e\"\n", hex_key, "Gr\xc3\xbc\xc3\x9f" "e" },
    { "quoted-words", "\"key\"\"" + hex_key + "\"\n", hex_key, "quoted-words" },
    // 1016 escaped bytes: the name line is exactly one piece of 1023 bytes
    { "long", long_name_line (std::string (1016, 'n')), hex_key, std::string (1016, 'n') },
    { "long-escaped", long_name_line (std::string (1014, 'n') + "\\\""), hex_key, std::string (1014, 'n') + "\"" },
  };
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.file);
      testutil::TempDir dir;
      testutil::write_file (dir.path (c.file), c.content);
      Key key = load_key (dir.path (c.file));
      EXPECT_EQ (key_hex (key), c.hex);
      EXPECT_EQ (key.name(), c.name);
    }
}

TEST (KeyFile, DefaultNameDropsDirectories)
{
  testutil::TempDir dir;
  mkdir (dir.path ("sub").c_str(), 0700);
  testutil::write_file (dir.path ("sub/my.key"), "key " + hex_key + "\n");
  // On POSIX a backslash is an ordinary character, so this creates one file in the directory
  // itself. The default name is still cut after the backslash.
  testutil::write_file (dir.path ("back\\slash.key"), "key " + hex_key + "\n");

  EXPECT_EQ (load_key (dir.path ("sub/my.key")).name(), "my.key");
  EXPECT_EQ (load_key (dir.path ("sub") + "/../sub/my.key").name(), "my.key");
  EXPECT_EQ (load_key (dir.path ("back\\slash.key")).name(), "slash.key");
}

// EXPECT_EXIT runs load_key in a child process, so the exit does not end the test program. Eq
// compares the whole of stderr, so an extra warning would fail a case too.
TEST (KeyFileDeathTest, RefusedFiles)
{
  const std::string wrong_length = "\n => required key length is 128 bits\n";
  struct Case { std::string content; std::string message; };  // %s: the file name
  const Case cases[] = {
    { "", "quiltone: key file '%s' contains no key\n" },
    { "# nothing\n\nname x\n", "quiltone: key file '%s' contains no key\n" },
    { "key " + hex_key + "\nkey " + hex_key + "\n", "quiltone: key file '%s' contains more than one key\n" },
    { "# c\nkey " + hex_key.substr (1) + "\n", "quiltone: wrong key length in key file '%s', line 2" + wrong_length },
    { "key " + hex_key + "0\n", "quiltone: wrong key length in key file '%s', line 1" + wrong_length },
    { "key " + hex_key.substr (2) + "0g\n", "quiltone: wrong key length in key file '%s', line 1" + wrong_length },
    { "key \"\"\n", "quiltone: wrong key length in key file '%s', line 1" + wrong_length },
    { "key " + hex_key + "# no blank\n", "quiltone: parse error in key file '%s', line 1\n" },
    { "key\n", "quiltone: parse error in key file '%s', line 1\n" },
    { "key " + hex_key + " extra\n", "quiltone: parse error in key file '%s', line 1\n" },
    { "secret " + hex_key + "\n", "quiltone: parse error in key file '%s', line 1\n" },
    { "key " + hex_key + "\nname two words\n", "quiltone: parse error in key file '%s', line 2\n" },
    { "key " + hex_key + "\n\nname \"open\nmore\"\n", "quiltone: parse error in key file '%s', line 3\n" },
    { "key " + hex_key + "\nname, x\n", "quiltone: parse error in key file '%s', line 2\n" },
    { "key " + hex_key + "\nname x\"y\"\n", "quiltone: parse error in key file '%s', line 2\n" },
    // a NUL must not hide the rest of the line
    { "key " + hex_key + std::string ("\0 junk", 6) + "\n", "quiltone: parse error in key file '%s', line 1\n" },
    // 1017 escaped bytes: the closing quote falls into the next piece
    { long_name_line (std::string (1017, 'n')), "quiltone: parse error in key file '%s', line 4\n" },
    // a long comment line continues as a piece of its own, here one word
    { "#" + std::string (1100, 'c') + "\nkey " + hex_key + "\n", "quiltone: parse error in key file '%s', line 2\n" },
  };
  testutil::TempDir dir;
  std::string filename = dir.path ("bad.key");
  for (const auto& c : cases)
    {
      // The trace is cut to 80 characters, since some cases hold lines of more than 1000 bytes.
      SCOPED_TRACE (c.content.substr (0, 80));
      testutil::write_file (filename, c.content);
      // The message serves as the printf format, so each case needs exactly one %s and no other
      // percent sign.
      EXPECT_EXIT (load_key (filename), testing::ExitedWithCode (1),
                   testing::Eq (string_printf (c.message.c_str(), filename.c_str())));
    }
}

TEST (KeyFileDeathTest, UnreadableFiles)
{
  testutil::TempDir dir;
  std::string missing = dir.path ("missing.key");
  EXPECT_EXIT (load_key (missing), testing::ExitedWithCode (1),
               testing::Eq ("quiltone: error opening key file: '" + missing + "'\n"));

  // a directory opens but cannot be read: that is no empty key file
  EXPECT_EXIT (load_key (dir.path()), testing::ExitedWithCode (1),
               testing::Eq ("quiltone: error reading key file: '" + dir.path() + "'\n"));
}

TEST (KeyFile, GeneratedKeyLoadsBack)
{
  testutil::TempDir dir;
  // The generated text is compared without any conversion, so gen_key has to return exactly 32 hex
  // digits in the lower case that key_hex uses.
  std::string hex = Random::gen_key();
  testutil::write_file (dir.path ("k"), "# watermarking key for quiltone\n\nkey " + hex + "\n");
  EXPECT_EQ (key_hex (load_key (dir.path ("k"))), hex);
}
