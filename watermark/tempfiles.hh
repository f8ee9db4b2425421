// Temporary files and the signals around them: the temporary directory,
// files without a name, named ones that are removed when a signal or exit
// ends the program first, and holding signals back while a file must not be
// left half written. Output files and the copy of a pipe build on these.
#pragma once

#include <csignal>
#include <string>

// $TMPDIR when set and not empty, else /tmp
std::string temp_directory();

// a name for a hidden file (".quiltone-" and six random characters); a clash is for the caller to retry
std::string hidden_temp_name();

/* A new empty file in dir, open for reading and writing, that has no name:
 * nothing is left behind however the process ends. -1 with errno set when
 * it cannot be made. */
int open_unnamed_temp_file (const std::string& dir);

/* The path of a named temporary file, on the list of files that are removed
 * when a signal or exit ends the process before the file is done with.
 * Where the file system has no files without a name, these stand in. */
class TempName
{
  char *m_path = nullptr;   // on the list while set: the signal handler may read it at any time
public:
  TempName() = default;
  ~TempName();   // removes the file
  TempName (const TempName&) = delete;
  TempName& operator= (const TempName&) = delete;
  TempName (TempName&& other) noexcept;
  TempName& operator= (TempName&& other) noexcept;

  /* Puts path on the list (before the file exists, so that no moment leaves
   * it behind); 0 or an errno value. The path may be a mkstemp template,
   * filled in through path() before the file is made. */
  int   set (const std::string& path);
  // Takes the path off the list; the file is removed first unless it now has another name.
  void  release (bool remove_file);
  char *path() const                 { return m_path; }
  explicit operator bool() const     { return m_path != nullptr; }
};

/* Blocks every signal of the calling thread that can be blocked while it
 * lives; what came meanwhile is delivered after. A fault of the thread's
 * own (a crash) still ends the program at once. A thread started meanwhile
 * keeps them blocked, so that others take them. */
class SignalsHeld
{
public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld (const SignalsHeld&) = delete;
  SignalsHeld& operator= (const SignalsHeld&) = delete;
private:
  sigset_t m_previous;
};
