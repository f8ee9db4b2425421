// What an output name leads to: the file the kernel found behind it, the
// links of its last part followed here where the kernel cannot name that
// file (no /proc, a path longer than PATH_MAX), and the names of the
// program's own descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N).
#pragma once

#include <string>
#include <sys/stat.h>

// "/proc/self/fd/N": the file behind descriptor N, through /proc
std::string fd_path (int fd);

bool same_inode (const struct stat& a, const struct stat& b);

// "dir" and "name" of "dir/name"; "." for a bare name
void split_path (const std::string& path, std::string& dir, std::string& name);

// The path of the file behind fd as the kernel found it; empty when there is none to use.
std::string kernel_name (int fd);

/* The name that filename leads to, with the links of its last part followed
 * here (the directories on the way are the kernel's to resolve): what the
 * kernel would find, for where it cannot name that itself. own is the
 * descriptor of this process that the name leads to instead (/dev/stdout,
 * /dev/fd/N, /proc/self/fd/N, or a link to one of them), else -1. */
std::string follow_last_links (const std::string& filename, int& own);

// Whether input and output name the same file (device and inode), so writing
// the output would destroy the input. "-" as input is standard input; "-" as
// output is standard output, which is no file of ours and never counts.
bool same_file (const std::string& input, const std::string& output);

/* The program's own descriptor that filename names (/dev/stdout,
 * /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a link to one of them), else
 * -1; "-" is the caller's to tell. */
int own_descriptor (const std::string& filename);
