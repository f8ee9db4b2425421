// Local files: whole-file reads and existence tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "expected.hh"
#include "errors.hh"

// The largest file read_file reads. Input files are texts typed or exported
// by people; the limit stops an endless one (a device, a pipe that never ends)
// before it fills memory.
constexpr size_t MAX_FILE_SIZE = size_t (256) << 20;
// read_file's error text for a file beyond MAX_FILE_SIZE.
inline constexpr std::string_view FILE_TOO_LARGE = "file is larger than 256 MiB";

// The whole file as UTF-8 text, or the system's error text ("No such file or
// directory (os error 2)"); a directory, bytes that are not UTF-8 and a file
// larger than MAX_FILE_SIZE (FILE_TOO_LARGE) fail too.
Expected<std::string, ErrorText> read_file (const std::string& path);

// A failed read as the invalid-arguments error "Failed to read file: {}".
Expected<std::string, CliError> read_file_error (Expected<std::string, ErrorText> outcome);

// Whether something exists at path, following symbolic links; a path that
// cannot be examined counts as missing.
bool path_exists (const std::string& path);
