// Sample-rate conversion over zita-resampler: one-shot for a whole WavData,
// and streaming for block-wise processing. Both compensate the filter delay,
// so output frame 0 lines up with input frame 0.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "wavdata.hh"

class ResamplerImpl
{
public:
  virtual ~ResamplerImpl();

  // accounts for frames of silence before the first write; returns the
  // number of output frames they stand for (a multiple of 1024)
  virtual size_t skip (size_t frames) = 0;
  virtual void   write_frames (const std::vector<float>& frames) = 0;
  // pushes the last input frames out of the filter
  virtual void   write_trailing_frames() = 0;
  // the oldest frames converted frames; frames must not exceed can_read_frames()
  virtual std::vector<float> read_frames (size_t frames) = 0;
  virtual size_t can_read_frames() const = 0;

  // null when the rates are equal (nothing to do) or the library cannot convert
  static std::unique_ptr<ResamplerImpl> create (int n_channels, int old_rate, int new_rate);
};

// the input's own rate gives an unchanged copy
WavData resample (const WavData& wav_data, int rate);
WavData resample_ratio (const WavData& wav_data, double ratio, int new_rate);
// seconds > 0: converts at most the first seconds of the input
WavData resample_ratio_truncate (const WavData& wav_data, double ratio, int new_rate, double seconds);
/* Ends the program with the message of the conversions above when they
 * cannot convert n_channels channels by ratio: for callers that derive
 * other values from the ratio first. */
void    check_resample_ratio (double ratio, int n_channels);

/* The same conversion of n_frames interleaved frames at sample_rate into a
 * buffer of the caller's, for callers that convert many times and reuse it:
 * resample_ratio_frames gives the output frame count, and out must hold that
 * many frames and be zero (frames the filter does not reach keep it). */
size_t resample_ratio_frames (size_t n_frames, int sample_rate, double ratio, double seconds);
void   resample_ratio_truncate (const float *in, size_t n_frames, int n_channels, int sample_rate, double ratio,
                                double seconds, float *out);
