// Detection: block and clip decoding, the result set with its reports, and
// the driver of the get and cmp commands.
#pragma once

#include "convcode.hh"
#include "random.hh"
#include "syncfinder.hh"
#include "wavdata.hh"

#include <complex>
#include <mutex>
#include <string>
#include <vector>

class ResultSet
{
public:
  enum class Type { BLOCK = 0, CLIP = 1, ALL = 2 };

  struct Pattern
  {
    Key               key;
    double            time = 0;
    std::vector<int>  bits;
    float             decode_error = 0;
    SyncFinder::Score sync_score;
    Type              type = Type::BLOCK;
    double            speed = 0;
    double            rating = 0;

    bool approx_match (const Pattern& other) const;
  };

  void add_pattern (const Key& key, double time, SyncFinder::Score sync_score, const std::vector<int>& bits,
                    float decode_error, Type type, double speed);
  void apply_time_offset (double seconds);
  void merge (ResultSet& other);
  void rate_patterns (const Key& key);
  void sort (const std::vector<Key>& keys);
  void print();
  void print_json (size_t seconds, const std::string& json_file);
  int  print_match_count (const std::vector<int>& orig_bits);
  void print_debug_sync();
  void set_debug_sync (const std::string& text);

  const std::vector<Pattern>& all_patterns() const { return patterns; }

  static std::string json_escape (const std::string& text);
private:
  std::mutex           mutex;
  std::vector<Pattern> patterns;
  std::string          debug_sync_text;
};

class BlockDecoder
{
  int                                   input_frame_count = 0;
  double                                speed = 1;
  std::vector<SyncFinder::KeyResult>    sync_results;
public:
  explicit BlockDecoder (double speed);

  void        run (const std::vector<Key>& keys, const WavData& wav_data, ResultSet& result_set);
  std::string debug_sync();
};

class ClipDecoder
{
  int    frames_per_block = 0;
  double speed = 1;
public:
  enum class Pos { START = 0, END = 1 };

  explicit ClipDecoder (double speed);

  void run (const std::vector<Key>& keys, const WavData& wav_data, ResultSet& result_set);
  void run_block (const std::vector<Key>& keys, const WavData& wav_data, ResultSet& result_set, Pos pos);
  void run_padded (const std::vector<Key>& keys, const WavData& padded, ResultSet& result_set,
                   double time_offset_sec);
};

typedef std::vector<std::vector<std::complex<float>>> FFTSpectra;

std::vector<float> mix_decode (const Key& key, const FFTSpectra& fft_out, int n_channels);
std::vector<float> linear_decode (const Key& key, const FFTSpectra& fft_out, int n_channels);
std::vector<float> mix_or_linear_decode (const Key& key, const FFTSpectra& fft_out, int n_channels);
std::vector<float> normalize_soft_bits (const std::vector<float>& soft_bits);

int  get_watermark (const std::vector<Key>& keys, const std::string& infile, const std::string& orig_pattern);
void decode (ResultSet& result_set, const std::vector<Key>& keys, const WavData& wav_data,
             const std::vector<int>& orig_bits, bool decode_clips);
int  report (ResultSet& result_set, size_t seconds, const std::vector<int>& orig_bits);
