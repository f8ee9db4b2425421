// The HLS commands: this build carries no HLS support, so both only report that.
#pragma once

#include <string>

class Key;

int hls_add (const Key& key, const std::string& input_ts, const std::string& output_ts,
             const std::string& message_hex);
int hls_prepare (const std::string& input_dir, const std::string& output_dir,
                 const std::string& playlist_name, const std::string& audio_master);
