// Named output files that appear only when complete. The kernel resolves
// the name, so its protections against planted links apply and names such
// as /dev/stdout or /dev/fd/3 work. What the name leads to decides how the
// output gets there:
// - nothing: the output is written to a file without a name in that
//   directory, which gets the name on commit;
// - a regular file that a rename replaces without losing anything it had
//   (a writable directory, one link, owner, group, no ACL or other extended
//   attributes, not a mount point): a new file without a name replaces it
//   on commit;
// - any other regular file: the finished output is copied into it on
//   commit, so its links, owner, ACL and mount stay; runs copying into one
//   file take turns (turnlock.hh);
// - anything else (a device, a FIFO, a pipe): written in place, as a file
//   put in its place would no longer be that device or pipe; a FIFO as the
//   caller writes "-" to standard output: front to back, never seeking back;
// - one of the descriptors the caller passed (/dev/stdout, /dev/fd/N): that
//   descriptor as it stands, written as "-" is. One the program opened
//   itself is refused, as a closed one is.
// Until commit an existing file is not touched: a failed, refused or
// interrupted run leaves it as it was and creates nothing.
#pragma once

#include <string>
#include <sys/types.h>

#include "tempfiles.hh"

class OutputFile
{
public:
  OutputFile() = default;
  ~OutputFile();   // discards what was not committed
  OutputFile (const OutputFile&) = delete;
  OutputFile& operator= (const OutputFile&) = delete;
  OutputFile (OutputFile&& other) noexcept;
  OutputFile& operator= (OutputFile&& other) noexcept;

  /* 0 or an errno value, before anything is written. A replaced file keeps
   * its owner, group and permission bits; a new file gets new_file_mode as
   * any new file would (less the umask). private_file makes either 0600. */
  int  open (const std::string& filename, mode_t new_file_mode, bool private_file = false);
  /* Why open() failed, for a message: the system's reason for err, after
   * what open() was doing where it tells more than that. */
  std::string error_text (int err) const;
  // whether error_text() says more than the system's reason
  bool explained() const   { return !m_context.empty(); }
  // -1 when nothing is open
  int  fd() const   { return m_fd; }
  /* Where the output goes as a stream, written front to back as "-" is to
   * standard output: the program's own descriptor that the name led to, or
   * the FIFO it named; -1 for any other output. */
  int  stream_descriptor() const   { return m_stream; }
  // Puts the written output in place (or closes the device); 0 or an errno
  // value, after which nothing of the new output is left.
  int  commit();
  void discard();
private:
  enum class Method { NONE, IN_PLACE, STREAM, CREATE, REPLACE, COPY };

  int  open_name (const std::string& filename, const std::string& named, mode_t new_file_mode);
  int  open_descriptor (int fd);
  int  open_new (const std::string& filename, const std::string& named, mode_t new_file_mode);
  int  open_existing (int target, const std::string& filename, const std::string& named, const struct stat& st);
  void find_entry (int fd, const std::string& named, const struct stat& st);
  int  refuse_planted (const struct stat& st);
  int  make_temp (mode_t mode);
  int  link_in (bool may_exist);
  int  copy_into_target();

  Method      m_method = Method::NONE;
  bool        m_private = false;
  int         m_fd = -1;          // what is written: the device itself, or the new output
  int         m_target_fd = -1;   // the file the output is copied into
  int         m_dir_fd = -1;      // the directory the output gets its name in
  std::string m_dir;              // its path, as far as a name beside the output needs it
  std::string m_name;             // the name there
  int         m_stream = -1;      // our own descriptor that m_fd is a copy of, or m_fd for a FIFO
  std::string m_filename;         // the name as given, for a message
  TempName    m_temp;             // a named new output, where the file system has no unnamed files
  std::string m_context;          // what open() was doing when it failed, where that says more
};
