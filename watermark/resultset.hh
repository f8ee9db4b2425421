// The decoded messages of a detection run ("patterns"): collected from the
// decoders, merged over chunks, rated and sorted, and reported as text lines
// and as a JSON file.
#pragma once

#include "outputfile.hh"
#include "random.hh"
#include "syncfinder.hh"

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
  // the text lines of get and cmp: one a pattern, after a line that names its key where the key changes
  std::string text() const;
  /* 0, or the errno value of what failed (opening, writing or closing the
   * file); file, where given, is json_file opened before */
  int  print_json (size_t seconds, const std::string& json_file, OutputFile *file = nullptr);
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
