// The gen-key command: a new key file with a fresh random key and an
// optional name.
#pragma once

#include <string>

// exit status 0 or 1; a name with a control character ends the process
int gen_key (const std::string& key_file, const std::string& name);
