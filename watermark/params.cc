/*
 * Gives the static members of Params their single definition and the values that stand where no
 * option replaces them. Other files read them directly, so a default changed here alters each run
 * that does not set it.
 */
#include "params.hh"

int         Params::frames_per_bit       = 2;
double      Params::water_delta          = 0.01;
bool        Params::mix                  = true;
double      Params::try_speed            = -1;
double      Params::test_speed           = -1;
double      Params::sync_threshold2      = 0.35;
int         Params::get_n_best           = 8;
size_t      Params::payload_size         = 128;
int         Params::expect_matches       = -1;
double      Params::get_chunk_size       = 30.0;
Format      Params::input_format         = Format::AUTO;
Format      Params::output_format        = Format::AUTO;
bool        Params::wav_pipe_input       = false;
bool        Params::hard                 = false;
bool        Params::snr                  = false;
bool        Params::strict               = false;
bool        Params::detect_speed         = false;
bool        Params::detect_speed_patient = false;
// Selects the code in payloadcode.cc, so a mark must be read with the setting it was written with.
bool        Params::payload_short        = false;
int         Params::test_cut             = 0;
bool        Params::test_no_sync         = false;
bool        Params::test_no_limiter      = false;
int         Params::test_truncate        = 0;
int         Params::hls_bit_rate         = 0;

RawFormat   Params::raw_input_format;
RawFormat   Params::raw_output_format;
// Strings may be constructed only at start-up, in no fixed order against other files' globals,
// whose initializers must therefore not read them.
std::string Params::json_output;
std::string Params::input_label;
std::string Params::output_label;
