/*
 * Runs the embedding pipeline: input blocks pass through the mixer, then the limiter, then the
 * writer. add_watermark() opens both streams and refuses unusable input before the output exists,
 * then hands over to add_stream_watermark(), which works on streams that are already open. There
 * the frame counts of reader and writer steer the loop, which goes on past the end of the input
 * until both agree. Errors are printed where they occur and turned into exit status 1.
 */
#include "wmadd.hh"
#include "blockreader.hh"
#include "blockwriter.hh"
#include "markmixer.hh"
#include "outputlimiter.hh"
#include "outputname.hh"
#include "params.hh"
#include "resample.hh"
#include "utils.hh"
#include "wmcommon.hh"

#include <memory>
#include <vector>

void
info_format (const std::string& label, const RawFormat& format)
{
  const char *encoding = "*unknown encoding*";
  switch (format.encoding())
    {
      case Encoding::SIGNED:   encoding = "signed";   break;
      case Encoding::UNSIGNED: encoding = "unsigned"; break;
      case Encoding::FLOAT:    encoding = "float";    break;
    }
  const char *endian = format.endian() == RawFormat::Endian::LITTLE ? "little" : "big";

  // The label with its colon is padded to 13 columns, so the values line up with those of the
  // "Input:" and "Output:" lines. The temporary string behind c_str() lives until the call ends.
  info ("%-13s %d Hz, %d Channels, %d Bit (%s %s-endian)\n", (label + ":").c_str(), format.sample_rate(),
        format.n_channels(), format.bit_depth(), encoding, endian);
}

int
add_watermark (const Key& key, const std::string& infile, const std::string& outfile, const std::string& bits)
{
  Error err (Error::Code::NONE);

  std::unique_ptr<AudioInputStream> in_stream = AudioInputStream::create (infile, err);
  if (!in_stream)
    {
      error ("quiltone: error opening %s: %s\n", infile.c_str(), err.message());
      return 1;
    }
  // writing over the input while reading it would destroy the input, and over the key the key
  if (same_file (infile, outfile) || key_file_read (outfile))
    {
      error ("quiltone: input and output are the same file\n");
      return 1;
    }
  // what can be refused from the input alone is refused before the output
  // is opened: nothing then reaches standard output, a device or a FIFO
  if (parse_payload (bits).empty())
    return 1;
  // These two resamplers are only a probe and are dropped at the end of the block. Input at
  // another rate needs conversion to the mark's rate and back, so both directions must be
  // available for this channel count.
  if (in_stream->sample_rate() != Params::mark_sample_rate)
    {
      const auto to_mark_rate = ResamplerImpl::create (in_stream->n_channels(), in_stream->sample_rate(),
                                                       Params::mark_sample_rate);
      const auto from_mark_rate = ResamplerImpl::create (in_stream->n_channels(), Params::mark_sample_rate,
                                                         in_stream->sample_rate());
      if (!to_mark_rate || !from_mark_rate)
        return 1;
    }

  int      out_bit_depth = in_stream->bit_depth();
  Encoding out_encoding = in_stream->encoding();
  // Output has at least 16 bits: 8-bit unsigned input is written as 16-bit signed, while 24-bit
  // input keeps its depth and encoding.
  if (out_bit_depth < 16)
    {
      out_bit_depth = 16;
      out_encoding = Encoding::SIGNED;
    }
  std::unique_ptr<AudioOutputStream> out_stream = AudioOutputStream::create (outfile, in_stream->n_channels(),
                                                                             in_stream->sample_rate(), out_bit_depth,
                                                                             out_encoding, in_stream->n_frames(), err);
  if (!out_stream)
    {
      error ("quiltone: error writing to %s: %s\n", outfile.c_str(), err.message());
      return 1;
    }

  info ("Input:        %s\n", Params::input_label.empty() ? infile.c_str() : Params::input_label.c_str());
  if (Params::input_format == Format::RAW)
    info_format ("Raw Input", Params::raw_input_format);
  info ("Output:       %s\n", Params::output_label.empty() ? outfile.c_str() : Params::output_label.c_str());
  if (Params::output_format == Format::RAW)
    info_format ("Raw Output", Params::raw_output_format);

  // The command has no leading silence to mark, hence 0 for zero_frames.
  return add_stream_watermark (key, in_stream.get(), out_stream.get(), bits, 0);
}

