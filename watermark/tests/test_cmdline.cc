// The command line of quiltone, run end to end through the built program:
// global options, command matching, option groups, value conversions and
// bounds, positional checks, a JSON file that is the input, and the usage
// texts.
#include "random.hh"
#include "testutil.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

using testutil::quiltone;
using Args = std::vector<std::string>;

namespace {

using testutil::test_key;

// HelpAndVersion compares this with the program's whole standard output, so a change to the help
// text, even in spacing, has to be made here too.
const char *const usage_text =
  "usage: quiltone <command> [ <args>... ]\n"
  "\n"
  "Commands:\n"
  "  * create a watermarked wav file with a message\n"
  "    quiltone add <input_wav> <watermarked_wav> <message_hex>\n"
  "\n"
  "  * retrieve message\n"
  "    quiltone get <watermarked_wav>\n"
  "\n"
  "  * compare watermark message with expected message\n"
  "    quiltone cmp <watermarked_wav> <message_hex>\n"
  "\n"
  "  * generate 128-bit watermarking key, to be used with --key option\n"
  "    quiltone gen-key <key_file> [ --name <key_name> ]\n"
  "\n"
  "Global options:\n"
  "  -q, --quiet             disable information messages\n"
  "  --strict                treat (minor) problems as errors\n"
  "\n"
  "Options for get / cmp:\n"
  "  --detect-speed          detect and correct replay speed difference\n"
  "  --detect-speed-patient  slower, more accurate speed detection\n"
  "  --json <file>           write JSON results into file\n"
  "\n"
  "Options for add / get / cmp:\n"
  "  --key <file>            load watermarking key from file\n"
  "  --short <bits>          enable short payload mode\n"
  "  --strength <s>          set watermark strength              [10]\n"
  "\n"
  "  --input-format raw      use raw stream as input\n"
  "  --output-format raw     use raw stream as output\n"
  "  --format raw            use raw stream as input and output\n"
  "\n"
  "The options to set the raw stream parameters (such as --raw-rate\n"
  "or --raw-channels) are documented in the README file.\n"
  "\n"
  "HLS command help can be displayed using --help-hls\n";

// The separate text for --help-hls, matched in full like the one above.
const char *const usage_hls_text =
  "usage: quiltone <command> [ <args>... ]\n"
  "\n"
  "Commands:\n"
  "  * prepare HLS segments for streaming:\n"
  "    quiltone hls-prepare <input_dir> <output_dir> <playlist_name> <audio_master>\n"
  "\n"
  "  * watermark one HLS segment:\n"
  "    quiltone hls-add <input_ts> <output_ts> <message_hex>\n"
  "\n"
  "Global options:\n"
  "  -q, --quiet           disable information messages\n"
  "  --strict              treat (minor) problems as errors\n"
  "\n"
  "Watermarking options:\n"
  "  --strength <s>        set watermark strength              [10]\n"
  "  --short <bits>        enable short payload mode\n"
  "  --key <file>          load watermarking key from file\n"
  "  --bit-rate            set AAC bitrate\n";

// Labels a failed check with the arguments that were run. The brackets make empty arguments and
// stray blanks visible: { "test-speed", "12 " } becomes "quiltone [test-speed] [12 ]".
std::string
describe (const Args& args)
{
  std::string text = "quiltone";
  for (const auto& a : args)
    text += " [" + a + "]";
  return text;
}

// Texts that only argument parsing prints: none of them may appear once
// the arguments were accepted and the command itself runs.
bool
parse_failed (const std::string& err)
{
  // Each marker is searched for as a part of the error output, so one can cover several messages:
  // "conversion:" matches both the int and the float error, and "(use quiltone -h)" matches
  // unknown commands, unknown options and wrong positional counts. A new kind of parse error needs
  // a marker here, or AcceptedOptionSets takes a refused argument for an accepted one.
  for (const char *marker : { "(use quiltone -h)", "conversion:", "can only use one option", "needs to be at least",
                              "needs to be at most",
                              "should not be a negative", "at most be set once", "has no effect", "bit depth can not",
                              "unsupported format '", "unsupported endianness", "unsupported encoding",
                              "unsupported short payload" })
    if (err.find (marker) != std::string::npos)
      return true;
  return false;
}

// What test-speed prints for a key and seed, computed in this process.
std::string
expected_speed (const Key& key, int seed)
{
  // The seed is sign-extended to 64 bits, so -16 becomes 2^64 - 16 and not 2^32 - 16. The negative
  // seeds in KeyAndNumberConversions depend on this.
  Random random (key, uint64_t (int64_t (seed)), Random::Stream::data_up_down);
  // Scales a 64-bit random number to the range 0 to 1; 2^63, for example, gives 0.5 and with it a
  // speed of 1.000000.
  const double u = std::ldexp (double (random()), -64);
  char buffer[64];
  // Six decimals over a range of 0.3 leave about 300000 different results, so a key or seed that
  // was read wrongly will hardly print the expected text by chance.
  snprintf (buffer, sizeof buffer, "%.6f\n", 0.85 + u * (1.15 - 0.85));
  return buffer;
}

} // namespace

