/*
 * Keeps one list of decoded patterns that detection threads append to, then merges, ranks and
 * prints it. Only appending takes the mutex; the other methods touch the list without it, so they
 * must run when no thread is still adding. Time offsets belong before a merge, which compares
 * times. Sorting comes after the last merge, because ratings are sums over the whole list, and
 * both reports print the patterns in list order.
 */
#include "resultset.hh"
#include "outputfile.hh"
#include "utils.hh"
#include "wmcommon.hh"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <unistd.h>

void
ResultSet::add_pattern (const Key& key, double time, SyncFinder::Score sync_score, const std::vector<int>& bits,
                        float decode_error, Type type, double speed)
{
  Pattern pattern;
  pattern.key = key;
  pattern.time = time;
  pattern.bits = bits;
  pattern.decode_error = decode_error;
  pattern.sync_score = sync_score;
  pattern.type = type;
  pattern.speed = speed;

  // The pattern is built before the lock is taken, so threads wait only for the append. Its rating
  // stays 0 until rate_patterns runs.
  std::lock_guard<std::mutex> lock (mutex);
  patterns.push_back (pattern);
}

void
ResultSet::apply_time_offset (double seconds)
{
  for (auto& pattern : patterns)
    pattern.time += seconds;
}

bool
ResultSet::Pattern::approx_match (const Pattern& p) const
{
  const double frame_seconds = double (Params::frame_size) / Params::mark_sample_rate;

  return key == p.key &&
         (fabs (time - p.time) < frame_seconds || type == Type::ALL) &&
         bits == p.bits &&
         sync_score.block_type == p.sync_score.block_type &&
         type == p.type &&
         fabs (speed - p.speed) < 0.01;
}

void
ResultSet::merge (ResultSet& other)
{
  // Sorts a copy, so other keeps its order. Accepted patterns join the list being searched, so
  // near duplicates within other are dropped too, and the earliest one stays.
  std::vector<Pattern> other_patterns = other.patterns;
  std::stable_sort (other_patterns.begin(), other_patterns.end(),
                    [] (const Pattern& a, const Pattern& b) { return a.time < b.time; });

  // chunks overlap: a pattern seen in two chunks is kept once, from the earlier chunk
  for (const auto& p : other_patterns)
    {
      bool found = false;
      for (const auto& q : patterns)
        if (q.approx_match (p))
          {
            found = true;
            break;
          }
      if (!found)
        patterns.push_back (p);
    }
  if (debug_sync_text.empty())
    debug_sync_text = other.debug_sync_text;
}

void
ResultSet::rate_patterns (const Key& key)
{
  std::map<std::string, float> bits_rating;
  for (const auto& pattern : patterns)
    if (pattern.key == key)
      bits_rating[bit_vec_to_str (pattern.bits)] += pattern.sync_score.quality * (pattern.type == Type::ALL ? 2 : 1);

  for (auto& pattern : patterns)
    if (pattern.key == key)
      pattern.rating = bits_rating[bit_vec_to_str (pattern.bits)];
}

static int
block_type_rank (ConvBlockType block_type)
{
  switch (block_type)
    {
      case ConvBlockType::a:  return 0;
      case ConvBlockType::b:  return 1;
      case ConvBlockType::ab: return 2;
    }
  return 99;
}

void
ResultSet::sort (const std::vector<Key>& keys)
{
  for (const auto& key : keys)
    rate_patterns (key);

  // stable: patterns that compare equal keep the (deterministic) order in which they were found
  std::stable_sort (patterns.begin(), patterns.end(), [] (const Pattern& a, const Pattern& b) {
    if (a.key.name() != b.key.name())
      return a.key.name() < b.key.name();
    // Highest rating first, which brings patterns with the same bits together, as their ratings
    // are equal.
    if (a.rating != b.rating)
      return a.rating > b.rating;
    const bool a_all = a.type == Type::ALL;
    const bool b_all = b.type == Type::ALL;
    // With equal ratings, ALL patterns go after the blocks and clips.
    if (a_all != b_all)
      return b_all;
    if (a.time != b.time)
      return a.time < b.time;
    const int a_rank = block_type_rank (a.sync_score.block_type);
    const int b_rank = block_type_rank (b.sync_score.block_type);
    if (a_rank != b_rank)
      return a_rank < b_rank;
    return bit_vec_to_str (a.bits) < bit_vec_to_str (b.bits);
  });
}

// An exact comparison: even 1.0001 counts as a changed speed.
static bool
is_normal_speed (double speed)
{
  return speed == 1;   // false for NaN as well
}

// Builds labels such as "CLIP-AB-SPEED". Only JSON uses "ALL" here, since the text report writes
// its ALL lines itself.
static std::string
type_text (const ResultSet::Pattern& pattern, bool json)
{
  std::string text;
  if (json && pattern.type == ResultSet::Type::ALL)
    {
      text = "ALL";
    }
  else
    {
      switch (pattern.sync_score.block_type)
        {
          case ConvBlockType::a:  text = "A";  break;
          case ConvBlockType::b:  text = "B";  break;
          case ConvBlockType::ab: text = "AB"; break;
        }
      if (pattern.type == ResultSet::Type::CLIP)
        text = "CLIP-" + text;
    }
  if (!is_normal_speed (pattern.speed))
    text += "-SPEED";
  return text;
}

