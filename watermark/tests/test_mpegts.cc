// The transport-stream side-data container, and the HLS commands of this build.
#include "hls.hh"
#include "mpegts.hh"
#include "random.hh"
#include "outputtestutil.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

using testutil::TempDir;
using testutil::read_file;
using testutil::write_file;

namespace {

using Bytes = std::vector<unsigned char>;

// A packet is 4 transport bytes, 8 magic bytes and 176 bytes of payload, so 4 + 8 + 176 = 188.
// File offsets in these tests are packet counts times this.
const size_t PACKET = 188;

Bytes
to_bytes (const std::string& s)
{
  return Bytes (s.begin(), s.end());
}

// Ordinary packets of the stream itself: a program PID, plus one real null
// packet, which must pass through unchanged and never be taken for side data.
std::string
stream_packets (size_t n)
{
  std::string out;
  for (size_t i = 0; i < n; i++)
    {
      std::string p (PACKET, '\0');
      p[0] = 0x47;
      // Packet 1 gets PID 0x1fff and the header bytes 47 1f ff 10, just what side data starts
      // with, so only the magic after them tells the two apart. It takes n of at least 2 to
      // include this packet.
      p[1] = (i == 1) ? 0x1f : 0x01;
      p[2] = (i == 1) ? char (0xff) : 0x00;
      p[3] = (i == 1) ? 0x10 : 0x10 | (i & 0xf);
      // The filler depends on i as well as j, so a lost, repeated or reordered packet changes the
      // bytes. In packet 1 it starts with 31 + 28 = 59, which is not the 'Q' of the magic.
      for (size_t j = 4; j < PACKET; j++)
        p[j] = char ((i * 31 + j * 7) & 0xff);
      out += p;
    }
  return out;
}

// One side-data packet with the given payload (at most 176 bytes, rest zero).
std::string
side_packet (TSPacket::ID id, const std::string& payload)
{
  TSPacket p;
  // clear() writes the header for id and zeroes the payload, so bytes that the copy below does not
  // reach stay zero.
  p.clear (id);
  EXPECT_LE (payload.size(), TSPacket::PAYLOAD_SIZE);
  std::copy (payload.begin(), payload.end(), p.data() + TSPacket::HEADER_SIZE);
  return std::string (reinterpret_cast<const char *> (p.data()), p.size());
}

// A raw entry stream cut into a FILE packet and DATA packets.
std::string
side_packets (const std::string& stream)
{
  std::string out;
  // The packet at position 0 opens the entry and the later ones continue it. A stream of 177 bytes
  // gives FILE with 176 bytes and DATA with 1; an empty stream gives no packet.
  for (size_t pos = 0; pos < stream.size(); pos += TSPacket::PAYLOAD_SIZE)
    out += side_packet (pos == 0 ? TSPacket::ID::FILE : TSPacket::ID::DATA, stream.substr (pos, TSPacket::PAYLOAD_SIZE));
  return out;
}

// The same n and seed give the same bytes. The i >> 3 term breaks the period of 256, and a byte
// one payload later is higher by 16 + 22 = 38 (mod 256), so swapped or repeated payloads are
// noticed.
Bytes
pattern_bytes (size_t n, unsigned seed)
{
  Bytes b (n);
  for (size_t i = 0; i < n; i++)
    b[i] = (i * 131 + seed * 17 + (i >> 3)) & 0xff;
  return b;
}

// Lets TSPacket itself judge the packet at index, counted from the start of the file. The file
// must hold that whole packet, so callers check its size first.
TSPacket::ID
packet_id (const std::string& file, size_t index)
{
  TSPacket p;
  std::copy_n (file.begin() + index * PACKET, PACKET, p.data());
  return p.get_id();
}

// The reader is kept next to the message because a failed load still leaves the entries read
// before the failure, and tests look at both.
struct Loaded
{
  std::string message;  // empty on success
  TSReader    reader;
};

Loaded
load_file (const std::string& filename)
{
  Loaded l;
  Error  err = l.reader.load (filename);
  if (err)
    l.message = err.message();
  return l;
}

} // namespace

