// The option groups and key options, read into Params and keys in this
// process: what each combination of options leaves in the settings, where
// the command line alone cannot show it.
#include "options.hh"
#include "params.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testutil::Args;
using testutil::parser;
using testutil::key_hex;
using testutil::test_key;

struct RawLayout
{
  Encoding          encoding;
  int               bits;
  RawFormat::Endian endian;
  int               channels;
  int               rate;
};

void
expect_raw (const RawFormat& format, const RawLayout& expected, const std::string& where)
{
  EXPECT_EQ (format.encoding(), expected.encoding) << where;
  EXPECT_EQ (format.bit_depth(), expected.bits) << where;
  EXPECT_EQ (format.endian(), expected.endian) << where;
  EXPECT_EQ (format.n_channels(), expected.channels) << where;
  EXPECT_EQ (format.sample_rate(), expected.rate) << where;
}

} // namespace

// Options are read in a fixed order whatever their order on the command
// line: where two set the same thing, the one read later wins.
TEST (Options, AddGroupFillsFormatsInReadingOrder)
{
  const auto S = Encoding::SIGNED, U = Encoding::UNSIGNED, F = Encoding::FLOAT;
  const auto L = RawFormat::Endian::LITTLE, B = RawFormat::Endian::BIG;
  struct Case
  {
    Args      args;
    Format    input, output;
    RawLayout raw_in, raw_out;
  };
  const Case cases[] = {
    { {},                                                 Format::AUTO, Format::AUTO, { S, 16, L, 2, 0 }, { S, 16, L, 2, 0 } },
    { { "--input-format", "wav-pipe", "--format", "raw" }, Format::RAW, Format::RAW,  { S, 16, L, 2, 0 }, { S, 16, L, 2, 0 } },
    { { "--output-format", "rf64" },                      Format::AUTO, Format::RF64, { S, 16, L, 2, 0 }, { S, 16, L, 2, 0 } },
    { { "--raw-encoding", "double" },                     Format::AUTO, Format::AUTO, { F, 64, L, 2, 0 }, { F, 64, L, 2, 0 } },
    { { "--raw-bits", "24", "--raw-input-bits", "8" },    Format::AUTO, Format::AUTO, { S, 24, L, 2, 0 }, { S, 24, L, 2, 0 } },
    { { "--raw-endian", "big", "--raw-output-endian", "little" },
                                                          Format::AUTO, Format::AUTO, { S, 16, B, 2, 0 }, { S, 16, B, 2, 0 } },
    { { "--raw-output-bits", "8", "--raw-input-encoding", "float", "--raw-output-encoding", "unsigned" },
                                                          Format::AUTO, Format::AUTO, { F, 32, L, 2, 0 }, { U, 8, L, 2, 0 } },
    { { "--raw-rate", "48000", "--raw-channels=1" },      Format::AUTO, Format::AUTO, { S, 16, L, 1, 48000 }, { S, 16, L, 1, 48000 } },
  };
  for (const auto& c : cases)
    {
      const std::string where = testing::PrintToString (c.args);
      testutil::ParamsGuard guard;
      ArgParser ap = parser (c.args);
      parse_add_options (ap);
      EXPECT_EQ (ap.remaining_args(), Args {}) << where;
      EXPECT_EQ (Params::input_format, c.input) << where;
      EXPECT_EQ (Params::output_format, c.output) << where;
      expect_raw (Params::raw_input_format, c.raw_in, where + " input");
      expect_raw (Params::raw_output_format, c.raw_out, where + " output");
    }
}

// Float values are read in single precision: the settings hold the float,
// widened, and the strength is divided before it is widened.
TEST (Options, FloatValuesKeepSinglePrecision)
{
  testutil::ParamsGuard guard;
  ArgParser ap = parser ({ "--strength", "1.1", "--set-input-label", "", "--set-output-label=a b", "--snr" });
  parse_add_options (ap);
  EXPECT_EQ (Params::water_delta, double (1.1f / 1000));
  EXPECT_EQ (Params::input_label, "");
  EXPECT_EQ (Params::output_label, "a b");
  EXPECT_TRUE (Params::snr);

  ap = parser ({ "--try-speed", "1.02", "--test-speed=0.97", "--sync-threshold", "0.3", "--chunk-size", "10.1",
                 "--n-best=", "--test-cut", "-100", "--test-truncate", "7", "--json", "-", "--hard" });
  parse_get_options (ap);
  EXPECT_EQ (ap.remaining_args(), Args {});
  EXPECT_EQ (Params::try_speed, double (1.02f));
  EXPECT_EQ (Params::test_speed, double (0.97f));
  EXPECT_EQ (Params::sync_threshold2, double (0.3f));
  EXPECT_EQ (Params::get_chunk_size, double (10.1f));
  EXPECT_EQ (Params::get_n_best, 0);
  EXPECT_EQ (Params::test_cut, -100);
  EXPECT_EQ (Params::test_truncate, 7);
  EXPECT_EQ (Params::json_output, "-");
  EXPECT_TRUE (Params::hard);
}

// Key files come first, then test keys, each in command-line order; without
// either the list holds the default key.
TEST (Options, KeyListOrder)
{
  testutil::TempDir dir;
  const std::string a = dir.path ("a.key"), b = dir.path ("b.key");
  testutil::write_file (a, "key 00112233445566778899aabbccddeeff\n");
  testutil::write_file (b, "key ffeeddccbbaa99887766554433221100\n");

  ArgParser ap = parser ({ "--test-key", "2", "--key", a, "--test-key=0x10", "--key=" + b, "x" });
  std::vector<std::string> hexes;
  for (const Key& key : parse_key_list (ap))
    hexes.push_back (key_hex (key));
  EXPECT_EQ (hexes, (Args { "00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100",
                            key_hex (test_key (2)), key_hex (test_key (16)) }));
  EXPECT_EQ (ap.remaining_args(), Args { "x" });

  ap = parser ({ "x" });
  const std::vector<Key> keys = parse_key_list (ap);
  ASSERT_EQ (keys.size(), 1u);
  EXPECT_EQ (key_hex (keys[0]), key_hex (Key()));

  ap = parser ({ "--key", b });
  EXPECT_EQ (key_hex (parse_key (ap)), "ffeeddccbbaa99887766554433221100");
}