// Expects the list grouped by key, as sort leaves it; otherwise the key lines would repeat.
std::string
ResultSet::text() const
{
  std::string text;
  std::string last_key_name;
  bool        new_key = true;

  for (const auto& pattern : patterns)
    {
      if (pattern.key.name() != last_key_name)
        {
          text += string_printf ("key %s\n", pattern.key.name().c_str());
          last_key_name = pattern.key.name();
          new_key = true;
        }
      if (new_key)
        {
          // One speed line per key, taken from the first pattern in list order whose speed is not
          // 1.
          for (const auto& p : patterns)
            if (p.key == pattern.key && !is_normal_speed (p.speed))
              {
                text += string_printf ("speed %.6f\n", p.speed);
                break;
              }
          new_key = false;
        }

      const std::string bits = bit_vec_to_str (pattern.bits);
      if (pattern.type == Type::ALL)
        {
          text += string_printf ("pattern   all %s %.3f %.3f%s\n", bits.c_str(), pattern.sync_score.quality,
                                 pattern.decode_error, is_normal_speed (pattern.speed) ? "" : " SPEED");
        }
      else
        {
          // Drops the fraction of a second: 125.9 becomes 125 and prints as " 2:05".
          const int s = pattern.time;
          text += string_printf ("pattern %2d:%02d %s %.3f %.3f %s\n", s / 60, s % 60, bits.c_str(),
                                 pattern.sync_score.quality, pattern.decode_error, type_text (pattern, false).c_str());
        }
    }
  return text;
}

std::string
ResultSet::json_escape (const std::string& text)
{
  std::string result;
  for (unsigned char c : text)
    {
      if (c == '"' || c == '\\')
        {
          result += '\\';
          result += c;
        }
      else if (c < 32)
        {
          result += string_printf ("\\u%04x", c);
        }
      else
        {
          result += c;
        }
    }
  return result;
}

int
ResultSet::print_json (size_t seconds, const std::string& json_file, OutputFile *file)
{
  std::string text = string_printf ("{ \"length\": \"%ld:%02ld\",\n", long (seconds / 60), long (seconds % 60));
  text += "  \"matches\": [\n";
  for (size_t i = 0; i < patterns.size(); i++)
    {
      const auto& pattern = patterns[i];
      const int   s = pattern.time;
      if (i > 0)
        text += ",\n";
      text += string_printf ("    { \"key\": \"%s\", \"pos\": \"%d:%02d\", \"bits\": \"%s\", \"quality\": %.5f, "
                             "\"error\": %.6f, \"rating\": %.5f, \"type\": \"%s\", \"speed\": %.6f }",
                             json_escape (pattern.key.name()).c_str(), s / 60, s % 60,
                             bit_vec_to_str (pattern.bits).c_str(), pattern.sync_score.quality,
                             pattern.decode_error, pattern.rating, type_text (pattern, true).c_str(), pattern.speed);
    }
  text += " ]\n}\n";

  // a named file appears only when it is complete
  OutputFile own_file;
  // After this block file is null only for "-", which the next condition tests before it uses
  // file.
  if (json_file != "-" && !file)
    {
      if (int err = own_file.open (json_file, 0666))
        return err;
      file = &own_file;
    }
  /* "-" writes to our own standard output, after what is already buffered
   * there, and so does standard output by another name (/dev/stdout) */
  if (json_file == "-" || file->stream_descriptor() == STDOUT_FILENO)
    {
      if (fflush (stdout) != 0)
        return errno;
      // Cleared so that a short write that sets no errno is reported as EIO, not as a stale value
      // or as 0, which would mean success.
      errno = 0;
      if (fwrite (text.data(), 1, text.size(), stdout) != text.size() || fflush (stdout) != 0)
        return errno ? errno : EIO;
      return 0;
    }
  /* what is printed before stays before the JSON where both reach one file
   * (/dev/fd/3 3>&1); a failure there is standard output's own */
  fflush (stdout);
  // A failed write returns before the commit, so incomplete output is never committed.
  if (int err = write_all (file->fd(), text))
    return err;
  return file->commit();
}

int
ResultSet::print_match_count (const std::vector<int>& orig_bits)
{
  // Counts every pattern whose bits equal the expected ones exactly, so one message found in three
  // blocks counts three times.
  int match_count = 0;
  for (const auto& pattern : patterns)
    if (pattern.bits == orig_bits)
      match_count++;

  printf ("match_count %d %zd\n", match_count, patterns.size());
  return match_count;
}

void
ResultSet::print_debug_sync()
{
  // Printed through "%s" so that percent signs in the text are not taken as format directives.
  printf ("%s", debug_sync_text.c_str());
}

void
ResultSet::set_debug_sync (const std::string& text)
{
  debug_sync_text = text;
}