// Checks the written bytes against literals before reading them back, so a mistake shared by
// writer and reader cannot cancel itself out.
TEST (MpegTS, RoundTripKeepsStreamAndEntries)
{
  TempDir dir;
  const std::string input = stream_packets (5);
  write_file (dir.path ("in.ts"), input);
  const Bytes a_bin = pattern_bytes (10, 1);
  write_file (dir.path ("a.bin"), std::string (a_bin.begin(), a_bin.end()));

  const Bytes blob = pattern_bytes (1000, 2);
  const std::string long_name (300, 'n');  // the header alone spans two packets
  // The value "x=y" contains the separator itself, and "b" is listed before "a" to show that the
  // written order comes from the map.
  const std::map<std::string, std::string> vars { { "b", "x=y" }, { "a", "1" } };

  TSWriter writer;
  ASSERT_FALSE (writer.append_file ("a.bin", dir.path ("a.bin")));
  writer.append_data ("blob", blob);
  writer.append_vars ("vars", vars);
  // Even an entry without name or data has the header "0:" and its NUL, 3 bytes, and so takes a
  // whole packet.
  writer.append_data ("", {});
  writer.append_data (long_name, { 'z' });
  ASSERT_FALSE (writer.process (dir.path ("in.ts"), dir.path ("out.ts")));

  const std::string out = read_file (dir.path ("out.ts"));
  // a.bin 1, blob "1000:blob\0" + 1000 = 1010 bytes: 6, vars 1, empty 1, long name 2
  ASSERT_EQ (out.size(), (5 + 1 + 6 + 1 + 1 + 2) * PACKET);
  EXPECT_EQ (out.substr (0, input.size()), input);

  // exact layout of the a.bin packet
  std::string expect_a ("\x47\x1f\xff\x10QLTNfile10:a.bin", 20);
  // The literal ends after 20 bytes: 12 of packet header and the 8 of "10:a.bin". With this NUL
  // and the 10 data bytes 31 are used, and the rest of the packet is zero.
  expect_a += '\0';
  expect_a.append (a_bin.begin(), a_bin.end());
  expect_a.resize (PACKET, '\0');
  EXPECT_EQ (out.substr (5 * PACKET, PACKET), expect_a);

  // the variable set's bytes, keys in ascending order
  std::string expect_vars ("\x47\x1f\xff\x10QLTNfile10:vars", 19);
  // The first NUL ends the entry header, and the 10 bytes after it are the size announced there:
  // "a=1" and "b=x=y", each with its own NUL. The explicit length keeps the string from ending at
  // the first NUL.
  expect_vars += std::string ("\0a=1\0b=x=y\0", 11);
  expect_vars.resize (PACKET, '\0');
  // Packet 12 follows 5 stream packets, 1 for a.bin and 6 for blob, as entries are written in the
  // order they were appended.
  EXPECT_EQ (out.substr (12 * PACKET, PACKET), expect_vars);

  Loaded l = load_file (dir.path ("out.ts"));
  ASSERT_EQ (l.message, "");
  const auto& e = l.reader.entries();
  ASSERT_EQ (e.size(), 5u);
  EXPECT_EQ (e[0].name, "a.bin");
  EXPECT_EQ (e[0].data, a_bin);
  EXPECT_EQ (e[1].name, "blob");
  EXPECT_EQ (e[1].data, blob);
  EXPECT_EQ (e[2].name, "vars");
  EXPECT_EQ (e[3].name, "");
  EXPECT_TRUE (e[3].data.empty());
  EXPECT_EQ (e[4].name, long_name);
  EXPECT_EQ (e[4].data, Bytes { 'z' });

  EXPECT_EQ (l.reader.parse_vars ("vars"), vars);
  // An unknown name gives an empty set, the same result as a set without variables; find() is what
  // tells the two apart.
  EXPECT_TRUE (l.reader.parse_vars ("nothing").empty());
  ASSERT_NE (l.reader.find ("blob"), nullptr);
  EXPECT_EQ (l.reader.find ("blob")->data, blob);
  EXPECT_EQ (l.reader.find ("nothing"), nullptr);
}

