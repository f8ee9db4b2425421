// Detection: block and clip decoding, the result set with its reports, and
// the driver of the get and cmp commands.
#pragma once

#include "convcode.hh"
#include "random.hh"
#include "sampleview.hh"
#include "syncfinder.hh"
#include "wmcommon.hh"

#include <complex>
#include <memory>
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

class DecodeJobs;
class ThreadPool;

// the raw soft bits of one block; not ok when the block runs past the end of the input
struct BlockRawBits
{
  bool               ok = false;
  std::vector<float> bits;
};

/* The decoders run in steps, so that the work of several decoders over one
 * input overlaps (decode_pass): the search (the coarse pass as a job of a
 * pool, the refinement together with others by SyncFinder::search_refine),
 * the raw soft bits of the blocks found (jobs of a pool) and the decoding
 * jobs. run does all of them. */
class BlockDecoder
{
  int                                   input_frame_count = 0;
  double                                speed = 1;
  std::vector<SyncFinder::KeyResult>    sync_results;
  SyncFinder                            m_sync_finder;
  std::vector<std::vector<MixEntry>>    m_mix_entries;   // per key
  std::vector<std::vector<BlockRawBits>> m_raw_bits;     // per key and sync score
public:
  explicit BlockDecoder (double speed);

  void        run (const std::vector<Key>& keys, const SampleView& audio, ResultSet& result_set);
  std::string debug_sync();

  void        start_search (const std::vector<Key>& keys, const SampleView& audio, ThreadPool& thread_pool);
  SyncFinder *sync_finder() { return &m_sync_finder; }
  void        start_decoding (const SampleView& audio, ThreadPool& thread_pool);
  void        finish (const SampleView& audio, DecodeJobs& jobs);
};

class ClipDecoder
{
public:
  enum class Pos { START = 0, END = 1 };

  explicit ClipDecoder (double speed);

  // does nothing unless the input is short
  void run (const std::vector<Key>& keys, const SampleView& audio, ResultSet& result_set);

  void                      start_search (const std::vector<Key>& keys, const SampleView& audio,
                                          ThreadPool& thread_pool);
  std::vector<SyncFinder *> sync_finders();
  void                      start_decoding (ThreadPool& thread_pool);
  void                      finish (DecodeJobs& jobs);
private:
  // the start or the end of the input, padded with silence, its search and the two blocks of each pair found
  struct Piece
  {
    SampleView                             audio;
    double                                 time_offset_sec = 0;
    SyncFinder                             sync_finder;
    std::vector<SyncFinder::KeyResult>     sync_results;
    std::vector<std::vector<MixEntry>>     mix_entries;
    std::vector<std::vector<BlockRawBits>> first, second;
  };
  int                                 frames_per_block = 0;
  double                              speed = 1;
  std::vector<std::unique_ptr<Piece>> m_pieces;

  void add_piece (const SampleView& audio, Pos pos);
};

typedef std::vector<std::vector<std::complex<float>>> FFTSpectra;

std::vector<float> mix_decode (const Key& key, const FFTSpectra& fft_out, int n_channels);
std::vector<float> linear_decode (const Key& key, const FFTSpectra& fft_out, int n_channels);
std::vector<float> mix_or_linear_decode (const Key& key, const FFTSpectra& fft_out, int n_channels);
std::vector<float> normalize_soft_bits (const std::vector<float>& soft_bits);

int  get_watermark (const std::vector<Key>& keys, const std::string& infile, const std::string& orig_pattern);
void decode (ResultSet& result_set, const std::vector<Key>& keys, const SampleView& audio,
             const std::vector<int>& orig_bits, bool decode_clips);
int  report (ResultSet& result_set, size_t seconds, const std::vector<int>& orig_bits);