// Help and version requests win over everything else on the line: they succeed with an unknown
// command and with options that would be refused. They even win in the place of an option's value,
// where other texts that look like options are taken as the value, as "--test-key -1" shows in
// KeyAndNumberConversions.
TEST (CommandLine, HelpAndVersion)
{
  struct Case { Args args; const char *out; };
  // The version is spelled out here and in the next test, so a new version number has to change
  // both.
  const Case cases[] = {
    { { "--help" },                                 usage_text },
    { { "-h" },                                     usage_text },
    // anywhere, also after options the command would refuse, and as an option's value
    { { "get", "--bogus", "--strength", "5", "-h" }, usage_text },
    { { "test-speed", "--test-key", "-h" },         usage_text },
    { { "--help-hls" },                             usage_hls_text },
    { { "hls-add", "--help-hls" },                  usage_hls_text },
    { { "--version" },                              "quiltone 0.6.5\n" },
    { { "-v" },                                     "quiltone 0.6.5\n" },
    { { "frobnicate", "-v" },                       "quiltone 0.6.5\n" },
  };
  for (const auto& c : cases)
    {
      auto r = quiltone (c.args);
      // The checks in these loops are EXPECT, so one failing case does not hide the ones after it;
      // the label tells which case it was.
      EXPECT_EQ (r.status, 0) << describe (c.args);
      EXPECT_EQ (r.out, c.out) << describe (c.args);
      EXPECT_EQ (r.err, "") << describe (c.args);
    }
}

TEST (CommandLine, NameInMessagesIsQuiltoneForTheTripleExecutable)
{
  // Resolves symbolic links, so that the program is started under the real name of its file and
  // not under the name of a link to it.
  const std::string exe = std::filesystem::canonical (QUILTONE_BIN).string();
  // The precondition of this test: if the file itself were called quiltone, the messages below
  // would look the same whether or not they were built from the name the program was started with.
  ASSERT_NE (std::filesystem::path (exe).filename(), "quiltone");

  // Without arguments the program fails at once, which is the shortest way to a message that
  // starts with the program name.
  auto r = testutil::run ({ exe });
  EXPECT_EQ (r.status, 1);
  EXPECT_EQ (r.err, "quiltone: error parsing commandline args (use quiltone -h)\n");

  r = testutil::run ({ exe, "--version" });
  EXPECT_EQ (r.out, "quiltone 0.6.5\n");
}

