/*
 * Prints the two help texts line by line to buffered standard output; whether they arrived is not
 * checked here, but standard_output_written() can tell afterwards. The strings are printf formats,
 * so a percent sign meant as text has to be doubled.
 */
#include "usage.hh"
#include "params.hh"

#include <cstdio>

// Covers add, get, cmp and gen-key with their options; for the HLS commands the last line only
// points to the other text. An option that applies to both sides has to be entered in both
// functions, as neither text is built from the other.
void
print_usage()
{
  printf ("usage: quiltone <command> [ <args>... ]\n");
  printf ("\n");
  printf ("Commands:\n");
  printf ("  * create a watermarked wav file with a message\n");
  printf ("    quiltone add <input_wav> <watermarked_wav> <message_hex>\n");
  printf ("\n");
  printf ("  * retrieve message\n");
  printf ("    quiltone get <watermarked_wav>\n");
  printf ("\n");
  printf ("  * compare watermark message with expected message\n");
  printf ("    quiltone cmp <watermarked_wav> <message_hex>\n");
  printf ("\n");
  printf ("  * generate 128-bit watermarking key, to be used with --key option\n");
  printf ("    quiltone gen-key <key_file> [ --name <key_name> ]\n");
  printf ("\n");
  printf ("Global options:\n");
  printf ("  -q, --quiet             disable information messages\n");
  printf ("  --strict                treat (minor) problems as errors\n");
  printf ("\n");
  printf ("Options for get / cmp:\n");
  printf ("  --detect-speed          detect and correct replay speed difference\n");
  printf ("  --detect-speed-patient  slower, more accurate speed detection\n");
  printf ("  --json <file>           write JSON results into file\n");
  printf ("\n");
  printf ("Options for add / get / cmp:\n");
  printf ("  --key <file>            load watermarking key from file\n");
  printf ("  --short <bits>          enable short payload mode\n");
  // The number in brackets comes from Params::water_delta, so the text follows a change there. It
  // is shown times 1000: 0.01 would print as [10], since %.6g keeps six significant digits and
  // drops trailing zeros.
  printf ("  --strength <s>          set watermark strength              [%.6g]\n", Params::water_delta * 1000);
  printf ("\n");
  printf ("  --input-format raw      use raw stream as input\n");
  printf ("  --output-format raw     use raw stream as output\n");
  printf ("  --format raw            use raw stream as input and output\n");
  printf ("\n");
  printf ("The options to set the raw stream parameters (such as --raw-rate\n");
  printf ("or --raw-channels) are documented in the README file.\n");
  printf ("\n");
  printf ("HLS command help can be displayed using --help-hls\n");
}

void
print_usage_hls()
{
  printf ("usage: quiltone <command> [ <args>... ]\n");
  printf ("\n");
  printf ("Commands:\n");
  printf ("  * prepare HLS segments for streaming:\n");
  printf ("    quiltone hls-prepare <input_dir> <output_dir> <playlist_name> <audio_master>\n");
  printf ("\n");
  printf ("  * watermark one HLS segment:\n");
  printf ("    quiltone hls-add <input_ts> <output_ts> <message_hex>\n");
  printf ("\n");
  printf ("Global options:\n");
  printf ("  -q, --quiet           disable information messages\n");
  printf ("  --strict              treat (minor) problems as errors\n");
  printf ("\n");
  printf ("Watermarking options:\n");
  // Same value and scale as in print_usage(); both places have to change together, or the two
  // texts would show different strengths.
  printf ("  --strength <s>        set watermark strength              [%.6g]\n", Params::water_delta * 1000);
  printf ("  --short <bits>        enable short payload mode\n");
  printf ("  --key <file>          load watermarking key from file\n");
  printf ("  --bit-rate            set AAC bitrate\n");
}
