// Abstract audio streams and the factories that pick a concrete stream from
// the format settings and the file name ("-" is standard input or output).
// The factories are defined in streamfactory.cc: they know every
// implementation, and the implementations build on this header.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "audioformat.hh"
#include "outputfile.hh"
#include "utils.hh"

class AudioStream
{
public:
  virtual int bit_depth() const = 0;
  virtual int sample_rate() const = 0;
  virtual int n_channels() const = 0;
  virtual ~AudioStream();
};

// Channel counts and rates of untrusted inputs, checked when a stream opens:
// 0 channels never make a frame, and huge counts are no audio we can process.
constexpr int max_input_channels = 1024;
Error check_input_layout (int n_channels, int sample_rate);

class AudioInputStream : public AudioStream
{
public:
  // size_t (-1) when the stream cannot tell its length
  virtual size_t   n_frames() const = 0;
  virtual Encoding encoding() const = 0;

  // replaces samples with the next count frames (fewer only at the end,
  // none once the input has ended)
  virtual Error    read_frames (std::vector<float>& samples, size_t count) = 0;

  static std::unique_ptr<AudioInputStream> create (const std::string& filename, Error& error);
};

class AudioOutputStream : public AudioStream
{
public:
  virtual Error write_frames (const std::vector<float>& samples) = 0;
  virtual Error close() = 0;

  /* A stream to filename ("-" is standard output); file, where given and
   * open, is that named output opened before, which the stream takes over. */
  static std::unique_ptr<AudioOutputStream> create (const std::string& filename, int n_channels, int sample_rate,
                                                    int bit_depth, Encoding encoding, size_t n_frames, Error& error,
                                                    OutputFile *file = nullptr);
};