// Each case has to end with status 1, print nothing on standard output and give exactly this error
// text. Because the whole text is compared, only one error may be reported, and cases with two
// mistakes fix which one comes first. The plain names such as "a" or "x" need not exist, since
// parsing fails before such a file matters.
TEST (CommandLine, ParseErrors)
{
  testutil::TempDir dir;
  const std::string key_a = dir.path ("a.key"), key_b = dir.path ("b.key");
  // Both files hold valid and different keys, because key files are loaded before their number is
  // checked: with an unreadable file the "at most be set once" case would give the error for
  // opening it instead.
  testutil::write_file (key_a, "key 00112233445566778899aabbccddeeff\n");
  testutil::write_file (key_b, "key ffeeddccbbaa99887766554433221100\n");

  // Shared by the cases with one positional too few and one too many, which get the same text.
  const std::string usage_add = "quiltone: error parsing arguments for command 'add' (use quiltone -h)\n\n"
                                "usage: quiltone add [options...] <input_wav> <watermarked_wav> <message_hex>\n";
  // The expected text is a std::string and not a plain pointer, since one case puts the path of
  // the temporary directory into it at run time.
  struct Case { Args args; std::string err; };
  // Some rules behind the cases. A flag is taken once, and a second one is left over and reported
  // as unsupported. A leading dash makes a positional an option, so "-5" is refused as one, while
  // " -2147483649" gets as far as the conversion thanks to its blank. A leading 0 means octal,
  // which rules out "08". The bound of --frames-per-bit is (2^21 - 510) / code length, rounded
  // down: 2096642 / 858 gives 2443. It uses the --short value even if that comes later on the
  // line.
  const Case cases[] = {
    // command matching
    { {},                                       "quiltone: error parsing commandline args (use quiltone -h)\n" },
    { { "--quiet" },                            "quiltone: error parsing commandline args (use quiltone -h)\n" },
    { { "frobnicate" },                         "quiltone: unsupported command 'frobnicate' (use quiltone -h)\n" },
    { { "-" },                                  "quiltone: unsupported command '-' (use quiltone -h)\n" },
    { { "ADD", "a", "b", "c" },                 "quiltone: unsupported command 'ADD' (use quiltone -h)\n" },
    { { "--bogus", "get", "x" },                "quiltone: unsupported global option '--bogus' (use quiltone -h)\n" },
    { { "--key", key_a, "get", "x" },           "quiltone: unsupported global option '--key' (use quiltone -h)\n" },

    // positional counts and leftovers
    { { "add", "a", "b" },                      usage_add },
    { { "add", "a", "b", "c", "d" },            usage_add },
    { { "gen-key" },                            "quiltone: error parsing arguments for command 'gen-key' (use quiltone -h)\n\n"
                                                "usage: quiltone gen-key [options...] <key_file>\n" },
    { { "hls-prepare", "a" },                   "quiltone: error parsing arguments for command 'hls-prepare' (use quiltone -h)\n\n"
                                                "usage: quiltone hls-prepare [options...] <input_dir> <output_dir> <playlist_name> <audio_master>\n" },
    { { "get", "x", "--strength", "20" },       "quiltone: unsupported option '--strength' for command 'get' (use quiltone -h)\n" },
    { { "get", "--zzz", "x", "--yyy" },         "quiltone: unsupported option '--zzz' for command 'get' (use quiltone -h)\n" },
    { { "get", "x", "y", "--zzz" },             "quiltone: unsupported option '--zzz' for command 'get' (use quiltone -h)\n" },
    { { "gentest", "a", "b", "--short", "16" }, "quiltone: unsupported option '--short' for command 'gentest' (use quiltone -h)\n" },
    { { "test-speed", "--linear", "--linear", "1" }, "quiltone: unsupported option '--linear' for command 'test-speed' (use quiltone -h)\n" },
    { { "test-speed", "1", "--linear=1" },      "quiltone: unsupported option '--linear=1' for command 'test-speed' (use quiltone -h)\n" },
    { { "test-speed", "--quiet", "-q", "1" },   "quiltone: unsupported option '-q' for command 'test-speed' (use quiltone -h)\n" },
    { { "test-speed", "--strict", "1", "--strict" }, "quiltone: unsupported option '--strict' for command 'test-speed' (use quiltone -h)\n" },
    { { "test-speed", "1", "--key" },           "quiltone: unsupported option '--key' for command 'test-speed' (use quiltone -h)\n" },
    { { "test-speed", "--shortx=12", "1" },     "quiltone: unsupported option '--shortx=12' for command 'test-speed' (use quiltone -h)\n" },
    { { "test-speed", "--sho", "12", "1" },     "quiltone: unsupported option '--sho' for command 'test-speed' (use quiltone -h)\n" },
    { { "test-speed", "-5" },                   "quiltone: unsupported option '-5' for command 'test-speed' (use quiltone -h)\n" },
    { { "add", "a", "b", "c", "--expect-matches", "1" }, "quiltone: unsupported option '--expect-matches' for command 'add' (use quiltone -h)\n" },
    { { "get", "x", "--format", "raw" },        "quiltone: unsupported option '--format' for command 'get' (use quiltone -h)\n" },

    // integer and float conversions
    { { "test-speed", "abc" },                  "quiltone: error during string->int conversion: abc\n" },
    { { "test-speed", "12 " },                  "quiltone: error during string->int conversion: 12 \n" },
    { { "test-speed", "0x" },                   "quiltone: error during string->int conversion: 0x\n" },
    { { "test-speed", "08" },                   "quiltone: error during string->int conversion: 08\n" },
    { { "test-speed", "2147483648" },           "quiltone: error during string->int conversion: 2147483648\n" },
    { { "test-speed", " -2147483649" },         "quiltone: error during string->int conversion:  -2147483649\n" },
    { { "test-speed", "99999999999999999999" }, "quiltone: error during string->int conversion: 99999999999999999999\n" },
    { { "test-speed", "--test-key=4294967296", "1" }, "quiltone: error during string->int conversion: 4294967296\n" },
    { { "get", "x", "--strength", "1" },        "quiltone: unsupported option '--strength' for command 'get' (use quiltone -h)\n" },
    { { "add", "a", "b", "c", "--strength", "nan" },  "quiltone: error during string->float conversion: nan\n" },
    { { "add", "a", "b", "c", "--strength", "inf" },  "quiltone: error during string->float conversion: inf\n" },
    { { "add", "a", "b", "c", "--strength", "1e39" }, "quiltone: error during string->float conversion: 1e39\n" },
    { { "add", "a", "b", "c", "--strength", "5x" },   "quiltone: error during string->float conversion: 5x\n" },
    { { "get", "x", "--try-speed", "-inf" },    "quiltone: error during string->float conversion: -inf\n" },
    // positionals are converted only after every option was accepted
    { { "test-speed", "abc", "--bogus" },       "quiltone: unsupported option '--bogus' for command 'test-speed' (use quiltone -h)\n" },
    { { "test-gen-noise", "o.wav", "abc", "x", "--bits", "xyz" }, "quiltone: error during string->int conversion: xyz\n" },
    { { "test-gen-noise", "o.wav", "abc", "x" }, "quiltone: error during string->float conversion: abc\n" },
    { { "test-clip", "a", "b", "x", "y" },      "quiltone: error during string->int conversion: x\n" },

    // shared options
    { { "test-speed", "--short", "17", "1" },   "quiltone: unsupported short payload size 17\n" },
    { { "test-speed", "--short=", "1" },        "quiltone: unsupported short payload size 0\n" },
    { { "test-speed", "--short", "-1", "1" },   "quiltone: unsupported short payload size -1\n" },
    { { "test-speed", "--frames-per-bit", "0", "1" },  "quiltone: --frames-per-bit needs to be at least 1\n" },
    { { "test-speed", "--frames-per-bit=-3", "1" },    "quiltone: --frames-per-bit needs to be at least 1\n" },
    // one block of the mark at most 2^21 frames: 510 sync frames and
    // frames per bit times the code length (858, or 426 to 480 short)
    { { "test-speed", "--frames-per-bit", "2444", "1" }, "quiltone: --frames-per-bit needs to be at most 2443\n" },
    { { "add", "a", "b", "c", "--frames-per-bit", "999999999" }, "quiltone: --frames-per-bit needs to be at most 2443\n" },
    { { "get", "x", "--frames-per-bit", "1000000" },   "quiltone: --frames-per-bit needs to be at most 2443\n" },
    { { "cmp", "x", "00", "--frames-per-bit=2147483647" }, "quiltone: --frames-per-bit needs to be at most 2443\n" },
    { { "test-clip", "a", "b", "1", "2", "--frames-per-bit", "3000" }, "quiltone: --frames-per-bit needs to be at most 2443\n" },
    { { "add", "a", "b", "c", "--short", "12", "--frames-per-bit", "4922" }, "quiltone: --frames-per-bit needs to be at most 4921\n" },
    { { "get", "x", "--frames-per-bit", "4598", "--short", "16" }, "quiltone: --frames-per-bit needs to be at most 4597\n" },
    { { "cmp", "x", "00", "--short", "20", "--frames-per-bit", "4369" }, "quiltone: --frames-per-bit needs to be at most 4368\n" },

    // add options
    { { "add", "a", "b", "c", "--format", "rf64" },         "quiltone: using rf64 as input format has no effect\n" },
    { { "add", "a", "b", "c", "--input-format", "rf64" },   "quiltone: using rf64 as input format has no effect\n" },
    { { "add", "a", "b", "c", "--format", "RAW" },          "quiltone: unsupported format 'RAW'\n" },
    { { "add", "a", "b", "c", "--output-format=" },         "quiltone: unsupported format ''\n" },
    { { "add", "a", "b", "c", "--raw-endian", "middle" },   "quiltone: unsupported endianness 'middle'\n" },
    { { "add", "a", "b", "c", "--raw-encoding", "ulaw" },   "quiltone: unsupported encoding 'ulaw'\n" },
    { { "add", "a", "b", "c", "--raw-input-encoding", "float", "--raw-input-bits", "16" },
      "quiltone: bit depth can not be changed for float / double encoding\n" },
    { { "add", "a", "b", "c", "--raw-bits", "16", "--raw-encoding", "double" },
      "quiltone: bit depth can not be changed for float / double encoding\n" },
    { { "add", "a", "b", "c", "--raw-output-encoding", "float", "--raw-bits", "24" },
      "quiltone: bit depth can not be changed for float / double encoding\n" },

    // get options, reported in the order the group reads them
    { { "get", "x", "--detect-speed", "--try-speed", "1.1" },
      "quiltone: can only use one option: --detect-speed or --detect-speed-patient or --try-speed\n" },
    { { "cmp", "x", "00", "--detect-speed", "--detect-speed-patient" },
      "quiltone: can only use one option: --detect-speed or --detect-speed-patient or --try-speed\n" },
    { { "get", "x", "--chunk-size", "9.99" },   "quiltone: --chunk-size needs to be at least 10 minutes\n" },
    { { "get", "x", "--n-best", "-1" },         "quiltone: --n-best should not be a negative number\n" },
    { { "get", "x", "--test-truncate", "-1" },  "quiltone: --test-truncate should not be a negative number\n" },
    { { "get", "x", "--n-best", "-1", "--chunk-size", "5" }, "quiltone: --chunk-size needs to be at least 10 minutes\n" },

    // keys
    { { "test-speed", "--test-key", "1", "--test-key", "2", "3" },
      "quiltone test-speed: watermark key can at most be set once (--key / --test-key option)\n" },
    { { "add", "a", "b", "c", "--key", key_a, "--key", key_b },
      "quiltone add: watermark key can at most be set once (--key / --test-key option)\n" },
    { { "test-speed", "--key=", "1" },          "quiltone: error opening key file: ''\n" },
    // every key file is loaded before the count is checked
    { { "test-speed", "--test-key", "1", "--key", dir.path ("missing.key"), "1" },
      "quiltone: error opening key file: '" + dir.path ("missing.key") + "'\n" },
  };
  for (const auto& c : cases)
    {
      auto r = quiltone (c.args);
      EXPECT_EQ (r.status, 1) << describe (c.args);
      // Status 1 is common to all failures here, so it is this text that shows the program failed
      // for the expected reason.
      EXPECT_EQ (r.err, c.err) << describe (c.args);
      EXPECT_EQ (r.out, "") << describe (c.args);
    }
}

