// The stream factories declared with the stream interfaces: they know every
// implementation, so they live above them, apart from the base classes the
// implementations build on.
#include "audiostream.hh"
#include "mp3inputstream.hh"
#include "params.hh"
#include "rawinputstream.hh"
#include "rawoutputstream.hh"
#include "sfinputstream.hh"
#include "sfoutputstream.hh"
#include "stdoutwavoutputstream.hh"
#include "wavpipeinputstream.hh"

#include <unistd.h>
#include <utility>

// On failure the result is nullptr and error holds the reason. On success error holds the no-error
// value that the stream's open returned.
std::unique_ptr<AudioInputStream>
AudioInputStream::create (const std::string& filename, Error& error)
{
  switch (Params::input_format)
    {
      case Format::AUTO:
        {
          // Opening is tried first, so the MP3 detection runs just for input that libsndfile
          // refuses.
          auto sf_in = std::make_unique<SFInputStream>();
          error = sf_in->open (filename);
          if (!error)
            return sf_in;

          // libsndfile's message stays unless the input really is MP3
          if (!MP3InputStream::detect (filename))
            return nullptr;

          auto mp3_in = std::make_unique<MP3InputStream>();
          // From here on the MP3 decoder's error replaces libsndfile's, because the input was
          // recognised as MP3.
          error = mp3_in->open (filename);
          if (error)
            return nullptr;
          return mp3_in;
        }
      case Format::RAW:
        {
          auto raw_in = std::make_unique<RawInputStream>();
          error = raw_in->open (filename, Params::raw_input_format);
          if (error)
            return nullptr;
          return raw_in;
        }
      case Format::WAV_PIPE:
        {
          auto pipe_in = std::make_unique<WavPipeInputStream>();
          error = pipe_in->open (filename);
          if (error)
            return nullptr;
          return pipe_in;
        }
      // A format handled for output alone, such as RF64, ends here.
      default:
        error = Error ("selected format is not supported as input format");
        return nullptr;
    }
}

// The choice runs in a fixed order: raw output, then a stream on one of the program's own
// descriptors, then a file written through libsndfile. The caller's file may be null or not yet
// open.
std::unique_ptr<AudioOutputStream>
AudioOutputStream::create (const std::string& filename, int n_channels, int sample_rate, int bit_depth,
                           Encoding encoding, size_t n_frames, Error& error, OutputFile *file)
{
  if (Params::output_format == Format::RAW)
    {
      auto raw_out = std::make_unique<RawOutputStream>();
      error = raw_out->open (filename, Params::raw_output_format);
      if (error)
        return nullptr;
      return raw_out;
    }
  // a named output is opened here unless the caller opened it before
  OutputFile own_file;
  // For "-" nothing is opened and file may stay null. A file with a negative descriptor counts as
  // not opened.
  if (filename != "-" && !(file && file->fd() >= 0))
    {
      if (int err = own_file.open (filename, 0666))
        {
          error = SFOutputStream::open_error (own_file, err);
          return nullptr;
        }
      file = &own_file;
    }
  // one of our own descriptors is written as standard output is
  const int stream_fd = filename == "-" ? STDOUT_FILENO : file->stream_descriptor();
  // A negative value leads on to libsndfile. The name "-" gives descriptor 1 and so returns inside
  // this branch, which is why file can be dereferenced further down.
  if (stream_fd >= 0)
    {
      auto stream_out = std::make_unique<StdoutWavOutputStream> (stream_fd);
      error = stream_out->open (n_channels, sample_rate, bit_depth, encoding, n_frames,
                                Params::output_format == Format::WAV_PIPE);
      if (error)
        return nullptr;
      return stream_out;
    }
  auto sf_out = std::make_unique<SFOutputStream>();
  // RF64 has to be asked for; other formats that get here, WAV_PIPE with an ordinary named file
  // included, produce WAV.
  const auto out_format = Params::output_format == Format::RF64 ? SFOutputStream::OutFormat::RF64
                                                                : SFOutputStream::OutFormat::WAV;
  // The open file is passed on as an rvalue, so the caller must not count on its OutputFile after
  // this call.
  error = sf_out->open (std::move (*file), n_channels, sample_rate, bit_depth, encoding, out_format);
  if (error)
    return nullptr;
  return sf_out;
}
