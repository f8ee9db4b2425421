// Inputs for readers that seek. libsndfile's FLAC and MPEG readers misread
// or fail on a pipe, and mpg123 scans a file for its length, so a pipe or
// socket given as input, as standard input or by name, is read through a
// copy of its whole content in an unnamed temporary file (in $TMPDIR, else
// /tmp).
#pragma once

#include <cstdint>
#include <string>

#include "utils.hh"

// What the copy of a pipe leaves free on the file system of its temporary
// file, so that an endless input cannot fill the disk.
constexpr int64_t pipe_copy_reserve = int64_t (64) << 20;

/* A new descriptor at the start of the input filename ("-" is standard
 * input), which the caller closes: the copy of a pipe, or standard input
 * itself when it is a file. -1 with error unset when the input is to be
 * opened as usual (a named file, a terminal); -1 with error set when the
 * copy failed. A pipe can be read only once, so later calls for the same
 * pipe share the first copy, or the error of a copy that failed. */
int open_seekable_input (const std::string& filename, Error& error);

/* Bytes that unprivileged users may still write on the file system of fd;
 * -1 when it cannot tell (no statistics, or a file system without a size). */
int64_t free_space_for_users (int fd);

/* Copies all of from into to, a file, and stops with an error before the
 * file system of to would keep less than pipe_copy_reserve free as
 * free_space reads it. The error holds only the reason; the caller names the
 * file. start, where given, gets the first four bytes read. */
Error copy_to_temp_file (int from, int to, int64_t (*free_space) (int fd) = free_space_for_users,
                         std::string *start = nullptr);