// add, get and cmp only get past parsing here (their inputs do not exist):
// what matters is that no argument was refused.
TEST (CommandLine, AcceptedOptionSets)
{
  testutil::TempDir dir;
  // The input is never created. Every command below therefore stops with an error soon after
  // parsing, and no watermarking work is done.
  const std::string in = dir.path ("missing.wav"), out = dir.path ("out.wav");
  const std::string key = dir.path ("a.key");
  // The key file has to be real, unlike the audio: it is read as part of handling the options.
  testutil::write_file (key, "key 00112233445566778899aabbccddeeff\n");

  // Counterparts to the refused cases in ParseErrors. A value option may be repeated, as
  // --strength is here. Options may stand before, between or after the positionals. get takes
  // several keys at once, where add and test-speed allow one. An empty value counts as 0, so
  // "--n-best=" passes. The raw bit depth may be set for one direction while the other uses float
  // or double, because the conflict is checked for input and output separately.
  const Args cases[] = {
    { "add", in, "--strength=20", out, "0123", "--quiet" },
    { "--quiet", "--strict", "add", in, out, "0123" },
    { "add", in, out, "0123", "--strength", "10", "--strength", "30" },
    { "add", in, out, "0123", "--short", "16", "--frames-per-bit", "3", "--linear", "--snr", "--test-no-limiter" },
    { "add", in, out, "0123", "--set-input-label", "", "--set-output-label=x y", "--key", key },
    { "add", in, out, "0123", "--format", "raw", "--raw-rate", "44100", "--raw-channels", "1",
      "--raw-endian", "big", "--raw-encoding", "unsigned", "--raw-bits", "24" },
    { "add", in, out, "0123", "--output-format", "rf64", "--input-format", "wav-pipe" },
    { "add", in, out, "0123", "--raw-input-encoding", "float", "--raw-output-bits", "24" },
    { "add", in, out, "0123", "--raw-output-encoding", "double", "--raw-input-bits=8", "--raw-input-encoding", "unsigned" },
    { "add", in, out, "0123", "--test-key", "0x10" },
    { "get", in, "--n-best", "0", "--chunk-size", "10", "--sync-threshold", "0.5", "--hard", "--test-no-sync" },
    { "get", in, "--n-best=", "--test-cut", "-100", "--test-truncate", "0", "--json", "-" },
    { "get", in, "--detect-speed-patient", "--test-speed", "1.05", "--test-key", "1", "--test-key", "2", "--key", key },
    { "get", in, "--try-speed", "0.98", "--short", "20" },
    { "cmp", in, "0123", "--expect-matches", "2", "--detect-speed" },
    { "cmp", "--expect-matches=0", in, "0123", "-q" },
  };
  for (const auto& args : cases)
    {
      auto r = quiltone (args);
      // A refused argument and a missing input both end with status 1, so only the error text can
      // tell them apart.
      EXPECT_FALSE (parse_failed (r.err)) << describe (args) << "\n" << r.err;
      EXPECT_EQ (r.status, 1) << describe (args);   // the input does not exist
    }
}

