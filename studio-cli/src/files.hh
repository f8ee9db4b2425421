// Local files: whole-file reads and existence tests.
#pragma once

#include <string>

#include "expected.hh"
#include "output.hh"

// The whole file as UTF-8 text, or the system's error text ("No such file or
// directory (os error 2)"); a directory or bytes that are not UTF-8 fail too.
Expected<std::string, ErrorText> read_file (const std::string& path);

// A failed read as the invalid-arguments error "Failed to read file: {}".
Expected<std::string, CliError> read_file_error (Expected<std::string, ErrorText> outcome);

// Whether something exists at path, following symbolic links; a path that
// cannot be examined counts as missing.
bool path_exists (const std::string& path);
