// The option groups of the commands, read in a fixed order whatever the
// order on the command line (where two options set the same setting, the
// later one here wins), their value parsers and the key options. They fill
// Params; a bad value ends the process with status 1 and a message.
#pragma once

#include "argparser.hh"
#include "audioformat.hh"
#include "random.hh"

#include <string>
#include <vector>

Format            parse_format (const std::string& text);
RawFormat::Endian parse_endian (const std::string& text);
void              parse_encoding (const std::string& text, RawFormat& format);
// a float encoding fixes the bit depth: refused there
void              update_raw_bits (RawFormat& format, int bits);

// --short, --frames-per-bit, --linear
void parse_shared_options (ArgParser& ap);
// add only: labels, --snr, formats, raw formats, --test-no-limiter, --strength
void parse_add_options (ArgParser& ap);
// get and cmp: test switches, speed options, --json, chunk size, sync threshold, --n-best
void parse_get_options (ArgParser& ap);

// the keys of all --key files, then of all --test-key numbers; the default
// key when there is neither
std::vector<Key> parse_key_list (ArgParser& ap);
// commands that take one key
Key              parse_key (ArgParser& ap);