// Totals just below, at and just above one and two payloads, where a wrong rounding would drop the
// last bytes or add an empty packet.
TEST (MpegTS, EntryPacketCountAtPacketBoundaries)
{
  TempDir dir;
  write_file (dir.path ("in.ts"), stream_packets (2));

  // total = header text + NUL + data bytes
  for (size_t total : { 175, 176, 177, 352, 353 })
    {
      SCOPED_TRACE (total);
      size_t data_len = total - 1 - 2;  // "<digits>:x" without the digits
      // The header's length depends on the digits of data_len, so the size is searched downwards.
      // For 176 it starts at 173, whose total is 3 + 2 + 1 + 173 = 179, and stops at 170.
      while (std::to_string (data_len).size() + 2 + 1 + data_len != total)
        data_len--;

      const Bytes data = pattern_bytes (data_len, total);
      TSWriter writer;
      writer.append_data ("x", data);
      ASSERT_FALSE (writer.process (dir.path ("in.ts"), dir.path ("out.ts")));

      const std::string out = read_file (dir.path ("out.ts"));
      // Rounds up: 176 gives 351 / 176 = 1 packet, 177 gives 352 / 176 = 2, and 353 gives 528 /
      // 176 = 3.
      const size_t expect_packets = (total + TSPacket::PAYLOAD_SIZE - 1) / TSPacket::PAYLOAD_SIZE;
      ASSERT_EQ (out.size(), (2 + expect_packets) * PACKET);
      EXPECT_EQ (packet_id (out, 2), TSPacket::ID::FILE);
      for (size_t i = 1; i < expect_packets; i++)
        EXPECT_EQ (packet_id (out, 2 + i), TSPacket::ID::DATA);

      Loaded l = load_file (dir.path ("out.ts"));
      ASSERT_EQ (l.message, "");
      ASSERT_EQ (l.reader.entries().size(), 1u);
      EXPECT_EQ (l.reader.entries()[0].data, data);
    }
}

TEST (MpegTS, PacketIdBytes)
{
  for (auto id : { TSPacket::ID::FILE, TSPacket::ID::DATA })
    {
      TSPacket p;
      p.clear (id);
      EXPECT_EQ (p.get_id(), id);
      p[4] = 'q';  // wrong magic
      EXPECT_EQ (p.get_id(), TSPacket::ID::NONE);
      // Restores the magic byte changed above, so that the counter is the one thing wrong in the
      // next check.
      p.clear (id);
      p[3] = 0x11;  // a continuity counter other than 0
      EXPECT_EQ (p.get_id(), TSPacket::ID::NONE);
    }
  TSPacket p;
  // A packet cleared to NONE is all zero, without even the sync byte, so it is not a valid
  // transport packet.
  p.clear (TSPacket::ID::NONE);
  EXPECT_EQ (p.get_id(), TSPacket::ID::NONE);
  EXPECT_TRUE (std::all_of (p.data(), p.data() + p.size(), [] (unsigned char c) { return c == 0; }));
}

TEST (MpegTS, ReaderErrorsKeepEarlierEntries)
{
  // Three stream packets and one complete entry. Cases that start with it must still report that
  // one entry after the load fails.
  const std::string good = stream_packets (3) + side_packets (std::string ("2:ok\0hi", 7));
  std::string bad_sync = stream_packets (1);
  bad_sync[0] = 0x48;

  struct Case
  {
    const char *label;
    std::string content;
    std::string message;
    size_t      entries;
  };
  // An empty file and a stream without side data are valid and give no entries. In the bad sync
  // case the entry "late" comes after the broken packet and must not be read, so the count stays
  // 1.
  const std::vector<Case> cases = {
    { "empty file", "", "", 0 },
    { "stream only", stream_packets (4), "", 0 },
    { "trailing bytes", good + std::string (100, 'x'), "short read while reading transport stream (.ts) packet", 1 },
    { "single byte", "\x47", "short read while reading transport stream (.ts) packet", 0 },
    { "bad sync", good + bad_sync + side_packets (std::string ("0:late\0", 7)),
      "bad packet sync while reading transport (.ts) packet", 1 },
  };
  TempDir dir;
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.label);
      write_file (dir.path ("in.ts"), c.content);
      Loaded l = load_file (dir.path ("in.ts"));
      EXPECT_EQ (l.message, c.message);
      EXPECT_EQ (l.reader.entries().size(), c.entries);
    }

  // the writer copies the stream with the same checks
  write_file (dir.path ("in.ts"), good + std::string (100, 'x'));
  // Without any appended entry process() is a plain copy, so the error can come only from reading
  // the input.
  Error err = TSWriter().process (dir.path ("in.ts"), dir.path ("out.ts"));
  ASSERT_TRUE (err);
  EXPECT_STREQ (err.message(), "short read while reading transport stream (.ts) packet");
}

TEST (MpegTS, ReaderOpenAndReadFailures)
{
  TempDir dir;
  Loaded missing = load_file (dir.path ("missing.ts"));
  EXPECT_EQ (missing.message, "error opening input .ts '" + dir.path ("missing.ts") + "'");

  // a directory opens, but reading it fails: never an empty success
  Loaded directory = load_file (dir.path());
  EXPECT_NE (directory.message, "");
}