// A JSON file that is the input of get or cmp, under any name, would
// overwrite the audio: refused before any work.
TEST (CommandLine, JsonFileThatIsTheInputIsRefused)
{
  testutil::TempDir dir;
  const std::string in = dir.path ("in.wav"), hard = dir.path ("hard.wav"), soft = dir.path ("soft.wav");
  // Real audio is needed and not just any file, because the last two runs of this test have to
  // read it and succeed.
  ASSERT_EQ (quiltone ({ "test-gen-noise", in, "3", "44100" }).status, 0);
  // A hard link has another path but is the same file, so comparing path names, even resolved
  // ones, would not find it.
  ASSERT_EQ (link (in.c_str(), hard.c_str()), 0);
  // The target is relative to the directory of the link itself, so it leads to the input whatever
  // the current directory is.
  ASSERT_EQ (symlink ("in.wav", soft.c_str()), 0);
  // Kept to show after each command that a refusal came before anything was written to the input.
  const std::string before = testutil::read_file (in);

  const std::string q = QUILTONE_BIN;
  // These are shell command lines because the last two redirect standard input. There the program
  // is given only "-" and no path, so it has to recognise the file behind the open input. The
  // paths are not quoted, which requires a temporary directory without blanks or shell characters
  // in its name.
  const std::string cases[] = {
    q + " get " + in + " --json " + in,
    q + " get " + in + " --json " + hard,
    q + " get --json=" + soft + " " + in,
    q + " get " + soft + " --json " + in,
    q + " cmp " + in + " 0123 --json " + soft + " --detect-speed",
    q + " get - --json " + hard + " < " + in,
    q + " cmp - 0123 --json " + in + " < " + soft,
  };
  for (const auto& command : cases)
    {
      auto r = testutil::shell (command);
      EXPECT_EQ (r.status, 1) << command;
      // The exact message matters, since status 1 alone could also come from an input that cannot
      // be read.
      EXPECT_EQ (r.err, "quiltone: input and output are the same file\n") << command;
      EXPECT_EQ (r.out, "") << command;
      // Compared inside EXPECT_TRUE, because EXPECT_EQ would print the binary audio on a mismatch.
      // The input is not restored between cases, so once one command damages it, the later ones
      // fail here too.
      EXPECT_TRUE (testutil::read_file (in) == before) << command;
    }

  // another file, and standard output, are fine
  auto r = quiltone ({ "get", in, "--json", dir.path ("result.json") });
  // Status 0 although the input is plain noise without a watermark: finding no message is not an
  // error for get.
  EXPECT_EQ (r.status, 0) << r.err;
  // Looks only at the opening brace, not at the results. On an empty file substr (0, 1) gives an
  // empty string, so the check fails without an exception.
  EXPECT_EQ (testutil::read_file (dir.path ("result.json")).substr (0, 1), "{");
  r = quiltone ({ "get", in, "--json", "-" });
  EXPECT_EQ (r.status, 0) << r.err;
  // With "-" the JSON goes to standard output, and the brace has to be its very first character:
  // no other text may be printed before it.
  EXPECT_EQ (r.out.substr (0, 1), "{");
}

