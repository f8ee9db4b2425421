/*
 * Holds the stream destructor and the layout check, which accepts 1 to 1024 channels and rates
 * from 1 up.
 */
#include "audiostream.hh"

AudioStream::~AudioStream()
{
}

Error
check_input_layout (int n_channels, int sample_rate)
{
  if (n_channels < 1 || n_channels > max_input_channels)
    return Error (string_printf ("input has unsupported number of channels (%d)", n_channels));
  if (sample_rate < 1)
    return Error (string_printf ("input has unsupported sample rate (%d)", sample_rate));
  return Error (Error::Code::NONE);
}