// An entry counts only once all its announced bytes have arrived. "500:first" gets 176 - 10 = 166
// of its 500 bytes before the next FILE packet, so it is dropped, and the load still succeeds.
TEST (MpegTS, UnfinishedEntryIsDropped)
{
  TempDir dir;
  const std::string complete = side_packets (std::string ("5:second\0hello", 14));
  const std::string cases[] = {
    // announces 500 bytes, but the next entry starts after one packet
    side_packet (TSPacket::ID::FILE, std::string ("500:first\0", 10) + std::string (100, 'a')) + complete,
    // ends with the file
    complete + side_packet (TSPacket::ID::FILE, std::string ("500:third\0", 10)),
  };
  for (const auto& content : cases)
    {
      write_file (dir.path ("in.ts"), stream_packets (2) + content);
      Loaded l = load_file (dir.path ("in.ts"));
      ASSERT_EQ (l.message, "");
      ASSERT_EQ (l.reader.entries().size(), 1u);
      EXPECT_EQ (l.reader.entries()[0].name, "second");
      EXPECT_EQ (l.reader.entries()[0].data, to_bytes ("hello"));
    }
}

TEST (MpegTS, CraftedHeaders)
{
  struct Case
  {
    const char *label;
    std::string packets;
    bool        found;
    std::string name, data;
  };
  // Takes the length separately because the texts contain NULs, at which a plain C string would
  // end.
  auto raw = [] (const char *text, size_t len) { return side_packets (std::string (text, len)); };
  // The search for the NUL goes on into the DATA packets: 528 bytes without one, until the FILE
  // packet of the next entry ends the attempt.
  const std::string no_nul = side_packet (TSPacket::ID::FILE, std::string (176, 'A'))
                           + side_packet (TSPacket::ID::DATA, std::string (176, '7'))
                           + side_packet (TSPacket::ID::DATA, std::string (176, '7'));
  // A header is digits, a colon, a name without line breaks and a NUL. No digits mean size 0, and
  // the first colon ends the size, so "2:a:b" is named "a:b". The huge sizes include 2^64 - 1, to
  // which nothing can be added without wrapping in 64 bits; none may cause an error or a failed
  // allocation.
  const std::vector<Case> cases = {
    { "size overflows", raw ("99999999999999999999999999999:x\0abc", 35), false, "", "" },
    { "size of all memory", raw ("18446744073709551615:x\0abc", 26), false, "", "" },
    { "size beyond any file", raw ("4611686018427387904:x\0abc", 25), false, "", "" },
    { "size larger than the data", raw ("2147483648:x\0abc", 16), false, "", "" },
    { "line feed in name", raw ("3:a\nb\0xyz", 9), false, "", "" },
    { "carriage return in name", raw ("3:a\rb\0xyz", 9), false, "", "" },
    { "letter before size", raw ("x3:ab\0xyz", 9), false, "", "" },
    { "no colon", raw ("3ab\0xyz", 7), false, "", "" },
    { "empty header", raw ("\0xyz", 4), false, "", "" },
    { "no NUL at all", no_nul, false, "", "" },
    { "empty size", raw (":name\0", 6), true, "name", "" },
    { "leading zeros", raw ("003:abc\0xyz", 11), true, "abc", "xyz" },
    { "colon in name", raw ("2:a:b\0xy", 8), true, "a:b", "xy" },
    { "high bytes in name", raw ("1:\xff\xc3\xa9\0z", 7), true, "\xff\xc3\xa9", "z" },
  };
  TempDir dir;
  const std::string after = side_packets (std::string ("2:ok\0hi", 7));
  for (const auto& c : cases)
    {
      SCOPED_TRACE (c.label);
      write_file (dir.path ("in.ts"), stream_packets (1) + c.packets + after);
      Loaded l = load_file (dir.path ("in.ts"));
      ASSERT_EQ (l.message, "");
      const auto& e = l.reader.entries();
      // The entry "ok" is always there; a case that is found adds its own in front of it.
      ASSERT_EQ (e.size(), c.found ? 2u : 1u);
      if (c.found)
        {
          EXPECT_EQ (e[0].name, c.name);
          EXPECT_EQ (e[0].data, to_bytes (c.data));
        }
      // a bad header never disturbs the entry that follows it
      EXPECT_EQ (e.back().name, "ok");
      EXPECT_EQ (e.back().data, to_bytes ("hi"));
    }
}

