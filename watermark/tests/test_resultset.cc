/*
 * Detection results are collected in a ResultSet, merged across chunks, sorted and printed, and
 * these tests pin down each of those steps. Patterns enter through add_pattern(), mostly by way of
 * the add() helper, and are read back through all_patterns() or from the text and JSON output.
 * Text, JSON and match counts reflect the patterns as they stand at the time of the call, so tests
 * that depend on ratings or sorted order call sort() first. Expected output is compared byte for
 * byte, so a change of format or rounding fails here.
 */
#include "resultset.hh"
#include "softbits.hh"
#include "outputtestutil.hh"
#include "testutil.hh"
#include "utils.hh"

#include <gtest/gtest.h>

namespace {

using testutil::test_key;

// The four messages have the same length, 32 hex digits or 128 bits, and differ in their leading
// digit.
const std::string hex_x = "0123456789abcdef0123456789abcdef";
const std::string hex_y = "1111111111111111111111111111111f";
const std::string hex_z = "2222222222222222222222222222222f";
const std::string hex_w = "ffffffffffffffffffffffffffffff00";

// A key whose name is given by a key file (names of test keys are fixed).
Key
named_key (const testutil::TempDir& dir, const std::string& file_name, const std::string& name_line)
{
  // The key line is the same for each file, so keys made here differ only by name. The name line
  // is appended as given and has to bring its own quotes, escapes and newline.
  const std::string path = dir.path (file_name);
  testutil::write_file (path, "# test key\nkey 00112233445566778899aabbccddeeff\n" + name_line);
  Key key;
  key.load_key (path);
  return key;
}

// The index stays 0 in the calls below, so the tests tell patterns apart by time and never by
// index.
SyncFinder::Score
score (double quality, ConvBlockType block_type, size_t index = 0)
{
  SyncFinder::Score s;
  s.index = index;
  s.quality = quality;
  s.block_type = block_type;
  return s;
}

// The tests fill this by position in braces, so a changed field order would silently move values.
// Note that decode_error comes last here, while add_pattern() takes it before the type.
struct PatternSpec
{
  double          time;
  std::string     hex;
  double          quality;
  ConvBlockType   block_type;
  ResultSet::Type type;
  double          speed;
  float           decode_error;
};

void
add (ResultSet& set, const Key& key, const PatternSpec& p)
{
  set.add_pattern (key, p.time, score (p.quality, p.block_type), bit_str_to_vec (p.hex), p.decode_error, p.type,
                   p.speed);
}

TEST (ResultSet, MergeDropsDuplicatesOfOverlappingChunks)
{
  using T = ResultSet::Type;
  const Key key = test_key (1);
  const Key other_key = test_key (2);

  struct Case
  {
    const char     *what;
    T               type;            // of both patterns
    double          time;            // of the new pattern (the old one is at 100 s)
    const Key      *new_key;
    std::string     hex;
    ConvBlockType   block_type;
    T               new_type;
    double          speed;
    bool            kept;
  };
  // The first row is a plain duplicate, and the other rows mostly change one property of it. The
  // time limit lies between 0.02 s and 0.024 s in either direction, and the speed limit between
  // 0.005 and 0.02. For type ALL the time does not count, since chunks that start at different
  // places can report the same overall message.
  const Case cases[] = {
    { "same, 0.02 s later",       T::BLOCK, 100.02,  &key,       hex_x, ConvBlockType::a,  T::BLOCK, 1.0,   false },
    { "same, 0.02 s earlier",     T::BLOCK, 99.98,   &key,       hex_x, ConvBlockType::a,  T::BLOCK, 1.0,   false },
    { "one frame or more apart",  T::BLOCK, 100.024, &key,       hex_x, ConvBlockType::a,  T::BLOCK, 1.0,   true },
    { "other key",                T::BLOCK, 100.0,   &other_key, hex_x, ConvBlockType::a,  T::BLOCK, 1.0,   true },
    { "other bits",               T::BLOCK, 100.0,   &key,       hex_y, ConvBlockType::a,  T::BLOCK, 1.0,   true },
    { "other block type",         T::BLOCK, 100.0,   &key,       hex_x, ConvBlockType::b,  T::BLOCK, 1.0,   true },
    { "other pattern type",       T::BLOCK, 100.0,   &key,       hex_x, ConvBlockType::a,  T::CLIP,  1.0,   true },
    { "speed within 0.01",        T::BLOCK, 100.0,   &key,       hex_x, ConvBlockType::a,  T::BLOCK, 1.005, false },
    { "speed differs",            T::BLOCK, 100.0,   &key,       hex_x, ConvBlockType::a,  T::BLOCK, 1.02,  true },
    { "ALL, whatever the time",   T::ALL,   465.6,   &key,       hex_x, ConvBlockType::a,  T::ALL,   1.0,   false },
    { "ALL, other bits",          T::ALL,   465.6,   &key,       hex_y, ConvBlockType::a,  T::ALL,   1.0,   true },
  };
  for (const auto& c : cases)
    {
      ResultSet result_set, chunk_set;
      // The old pattern has the lower quality, 0.5 against 0.9, and still has to survive. Being
      // first decides, not being better.
      add (result_set, key, { 100.0, hex_x, 0.5, ConvBlockType::a, c.type, 1.0, 0.125 });
      chunk_set.add_pattern (*c.new_key, c.time, score (0.9, c.block_type), bit_str_to_vec (c.hex), 0.25,
                             c.new_type, c.speed);
      result_set.merge (chunk_set);

      const auto& patterns = result_set.all_patterns();
      // This is an ASSERT because the lines below index into the vector.
      ASSERT_EQ (patterns.size(), c.kept ? 2u : 1u) << c.what;
      // the pattern of the earlier chunk stays as it was
      EXPECT_EQ (patterns[0].time, 100.0) << c.what;
      EXPECT_EQ (patterns[0].decode_error, 0.125f) << c.what;
    }
}

TEST (ResultSet, MergeOrdersByTimeAndDedupsWithinTheNewChunk)
{
  const Key key = test_key (1);
  ResultSet result_set, chunk_set;
  // The patterns go in from latest to earliest. The two near 10 s are duplicates, and 10.0
  // survives although it was added after 10.01, so the new patterns must be ordered by time before
  // duplicates are dropped.
  chunk_set.add_pattern (key, 50.0, score (0.5, ConvBlockType::a), bit_str_to_vec (hex_x), 0, ResultSet::Type::BLOCK, 1);
  chunk_set.add_pattern (key, 10.01, score (0.5, ConvBlockType::a), bit_str_to_vec (hex_x), 0, ResultSet::Type::BLOCK, 1);
  chunk_set.add_pattern (key, 10.0, score (0.5, ConvBlockType::a), bit_str_to_vec (hex_x), 0, ResultSet::Type::BLOCK, 1);
  chunk_set.set_debug_sync ("sync_match 1 2\n");
  result_set.merge (chunk_set);

  const auto& patterns = result_set.all_patterns();
  ASSERT_EQ (patterns.size(), 2u);
  EXPECT_EQ (patterns[0].time, 10.0);
  EXPECT_EQ (patterns[1].time, 50.0);

  // the first chunk with a sync_match line wins
  ResultSet later;
  // The set already holds a sync line from the first merge, so this one must not replace it or be
  // added to it.
  later.set_debug_sync ("sync_match 9 9\n");
  result_set.merge (later);
  testing::internal::CaptureStdout();
  result_set.print_debug_sync();
  EXPECT_EQ (testing::internal::GetCapturedStdout(), "sync_match 1 2\n");
}

TEST (ResultSet, ApplyTimeOffset)
{
  ResultSet set;
  add (set, test_key (1), { 1.5, hex_x, 0.5, ConvBlockType::a, ResultSet::Type::BLOCK, 1, 0 });
  add (set, test_key (1), { 0.0, hex_x, 0.5, ConvBlockType::a, ResultSet::Type::ALL, 1, 0 });
  // The offset moves a chunk's times to their place in the whole file: 1.5 + 465.612 = 467.112.
  // Patterns of type ALL are moved as well.
  set.apply_time_offset (465.612);
  EXPECT_DOUBLE_EQ (set.all_patterns()[0].time, 467.112);
  EXPECT_DOUBLE_EQ (set.all_patterns()[1].time, 465.612);
}

TEST (ResultSet, RatingAndSortOrder)
{
  using T = ResultSet::Type;
  testutil::TempDir dir;
  const Key alpha = named_key (dir, "a.key", "name alpha\n");
  const Key beta = named_key (dir, "b.key", "name beta\n");

  // added out of order; the id is the expected position after sorting
  struct Entry { int id; const Key *key; PatternSpec p; };
  // Alpha's message hex_x comes first because its rating of 1.4 beats 0.5. Within it the two BLOCK
  // patterns precede the ALL pattern despite its earlier time, and block type a precedes b. Beta
  // comes last even though its rating of 0.9 is higher than that of alpha's other messages, so the
  // key outranks the rating.
  const Entry entries[] = {
    { 6, &beta,  { 5.0,  hex_x, 0.9, ConvBlockType::a,  T::BLOCK, 1, 0 } },
    { 5, &alpha, { 20.0, hex_w, 0.5, ConvBlockType::a,  T::BLOCK, 1, 0 } },
    { 2, &alpha, { 0.0,  hex_x, 0.3, ConvBlockType::a,  T::ALL,   1, 0 } },   // counts twice in the rating
    { 4, &alpha, { 10.0, hex_z, 0.5, ConvBlockType::ab, T::BLOCK, 1, 0 } },
    { 1, &alpha, { 60.0, hex_x, 0.4, ConvBlockType::b,  T::BLOCK, 1, 0 } },
    { 3, &alpha, { 10.0, hex_y, 0.5, ConvBlockType::ab, T::BLOCK, 1, 0 } },
    { 0, &alpha, { 60.0, hex_x, 0.4, ConvBlockType::a,  T::BLOCK, 1, 0 } },
  };
  ResultSet set;
  // The id travels in the decode_error field, which serves as a tag here: after sorting, the
  // pattern at position i must carry the value i.
  for (const auto& e : entries)
    set.add_pattern (*e.key, e.p.time, score (e.p.quality, e.p.block_type), bit_str_to_vec (e.p.hex), e.id,
                     e.p.type, e.p.speed);
  // The keys are passed with beta first, yet alpha is expected first, so the order follows the
  // names and not this list.
  set.sort ({ beta, alpha });

  const auto& patterns = set.all_patterns();
  ASSERT_EQ (patterns.size(), 7u);
  for (size_t i = 0; i < patterns.size(); i++)
    EXPECT_EQ (patterns[i].decode_error, float (i)) << "position " << i;

  // ratings sum the qualities per key and message, in single precision
  const float rating_x = float (float (float (0.3 * 2) + 0.4) + 0.4);
  // The sum is 0.3 * 2 + 0.4 + 0.4 = 1.4, and each pattern of the group gets it, including the ALL
  // pattern checked next.
  EXPECT_FLOAT_EQ (patterns[0].rating, rating_x);
  EXPECT_FLOAT_EQ (patterns[2].rating, rating_x);
  EXPECT_FLOAT_EQ (patterns[3].rating, 0.5);
  EXPECT_FLOAT_EQ (patterns[6].rating, 0.9);   // same bits as alpha's, but another key
}

TEST (ResultSet, TextLines)
{
  using T = ResultSet::Type;
  testutil::TempDir dir;
  const Key alpha = named_key (dir, "a.key", "name alpha\n");
  // In the key file this name is quoted with an escaped quote inside. The text output shows it
  // unescaped, as be"ta.
  const Key beta = named_key (dir, "b.key", "name \"be\\\"ta\"\n");
  const Key unnamed;

  ResultSet set;
  // The patterns are not sorted here, so the text keeps the order in which they were added.
  add (set, unnamed, { 1.0,   hex_w, 0.75,  ConvBlockType::a,  T::BLOCK, 1, 0.0625 });
  add (set, alpha,   { 65.9,  hex_x, 0.5,   ConvBlockType::a,  T::BLOCK, 1, 0.01f });
  add (set, alpha,   { 600.0, hex_x, 0.5,   ConvBlockType::ab, T::CLIP,  1, 0.01f });
  add (set, alpha,   { 3.0,   hex_y, 1.25,  ConvBlockType::b,  T::BLOCK, 1.02, 0.5 });
  add (set, alpha,   { 0.0,   hex_x, 0.25,  ConvBlockType::a,  T::ALL,   1, 0.125 });
  add (set, alpha,   { 0.0,   hex_y, 0.25,  ConvBlockType::a,  T::ALL,   1.02, 0.125 });
  add (set, beta,    { 59.99, hex_z, 0.375, ConvBlockType::ab, T::BLOCK, 1, 0.25 });

  // Times are cut to whole seconds, not rounded: 65.9 gives 1:05 and 59.99 gives 0:59. The error
  // 0.0625 lies exactly between two values of three decimals and prints as 0.062. A key line
  // appears when the key changes, but the unnamed key gets none. The speed is printed once below
  // the key, and the patterns found at that speed carry the SPEED mark.
  EXPECT_EQ (set.text(),
             "pattern  0:01 " + hex_w + " 0.750 0.062 A\n"
             "key alpha\n"
             "speed 1.020000\n"
             "pattern  1:05 " + hex_x + " 0.500 0.010 A\n"
             "pattern 10:00 " + hex_x + " 0.500 0.010 CLIP-AB\n"
             "pattern  0:03 " + hex_y + " 1.250 0.500 B-SPEED\n"
             "pattern   all " + hex_x + " 0.250 0.125\n"
             "pattern   all " + hex_y + " 0.250 0.125 SPEED\n"
             "key be\"ta\n"
             "pattern  0:59 " + hex_z + " 0.375 0.250 AB\n");
}

TEST (ResultSet, JsonFile)
{
  using T = ResultSet::Type;
  testutil::TempDir dir;
  // The name contains a quote, a backslash and a tab, each of which has to be escaped in JSON.
  const Key odd_name = named_key (dir, "o.key", "name \"q\\\"b\\\\s\tx\"\n");
  const Key alpha = named_key (dir, "a.key", "name alpha\n");

  ResultSet set;
  add (set, odd_name, { 65.9, hex_x, 0.5, ConvBlockType::a, T::BLOCK, 1, 0.01f });
  add (set, alpha,    { 0.0,  hex_y, 0.25, ConvBlockType::a, T::ALL, 1.02, 0.125 });
  add (set, alpha,    { 2.0,  hex_y, 0.25, ConvBlockType::b, T::CLIP, 1.02, 0.125 });
  set.sort ({ odd_name, alpha });

  const std::string file = dir.path ("result.json");
  EXPECT_EQ (set.print_json (3725, file), 0);
  // The length of 3725 s becomes 62:05, as minutes are not carried over into hours. Both alpha
  // entries have the rating 0.25 * 2 + 0.25 = 0.75. Unlike in the text output, ALL patterns have a
  // position and each match states its own speed.
  EXPECT_EQ (testutil::read_file (file),
             "{ \"length\": \"62:05\",\n"
             "  \"matches\": [\n"
             "    { \"key\": \"alpha\", \"pos\": \"0:02\", \"bits\": \"" + hex_y + "\", \"quality\": 0.25000, "
             "\"error\": 0.125000, \"rating\": 0.75000, \"type\": \"CLIP-B-SPEED\", \"speed\": 1.020000 },\n"
             "    { \"key\": \"alpha\", \"pos\": \"0:00\", \"bits\": \"" + hex_y + "\", \"quality\": 0.25000, "
             "\"error\": 0.125000, \"rating\": 0.75000, \"type\": \"ALL-SPEED\", \"speed\": 1.020000 },\n"
             "    { \"key\": \"q\\\"b\\\\s\\u0009x\", \"pos\": \"1:05\", \"bits\": \"" + hex_x + "\", \"quality\": 0.50000, "
             "\"error\": 0.010000, \"rating\": 0.50000, \"type\": \"A\", \"speed\": 1.000000 } ]\n"
             "}\n");

  // an empty set still writes the length and the (empty) list
  ResultSet empty;
  // The same file is used again, so the comparison also shows that the longer old content is gone.
  EXPECT_EQ (empty.print_json (0, file), 0);
  EXPECT_EQ (testutil::read_file (file), "{ \"length\": \"0:00\",\n  \"matches\": [\n ]\n}\n");
}

TEST (ResultSet, JsonEscape)
{
  // The string with the zero byte needs its explicit length of 5, or it would end after "nul".
  // Bytes from 0x7f upwards must pass unchanged. Where char is signed, those of the UTF-8 case are
  // negative, and a careless test for control characters would escape them.
  const std::pair<std::string, std::string> cases[] = {
    { "plain name", "plain name" },
    { "a\"b", "a\\\"b" },
    { "a\\b", "a\\\\b" },
    { "tab\there", "tab\\u0009here" },
    { std::string ("nul\0x", 5), "nul\\u0000x" },
    { "\x1f\n", "\\u001f\\u000a" },
    { "del\x7f", "del\x7f" },
    { "caf\xc3\xa9", "caf\xc3\xa9" },
    { "", "" },
  };
  for (const auto& [in, expected] : cases)
    EXPECT_EQ (ResultSet::json_escape (in), expected);
}

TEST (ResultSet, JsonToStandardOutputFollowsEarlierOutput)
{
  ResultSet set;
  testing::internal::CaptureStdout();
  // Both outputs go to the same place, so the JSON must not overtake text that still waits in the
  // stdout buffer.
  printf ("detect_speed line\n");   // still buffered when the JSON starts
  EXPECT_EQ (set.print_json (61, "-"), 0);
  EXPECT_EQ (testing::internal::GetCapturedStdout(),
             "detect_speed line\n{ \"length\": \"1:01\",\n  \"matches\": [\n ]\n}\n");
}

TEST (ResultSet, JsonFileErrorsAreReturned)
{
  testutil::TempDir dir;
  ResultSet         set;
  // The return value is the errno code itself, so callers can turn it into a message.
  EXPECT_EQ (set.print_json (0, dir.path ("missing-dir/r.json")), ENOENT);
  // opening works, writing does not: as bad as not opening
  const std::string full = dir.path ("full");
  // Minor number 7 is the Linux full device again, and the test is skipped where the node cannot
  // be made.
  if (!testutil::make_memory_device (full, 7))
    GTEST_SKIP() << "cannot make a device node here";
  // So short a text can stay in the buffer until it is flushed or closed, so a failure at that
  // late point has to reach the return value too.
  EXPECT_EQ (set.print_json (0, full), ENOSPC);
}

TEST (ResultSet, MatchCount)
{
  ResultSet set;
  // The message hex_x is stored under two different keys and once as type ALL, and both copies
  // must count.
  add (set, test_key (1), { 1, hex_x, 0.5, ConvBlockType::a, ResultSet::Type::BLOCK, 1, 0 });
  add (set, test_key (2), { 2, hex_y, 0.5, ConvBlockType::a, ResultSet::Type::BLOCK, 1, 0 });
  add (set, test_key (2), { 0, hex_x, 0.5, ConvBlockType::a, ResultSet::Type::ALL, 1, 0 });

  testing::internal::CaptureStdout();
  EXPECT_EQ (set.print_match_count (bit_str_to_vec (hex_x)), 2);
  EXPECT_EQ (set.print_match_count (bit_str_to_vec (hex_z)), 0);
  // The first number is the count that was also returned, the second is the number of patterns in
  // the set. The line is printed even when nothing matches.
  EXPECT_EQ (testing::internal::GetCapturedStdout(), "match_count 2 3\nmatch_count 0 3\n");
}

} // namespace
