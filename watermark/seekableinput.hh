// Inputs for readers that seek. libsndfile's FLAC and MPEG readers misread
// or fail on a pipe, and mpg123 scans a file for its length, so a pipe or
// socket given as input, as standard input or by name, is read through a
// copy of its whole content in an unnamed temporary file (in $TMPDIR, else
// /tmp).
#pragma once

#include <string>

#include "utils.hh"

/* A new descriptor at the start of the input filename ("-" is standard
 * input), which the caller closes: the copy of a pipe, or standard input
 * itself when it is a file. -1 with error unset when the input is to be
 * opened as usual (a named file, a terminal); -1 with error set when the
 * copy failed. A pipe can be read only once, so later calls for the same
 * pipe share the first copy. */
int open_seekable_input (const std::string& filename, Error& error);