// parse_header() takes the header off the front of data when it succeeds. On failure data must
// stay whole, whether the NUL is missing ("12:no-nul") or the size is not a number ("x:y").
TEST (MpegTS, ParseHeaderLeavesDataAloneOnFailure)
{
  TSReader reader;
  for (const std::string& text : { std::string ("12:no-nul"), std::string ("x:y\0rest", 8) })
    {
      Bytes data = to_bytes (text);
      TSReader::Header header;
      EXPECT_FALSE (reader.parse_header (header, data));
      EXPECT_EQ (data, to_bytes (text));
    }
  Bytes data = to_bytes (std::string ("12:name\0rest", 12));
  TSReader::Header header;
  ASSERT_TRUE (reader.parse_header (header, data));
  EXPECT_EQ (header.name, "name");
  // The size is what the header announces, although just 4 bytes remain in data: parsing does not
  // compare the two.
  EXPECT_EQ (header.data_size, 12u);
  EXPECT_EQ (data, to_bytes ("rest"));
}

TEST (MpegTS, ParseVars)
{
  struct Case
  {
    std::string                        data;
    std::map<std::string, std::string> vars;
  };
  // A variable runs to its NUL and splits at the first '='. A later duplicate wins, and a tail
  // without NUL, such as "b=2", is dropped. A NUL before any '=' does not end a variable: "k\0x=v"
  // has the 3-byte name "k\0x", and "novalue" gives nothing.
  const std::vector<Case> cases = {
    { std::string ("a=1\0b=x=y\0", 10), { { "a", "1" }, { "b", "x=y" } } },
    { std::string ("a=1\0a=2\0", 8), { { "a", "2" } } },
    { std::string ("a=1\0b=2", 7), { { "a", "1" } } },
    { std::string ("=v\0", 3), { { "", "v" } } },
    { std::string ("k\0x=v\0", 6), { { std::string ("k\0x", 3), "v" } } },
    { std::string ("novalue\0", 8), {} },
    { "", {} },
  };
  TempDir dir;
  // An empty stream is valid input, so the output consists of side data alone.
  write_file (dir.path ("in.ts"), "");
  TSWriter writer;
  // The sets go in as plain data, since append_vars() could not produce the malformed ones.
  for (size_t i = 0; i < cases.size(); i++)
    writer.append_data ("v" + std::to_string (i), to_bytes (cases[i].data));
  ASSERT_FALSE (writer.process (dir.path ("in.ts"), dir.path ("out.ts")));

  Loaded l = load_file (dir.path ("out.ts"));
  ASSERT_EQ (l.message, "");
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ (l.reader.parse_vars ("v" + std::to_string (i)), cases[i].vars) << "case " << i;
}

// The same file is reached by its own name, a dotted path, a hard link and a symbolic link, so
// comparing path strings would not be enough.
TEST (MpegTS, OutputSameAsInputIsRefused)
{
  TempDir dir;
  const std::string input = stream_packets (3);
  const std::string in = dir.path ("in.ts");
  write_file (in, input);
  std::filesystem::create_hard_link (in, dir.path ("hard.ts"));
  std::filesystem::create_symlink (in, dir.path ("sym.ts"));
  std::filesystem::create_directory (dir.path ("sub"));

  for (const std::string& out : { in, dir.path ("sub/../in.ts"), dir.path ("hard.ts"), dir.path ("sym.ts") })
    {
      SCOPED_TRACE (out);
      TSWriter writer;
      writer.append_data ("x", { 1, 2, 3 });
      testing::internal::CaptureStderr();
      Error err = writer.process (in, out);
      EXPECT_EQ (testing::internal::GetCapturedStderr(), "quiltone: input and output are the same file\n");
      ASSERT_TRUE (err);
      EXPECT_STREQ (err.message(), "input and output are the same file");
      // Opening the output for writing would empty the input, so the refusal has to come before
      // that.
      EXPECT_EQ (read_file (in), input);
    }
}

TEST (MpegTS, ProcessOpenFailures)
{
  TempDir dir;
  write_file (dir.path ("in.ts"), stream_packets (1));

  // the output is not created when the input cannot be read
  testing::internal::CaptureStderr();
  Error err = TSWriter().process (dir.path ("missing.ts"), dir.path ("out.ts"));
  EXPECT_EQ (testing::internal::GetCapturedStderr(), "quiltone: unable to open " + dir.path ("missing.ts") + " for reading\n");
  ASSERT_TRUE (err);
  // The returned error holds just the system's text; the path and direction appear only in the
  // line on stderr.
  EXPECT_STREQ (err.message(), strerror (ENOENT));
  EXPECT_FALSE (std::filesystem::exists (dir.path ("out.ts")));

  testing::internal::CaptureStderr();
  err = TSWriter().process (dir.path ("in.ts"), dir.path ("nodir/out.ts"));
  EXPECT_EQ (testing::internal::GetCapturedStderr(), "quiltone: unable to open " + dir.path ("nodir/out.ts") + " for writing\n");
  ASSERT_TRUE (err);
  EXPECT_STREQ (err.message(), strerror (ENOENT));
}

