// Entry of quiltone: the global options, the command table and dispatch.
// Each command reads its option groups and then its positional arguments,
// and returns the exit status of its command function.
#include "argparser.hh"
#include "genkey.hh"
#include "hls.hh"
#include "options.hh"
#include "outputname.hh"
#include "params.hh"
#include "random.hh"
#include "stdiofile.hh"
#include "tools.hh"
#include "usage.hh"
#include "utils.hh"
#include "wmadd.hh"
#include "wmget.hh"

#include <csignal>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char *const version = "0.6.5";

/* An output that is a file the command reads would destroy it: a key file
 * always, and the audio input where one is given (the JSON of get and cmp;
 * add checks its own). The tool commands read their audio whole first. */
bool
output_is_input (const std::string& output, const std::string& audio_input = "")
{
  if (output.empty() || !(same_file (audio_input, output) || key_file_read (output)))
    return false;

  error ("quiltone: input and output are the same file\n");
  return true;
}

int
run_hls_add (ArgParser& ap)
{
  parse_shared_options (ap);
  ap.parse_opt ("--bit-rate", Params::hls_bit_rate);
  Key  key = parse_key (ap);
  auto args = parse_positional (ap, "input_ts", "output_ts", "message_hex");
  return hls_add (key, args[0], args[1], args[2]);
}

int
run_hls_prepare (ArgParser& ap)
{
  ap.parse_opt ("--bit-rate", Params::hls_bit_rate);
  auto args = parse_positional (ap, "input_dir", "output_dir", "playlist_name", "audio_master");
  return hls_prepare (args[0], args[1], args[2], args[3]);
}

int
run_add (ArgParser& ap)
{
  parse_shared_options (ap);
  parse_add_options (ap);
  Key  key = parse_key (ap);
  auto args = parse_positional (ap, "input_wav", "watermarked_wav", "message_hex");
  return add_watermark (key, args[0], args[1], args[2]);
}

int
run_get (ArgParser& ap)
{
  parse_shared_options (ap);
  parse_get_options (ap);
  auto keys = parse_key_list (ap);
  auto args = parse_positional (ap, "watermarked_wav");
  if (output_is_input (Params::json_output, args[0]))
    return 1;
  return get_watermark (keys, args[0], "");
}

int
run_cmp (ArgParser& ap)
{
  parse_shared_options (ap);
  parse_get_options (ap);
  ap.parse_opt ("--expect-matches", Params::expect_matches);
  auto keys = parse_key_list (ap);
  auto args = parse_positional (ap, "watermarked_wav", "message_hex");
  if (output_is_input (Params::json_output, args[0]))
    return 1;
  return get_watermark (keys, args[0], args[1]);
}

int
run_gen_key (ArgParser& ap)
{
  std::string name;
  ap.parse_opt ("--name", name);
  auto args = parse_positional (ap, "key_file");
  return gen_key (args[0], name);
}

int
run_gentest (ArgParser& ap)
{
  auto args = parse_positional (ap, "input_wav", "output_wav");
  return gentest (args[0], args[1]);
}

int
run_cut_start (ArgParser& ap)
{
  auto args = parse_positional (ap, "input_wav", "output_wav", "cut_samples");
  return cut_start (args[0], args[1], args[2]);
}

int
run_test_subtract (ArgParser& ap)
{
  auto args = parse_positional (ap, "input1_wav", "input2_wav", "output_wav");
  return test_subtract (args[0], args[1], args[2]);
}

int
run_test_snr (ArgParser& ap)
{
  auto args = parse_positional (ap, "orig_wav", "watermarked_wav");
  return test_snr (args[0], args[1]);
}

int
run_test_clip (ArgParser& ap)
{
  parse_shared_options (ap);
  Key  key = parse_key (ap);
  auto args = parse_positional (ap, "input_wav", "output_wav", "seed", "seconds");
  // converted in argument order, so the first bad number is the one reported
  const int seed = atoi_or_die (args[2]);
  const int seconds = atoi_or_die (args[3]);
  if (output_is_input (args[1]))
    return 1;
  return test_clip (key, args[0], args[1], seed, seconds);
}

int
run_test_speed (ArgParser& ap)
{
  parse_shared_options (ap);
  Key  key = parse_key (ap);
  auto args = parse_positional (ap, "seed");
  return test_speed (key, atoi_or_die (args[0]));
}