int
add_stream_watermark (const Key& key, AudioInputStream *in, AudioOutputStream *out, const std::string& bits,
                      size_t zero_frames)
{
  const std::vector<int> payload = parse_payload (bits);
  if (payload.empty())
    return 1;

  // Nothing in the loop below converts between the two streams, so rate and channel count must
  // match before any sample is processed.
  if (in->sample_rate() != out->sample_rate())
    {
      error ("quiltone: input sample rate (%d) and output sample rate (%d) don't match\n", in->sample_rate(),
             out->sample_rate());
      return 1;
    }
  if (in->n_channels() != out->n_channels())
    {
      error ("quiltone: input channels (%d) and output channels (%d) don't match\n", in->n_channels(),
             out->n_channels());
      return 1;
    }

  const int    n_channels = in->n_channels();
  const int    sample_rate = in->sample_rate();
  const size_t n_frames = in->n_frames();
  // Streams that cannot tell their length, such as piped WAV input, report size_t (-1). It must
  // not enter the time display or the final length check.
  const bool   length_known = n_frames != size_t (-1);

  info ("Message:      %s\n", bit_vec_to_str (payload).c_str());
  info ("Strength:     %.6g\n\n", Params::water_delta * 1000);
  if (!length_known)
    {
      info ("Time:         unknown\n");
    }
  else
    {
      // Whole seconds, rounded down: 9600000 frames at 48000 Hz are 200 seconds, shown as 3:20.
      const size_t seconds = n_frames / sample_rate;
      info ("Time:         %zd:%02zd\n", seconds / 60, seconds % 60);
    }
  info ("Sample Rate:  %d\n", sample_rate);
  info ("Channels:     %d\n", n_channels);

  MarkMixer mixer (key, n_channels, sample_rate, payload, Params::snr);
  if (!mixer.init_ok())
    return 1;
  OutputLimiter limiter (n_channels, sample_rate, !Params::test_no_limiter);
  // Reader and writer get the same zero_frames: the silence the one puts in front is what the
  // other leaves out. Their frame counts both include it and so stay comparable.
  BlockReader   reader (in, zero_frames);
  BlockWriter   writer (out, zero_frames);

  // whole frames of leading silence pass the stages without being made
  if (reader.skipped_frames() > 0)
    writer.skip (limiter.skip (mixer.skip (reader.skipped_frames())));

  // reused from one block to the next: a read replaces the samples
  std::vector<float> block;
  // The order inside matters: read first, then test for the end, then process. The end of the
  // input alone is not enough to stop, because the stages may still hold frames that have not been
  // written.
  while (true)
    {
      if (Error err = reader.read_block (block))
        {
          error ("quiltone: input stream read failed: %s\n", err.message());
          return 1;
        }
      // after the end of the input, silence drains the stages until the output has caught up
      if (reader.ended() && writer.frames() == reader.frames())
        break;

      std::vector<float> marked = mixer.process (block);
      // The writer is told how many frames have been read so far. The loop ends only when both
      // counts are equal, so the silence that drains the stages must not push the output past that
      // number.
      if (Error err = writer.write_block (limiter.process (marked), reader.frames()))
        {
          error ("quiltone output write failed: %s\n", err.message());
          return 1;
        }
    }

  if (Params::snr)
    info ("SNR:          %f dB\n", mixer.snr_db());
  info ("Data Blocks:  %d\n", mixer.data_blocks());

  // Compares the announced length with what was written. A stream that announced 1000 frames but
  // ended after 990 gives a warning, or exit status 1 in strict mode. zero_frames is added because
  // writer.frames() counts the silence as well.
  if (length_known && n_frames + zero_frames != writer.frames())
    {
      const std::string message = string_printf ("unexpected EOF; input frames (%zd) != output frames (%zd)",
                                                 n_frames + zero_frames, writer.frames());
      if (Params::strict)
        {
          error ("quiltone: error: %s\n", message.c_str());
          return 1;
        }
      warning ("quiltone: warning: %s\n", message.c_str());
    }

  // A failure reported only on closing still makes the command fail, even though every block was
  // written without an error.
  Error err = out->close();
  if (err)
    {
      error ("quiltone: closing output stream failed: %s\n", err.message());
      return 1;
    }
  return 0;
}
