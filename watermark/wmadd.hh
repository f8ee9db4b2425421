// Embedding, the add command: reads the input stream block by block, adds
// the keyed mark (see MarkMixer), limits the sum and writes it out.
#pragma once

#include <cstddef>
#include <string>

#include "audioformat.hh"
#include "audiostream.hh"

class Key;

// one info line describing a raw stream layout
void info_format (const std::string& label, const RawFormat& format);

// The add command: exit status 0 or 1.
int add_watermark (const Key& key, const std::string& infile, const std::string& outfile, const std::string& bits);
// The streaming loop; zero_frames of silence are marked before the input
// and left out of the output.
int add_stream_watermark (const Key& key, AudioInputStream *in, AudioOutputStream *out, const std::string& bits,
                          size_t zero_frames);
