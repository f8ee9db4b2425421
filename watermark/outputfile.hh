// Named output files that appear only when complete. A missing target or a
// regular file is written to a new file beside it, which replaces the target
// only on commit: a failed, refused or interrupted run leaves an existing
// file as it was and creates none. Anything else (a device, a FIFO) is
// written in place, as a file replaced by a new one would no longer be that
// device or FIFO.
#pragma once

#include <string>
#include <sys/types.h>

class OutputFile
{
public:
  OutputFile() = default;
  ~OutputFile();   // discards what was not committed
  OutputFile (const OutputFile&) = delete;
  OutputFile& operator= (const OutputFile&) = delete;

  /* 0 or an errno value. A symlink is followed: the file it names is
   * replaced, the link stays. A replaced file keeps its owner and group
   * (where the process may set them) and its permission bits; a new file
   * gets new_file_mode less the umask. private_file makes either 0600. */
  int  open (const std::string& filename, mode_t new_file_mode, bool private_file = false);
  // -1 when nothing is open
  int  fd() const   { return m_fd; }
  // Puts the written file in place of the target (or closes the device);
  // 0 or an errno value, after which nothing of the new file is left.
  int  commit();
  void discard();
private:
  int         m_fd = -1;
  std::string m_target;   // the path that is replaced, symlinks resolved
  char       *m_temp = nullptr;   // the new file beside it; null when writing in place
};

// Whether input and output name the same file (device and inode), so writing
// the output would destroy the input. "-" as input is standard input; "-" as
// output is standard output, which is no file of ours and never counts.
bool same_file (const std::string& input, const std::string& output);
