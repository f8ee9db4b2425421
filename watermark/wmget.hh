// Detection: the driver of the get and cmp commands. It loads the input in
// chunks, runs the decoders on each (with the speed passes), merges their
// patterns and reports them.
#pragma once

#include "random.hh"
#include "resultset.hh"
#include "sampleview.hh"

#include <string>
#include <vector>

int  get_watermark (const std::vector<Key>& keys, const std::string& infile, const std::string& orig_pattern);
void decode (ResultSet& result_set, const std::vector<Key>& keys, const SampleView& audio,
             const std::vector<int>& orig_bits, bool decode_clips);
// json_file: the --json file, opened before the work (unused for "-")
int  report (ResultSet& result_set, size_t seconds, const std::vector<int>& orig_bits, OutputFile& json_file);
