// The test and tool commands: excerpts and clips, subtraction and SNR,
// keyed noise and speeds, speed and rate changes, file properties. Each
// loads whole files and returns the exit status, 0 or 1.
#pragma once

#include <string>

class Key;

int gentest (const std::string& infile, const std::string& outfile);
// cut_samples: a frame count as text, converted after the input is loaded
int cut_start (const std::string& infile, const std::string& outfile, const std::string& cut_samples);
int test_subtract (const std::string& infile1, const std::string& infile2, const std::string& outfile);
int test_snr (const std::string& orig_file, const std::string& wm_file);
int test_clip (const Key& key, const std::string& infile, const std::string& outfile, int seed, int seconds);
int test_speed (const Key& key, int seed);
int test_gen_noise (const Key& key, const std::string& outfile, double seconds, int rate, int bits);
int test_change_speed (const std::string& infile, const std::string& outfile, double speed);
int test_resample (const std::string& infile, const std::string& outfile, int new_rate);
int test_info (const std::string& infile, const std::string& property);