TEST (MpegTS, ProcessReplacesLongerOutput)
{
  TempDir dir;
  write_file (dir.path ("in.ts"), stream_packets (1));
  // Ten old packets against two new ones: if the file were not cut short, old bytes would remain
  // behind the new entry.
  write_file (dir.path ("out.ts"), std::string (10 * PACKET, 'o'));
  TSWriter writer;
  writer.append_data ("x", { 1 });
  ASSERT_FALSE (writer.process (dir.path ("in.ts"), dir.path ("out.ts")));
  EXPECT_EQ (read_file (dir.path ("out.ts")).size(), 2 * PACKET);
}

TEST (MpegTS, WriteFailureIsReported)
{
  TempDir dir;
  if (!testutil::make_memory_device (dir.path ("full"), 7))
    GTEST_SKIP() << "cannot make a device node here";
  write_file (dir.path ("in.ts"), stream_packets (2));
  TSWriter writer;
  // The output is 2 + 6 packets, 1504 bytes. With so little data a buffered write may fail only
  // when it is flushed, and that failure must reach the caller too.
  writer.append_data ("x", pattern_bytes (1000, 3));
  EXPECT_TRUE (writer.process (dir.path ("in.ts"), dir.path ("full")));
}

TEST (MpegTS, AppendFileFailures)
{
  TempDir dir;
  write_file (dir.path ("in.ts"), stream_packets (1));

  TSWriter writer;
  Error err = writer.append_file ("m", dir.path ("missing.bin"));
  ASSERT_TRUE (err);
  EXPECT_STREQ (err.message(), "unable to open data file");
  EXPECT_TRUE (writer.append_file ("d", dir.path()));  // a directory has no bytes to carry

  // nothing was added
  ASSERT_FALSE (writer.process (dir.path ("in.ts"), dir.path ("out.ts")));
  // A failed append leaves the writer usable and without a partial entry, so the output equals the
  // input stream.
  EXPECT_EQ (read_file (dir.path ("out.ts")), stream_packets (1));
}

TEST (Hls, CommandsAreNotAvailable)
{
  const std::string message = "quiltone: hls support is not available in this build of quiltone\n";

  testing::internal::CaptureStderr();
  EXPECT_EQ (hls_add (Key(), "in.ts", "out.ts", "0123456789abcdef0123456789abcdef"), 1);
  EXPECT_EQ (testing::internal::GetCapturedStderr(), message);

  testing::internal::CaptureStderr();
  EXPECT_EQ (hls_prepare ("in", "out", "playlist.m3u8", "master.wav"), 1);
  EXPECT_EQ (testing::internal::GetCapturedStderr(), message);
}

TEST (Hls, CommandLine)
{
  TempDir dir;
  write_file (dir.path ("in.ts"), stream_packets (2));
  // Each command is run with and without --bit-rate: the option must be accepted, so that the run
  // ends with the message about hls and not with a usage error.
  const std::vector<std::vector<std::string>> commands = {
    { "hls-add", dir.path ("in.ts"), dir.path ("out.ts"), "0123456789abcdef0123456789abcdef" },
    { "hls-add", "--bit-rate", "128", dir.path ("in.ts"), dir.path ("out.ts"), "0123456789abcdef0123456789abcdef" },
    { "hls-prepare", dir.path(), dir.path ("hls"), "playlist.m3u8", dir.path ("in.ts") },
    { "hls-prepare", "--bit-rate", "64", dir.path(), dir.path ("hls"), "playlist.m3u8", dir.path ("in.ts") },
  };
  for (const auto& args : commands)
    {
      auto r = testutil::quiltone (args);
      EXPECT_EQ (r.status, 1) << args[0];
      EXPECT_EQ (r.err, "quiltone: hls support is not available in this build of quiltone\n") << args[0];
      EXPECT_EQ (r.out, "");
      // The commands must fail before they create any output, be it a file or a directory.
      EXPECT_FALSE (std::filesystem::exists (dir.path ("out.ts")));
      EXPECT_FALSE (std::filesystem::exists (dir.path ("hls")));
    }
}
