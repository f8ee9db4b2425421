#include "wmget.hh"
#include "blockdecoder.hh"
#include "clipdecoder.hh"
#include "decodejobs.hh"
#include "fft.hh"
#include "resample.hh"
#include "speedsync.hh"
#include "threadpool.hh"
#include "utils.hh"
#include "wavchunkloader.hh"
#include "wmcommon.hh"
#include "wmspeed.hh"

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

/* ---------------------------------------------------------------------------
 * Detection driver
 */

/* One pass over a chunk at one speed: the block decoder and, on the first
 * chunk, the clip decoder. Their steps run side by side: the searches (so
 * that they analyse the frames they share once), the raw soft bits, the
 * decoding; the patterns are added in the order of the decoders. Returns the
 * block decoder's sync_match line. */
static std::string
decode_pass (ResultSet& result_set, const std::vector<Key>& keys, const SampleView& audio, double speed,
             bool decode_clips)
{
  BlockDecoder block_decoder;
  ClipDecoder  clip_decoder;

  // declared after the decoders, whose data its jobs use, so that it is gone (its jobs finished) first
  ThreadPool thread_pool;

  // the searches side by side: the coarse passes, then all refinements at once
  block_decoder.start_search (keys, audio, thread_pool);
  if (decode_clips)
    clip_decoder.start_search (keys, audio, thread_pool);
  thread_pool.wait_all();

  std::vector<SyncFinder *> finders { block_decoder.sync_finder() };
  if (decode_clips)
    for (SyncFinder *finder : clip_decoder.sync_finders())
      finders.push_back (finder);
  SyncFinder::search_refine (finders);

  block_decoder.start_decoding (audio, thread_pool);
  if (decode_clips)
    clip_decoder.start_decoding (thread_pool);
  thread_pool.wait_all();

  DecodeJobs jobs (thread_pool);
  block_decoder.finish (audio, jobs);
  if (decode_clips)
    clip_decoder.finish (jobs);
  jobs.wait_and_add_to (result_set, speed);
  return block_decoder.debug_sync();
}

void
decode (ResultSet& result_set, const std::vector<Key>& keys, const SampleView& audio,
        const std::vector<int>& orig_bits, bool decode_clips)
{
  if (Params::detect_speed || Params::detect_speed_patient || Params::try_speed > 0)
    {
      // speed detection and resampling take the chunk as floats
      const WavData wav_data = audio.to_wav_data();

      std::vector<DetectSpeedResult> speeds;
      if (Params::detect_speed || Params::detect_speed_patient)
        {
          // cmp prints the detect_speed line of each key
          speeds = detect_speed (keys, wav_data, !orig_bits.empty());
        }
      else
        {
          for (const auto& key : keys)
            speeds.push_back ({ key, Params::try_speed });
        }

      // positions in the resampled data divided by its rate are times of the original chunk
      WavData resampled;
      double  resampled_speed = 0;
      for (const auto& entry : speeds)
        {
          if (entry.speed != resampled_speed)   // keys with the same speed share one resampling
            {
              // a speed the resampler refuses ends the run here, before a rate is derived from it
              check_resample_ratio (entry.speed, wav_data.n_channels());
              resampled = resample_ratio (wav_data, entry.speed, int (entry.speed * Params::mark_sample_rate));
              resampled_speed = entry.speed;
            }
          decode_pass (result_set, { entry.key }, SampleView (resampled), entry.speed, decode_clips);
        }
    }

  result_set.set_debug_sync (decode_pass (result_set, keys, audio, 1.0, decode_clips));
}

static int
report_status (ResultSet& result_set, const std::vector<int>& orig_bits)
{
  if (orig_bits.empty())   // get
    return 0;

  const int match_count = result_set.print_match_count (orig_bits);
  result_set.print_debug_sync();

  if (Params::expect_matches < 0)
    return match_count > 0 ? 0 : 1;

  printf ("expect_matches %d\n", Params::expect_matches);
  return match_count == Params::expect_matches ? 0 : 1;
}

/* A JSON file that cannot be opened or written, like perror: the results
 * are not reported, and the status is its own. No memory for it is out of
 * memory, as anywhere else. */
static int
json_failed (int err, const std::string& reason)
{
  if (err == ENOMEM)
    throw std::bad_alloc();
  error ("quiltone: failed to open \"%s\": %s\n", Params::json_output.c_str(), reason.c_str());
  return 127;
}

int
report (ResultSet& result_set, size_t seconds, const std::vector<int>& orig_bits, OutputFile& json_file)
{
  // standard output by any name (/dev/stdout) holds the JSON alone, as "-" does
  const bool json_only = Params::json_output == "-" || json_file.stream_descriptor() == STDOUT_FILENO;
  // made before the JSON file is put in place: out of memory here leaves the old one
  const std::string lines = json_only ? "" : result_set.text();
  if (!Params::json_output.empty())
    if (int err = result_set.print_json (seconds, Params::json_output, &json_file))
      return json_failed (err, strerror (err));
  fputs (lines.c_str(), stdout);

  const int status = report_status (result_set, orig_bits);

  return standard_output_written() ? status : 1;
}

int
get_watermark (const std::vector<Key>& keys, const std::string& infile, const std::string& orig_pattern)
{
  std::vector<int> orig_bits;
  if (!orig_pattern.empty())
    {
      orig_bits = parse_payload (orig_pattern);
      if (orig_bits.empty())
        return 1;
    }

  /* The FFT plans of the jobs are made here, in the order the stages first
   * use them, before the input takes its memory: the planner cannot report
   * a failed allocation, it aborts. */
  if (Params::detect_speed || Params::detect_speed_patient)
    SpeedSync::make_fft_plans();
  FFTProcessor::make_plans (Params::frame_size);

  WavChunkLoader wav_chunk_loader (infile);
  if (Error err = wav_chunk_loader.open())
    {
      error ("quiltone: error loading %s: %s\n", infile.c_str(), err.message());
      return 1;
    }
  // the JSON file is opened before the work, so that a problem with it shows at once
  OutputFile json_file;
  if (!Params::json_output.empty() && Params::json_output != "-")
    if (int err = json_file.open (Params::json_output, 0666))
      return json_failed (err, json_file.error_text (err));

  ResultSet result_set;
  bool      first = true;
  for (;;)
    {
      if (wav_chunk_loader.done())
        {
          result_set.sort (keys);
          const size_t seconds = std::nearbyint (wav_chunk_loader.length());   // ties to even
          return report (result_set, seconds, orig_bits, json_file);
        }

      Error err = wav_chunk_loader.load_next_chunk();
      if (err)
        {
          error ("quiltone: error loading %s: %s\n", infile.c_str(), err.message());
          return 1;
        }
      if (!wav_chunk_loader.done())
        {
          const SampleView audio = wav_chunk_loader.samples();
          assert (audio.sample_rate() == Params::mark_sample_rate);

          ResultSet chunk_result_set;
          try
            {
              decode (chunk_result_set, keys, audio, orig_bits, first);
            }
          catch (const std::bad_alloc&)
            {
              // for instance a --try-speed that multiplies the length of a long chunk
              error ("quiltone: error decoding %s: out of memory\n", infile.c_str());
              return 1;
            }
          chunk_result_set.apply_time_offset (wav_chunk_loader.time_offset());
          result_set.merge (chunk_result_set);
          first = false;
        }
    }
}