// Holds for a build without HLS support. The arguments are still parsed in full first, so the
// message about the missing support also proves that these options were accepted.
TEST (CommandLine, HlsCommandsReportMissingSupport)
{
  // hls-add takes shared options such as --short and --test-key next to its own --bit-rate. The
  // files named here do not exist, and the missing support is reported before that is noticed.
  const Args cases[] = {
    { "hls-add", "in.ts", "out.ts", "0123", "--bit-rate", "128000", "--short", "12", "--test-key", "3" },
    { "hls-prepare", "in", "out", "list.m3u8", "master.wav", "--bit-rate=64000" },
  };
  for (const auto& args : cases)
    {
      auto r = quiltone (args);
      EXPECT_EQ (r.status, 1) << describe (args);
      EXPECT_EQ (r.err, "quiltone: hls support is not available in this build of quiltone\n") << describe (args);
    }
  // hls-prepare takes no shared options
  auto r = quiltone ({ "hls-prepare", "a", "b", "c", "d", "--short", "12" });
  // The option error is reported and not the missing support, which shows that parsing comes
  // first.
  EXPECT_EQ (r.err, "quiltone: unsupported option '--short' for command 'hls-prepare' (use quiltone -h)\n");
}

// test-speed prints a value that depends on nothing but key and seed, so it
// shows how numbers and keys were read.
TEST (CommandLine, KeyAndNumberConversions)
{
  // key and seed are what the program should have read from args; expected_speed() turns them into
  // the text it should print. Key() stands for a run without any key option.
  struct Case { Args args; Key key; int seed; };
  // The prefix selects the base: "0x10", "0X10" and "020" all mean 16, and the seed "010" means 8.
  // Leading blanks and a plus sign are allowed, and an empty text is 0. Negative seeds start with
  // a blank so that they are not taken for options. The smallest int is written as -2147483647 - 1
  // because 2147483648 itself does not fit an int. The last cases use the largest --frames-per-bit
  // that is accepted, 2443 or 4921 with --short 12; one more is refused in ParseErrors.
  const Case cases[] = {
    { { "test-speed", "5" },                           Key(),         5 },
    { { "test-speed", "--test-key", "0x10", "5" },     test_key (16), 5 },
    { { "test-speed", "--test-key", "0X10", "5" },     test_key (16), 5 },
    { { "test-speed", "--test-key=020", "5" },         test_key (16), 5 },
    { { "test-speed", "--test-key", "-1", "5" },       test_key (-1), 5 },   // a value may look like an option
    { { "test-speed", "--test-key", " +7", "010" },    test_key (7),  8 },
    { { "test-speed", "--test-key", "", " -0x10" },    test_key (0), -16 },
    { { "test-speed", "" },                            Key(),         0 },
    { { "test-speed", "2147483647" },                  Key(),         2147483647 },
    { { "test-speed", " -2147483648" },                Key(),         -2147483647 - 1 },
    { { "test-speed", "--frames-per-bit", "7", "--linear", "--short=12", "3" }, Key(), 3 },
    { { "test-speed", "--frames-per-bit", "2443", "3" },                        Key(), 3 },
    { { "test-speed", "--frames-per-bit", "4921", "--short", "12", "3" },       Key(), 3 },
  };
  for (const auto& c : cases)
    {
      auto r = quiltone (c.args);
      EXPECT_EQ (r.status, 0) << describe (c.args) << r.err;
      // Both sides use the same random generator and formula, so a difference points to how the
      // arguments were read.
      EXPECT_EQ (r.out, expected_speed (c.key, c.seed)) << describe (c.args);
    }
}

TEST (CommandLine, LastValueOfAnOptionWins)
{
  testutil::TempDir dir;
  const std::string out = dir.path ("noise.wav");
  // Mixes both spellings, "--bits 8" and "--bits=24", on either side of the positionals: the order
  // on the line decides, not the form. Flags without a value differ, as a repeated one is refused.
  auto r = quiltone ({ "test-gen-noise", "--bits", "8", out, "0.01", "8000", "--bits=24" });
  // Stops here on failure, since without the file the next command has nothing to inspect.
  ASSERT_EQ (r.status, 0) << r.err;
  // Reads the depth back from the written file, so the test covers the value that was really used
  // and not only the one that was parsed.
  r = quiltone ({ "test-info", out, "bit_depth" });
  EXPECT_EQ (r.out, "24\n");
}