int
run_test_gen_noise (ArgParser& ap)
{
  parse_shared_options (ap);
  int bits = 16;
  ap.parse_opt ("--bits", bits);
  Key  key = parse_key (ap);
  auto args = parse_positional (ap, "output_wav", "seconds", "sample_rate");
  const double seconds = atof_or_die (args[1]);
  const int    rate = atoi_or_die (args[2]);
  if (output_is_input (args[0]))
    return 1;
  return test_gen_noise (key, args[0], seconds, rate, bits);
}

int
run_test_change_speed (ArgParser& ap)
{
  parse_shared_options (ap);
  auto args = parse_positional (ap, "input_wav", "output_wav", "speed");
  return test_change_speed (args[0], args[1], atof_or_die (args[2]));
}

int
run_test_resample (ArgParser& ap)
{
  parse_shared_options (ap);
  auto args = parse_positional (ap, "input_wav", "output_wav", "new_rate");
  return test_resample (args[0], args[1], atoi_or_die (args[2]));
}

int
run_test_info (ArgParser& ap)
{
  parse_shared_options (ap);
  auto args = parse_positional (ap, "input_wav", "property");
  return test_info (args[0], args[1]);
}

struct Command
{
  const char *name;
  int       (*run) (ArgParser& ap);   // options, positionals, then the command function
};

// The order in which the commands are tried.
const Command COMMANDS[] = {
  { "hls-add",           run_hls_add },
  { "hls-prepare",       run_hls_prepare },
  { "add",               run_add },
  { "get",               run_get },
  { "cmp",               run_cmp },
  { "gen-key",           run_gen_key },
  { "gentest",           run_gentest },
  { "cut-start",         run_cut_start },
  { "test-subtract",     run_test_subtract },
  { "test-snr",          run_test_snr },
  { "test-clip",         run_test_clip },
  { "test-speed",        run_test_speed },
  { "test-gen-noise",    run_test_gen_noise },
  { "test-change-speed", run_test_change_speed },
  { "test-resample",     run_test_resample },
  { "test-info",         run_test_info },
};

int
run_command (ArgParser& ap)
{
  for (const auto& command : COMMANDS)
    if (ap.parse_cmd (command.name))
      return command.run (ap);

  const auto args = ap.remaining_args();
  if (args.empty())
    error ("quiltone: error parsing commandline args (use quiltone -h)\n");
  else if (is_option (args[0]))
    error ("quiltone: unsupported global option '%s' (use quiltone -h)\n", args[0].c_str());
  else
    error ("quiltone: unsupported command '%s' (use quiltone -h)\n", args[0].c_str());
  return 1;
}

} // namespace

int
main (int argc, char **argv)
{
  // a closed standard stream must not become one of our files
  hold_standard_descriptors();
  /* A write beyond the file-size limit (ulimit -f) then fails with EFBIG and
   * is reported like any failed write, instead of ending the program without
   * a word; what was there before stays as it was. */
  signal (SIGXFSZ, SIG_IGN);

  ArgParser ap (argc, argv);

  if (ap.parse_opt ("--help") || ap.parse_opt ("-h"))
    {
      print_usage();
      return 0;
    }
  if (ap.parse_opt ("--help-hls"))
    {
      print_usage_hls();
      return 0;
    }
  if (ap.parse_opt ("--version") || ap.parse_opt ("-v"))
    {
      printf ("quiltone %s\n", version);
      return 0;
    }
  if (ap.parse_opt ("--quiet") || ap.parse_opt ("-q"))
    set_log_level (Log::WARNING);
  if (ap.parse_opt ("--strict"))
    Params::strict = true;

  try
    {
      /* The cipher library is set up before the work: where its setup finds
       * no memory, the run ends with the usual message before any output is
       * open, not inside a detection job. */
      gcrypt_init();

      const int status = run_command (ap);
      // results of the tool commands that did not reach standard output are a failure too
      return status == 0 && !standard_output_written() ? 1 : status;
    }
  catch (const std::bad_alloc&)
    {
      report_out_of_memory();
    }
  catch (const std::length_error&)
    {
      report_out_of_memory();
    }
  return 1;
}
