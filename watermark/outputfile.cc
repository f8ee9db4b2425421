#include "outputfile.hh"
#include "outputname.hh"
#include "stdiofile.hh"
#include "tempfiles.hh"
#include "turnlock.hh"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

void
close_fd (int& fd)
{
  if (fd >= 0)
    close (fd);
  fd = -1;
}

// Linking an unnamed file in, and finding where a name led, go through /proc.
bool
proc_fd_available()
{
  static const bool available = access ("/proc/self/fd", X_OK) == 0;
  return available;
}

/* The file behind target (an O_PATH descriptor), opened anew with flags:
 * through /proc the very same file; without /proc the name is opened again
 * and must still lead there. */
int
reopen (int target, const std::string& filename, const struct stat& st, int flags)
{
  if (proc_fd_available())
    return open (fd_path (target).c_str(), flags);

  const int fd = open (filename.c_str(), flags);
  struct stat now;
  if (fd >= 0 && (fstat (fd, &now) != 0 || !same_inode (now, st)))
    {
      close (fd);
      errno = ESTALE;   // replaced meanwhile
      return -1;
    }
  return fd;
}

// Whether a and b lie on one mount: a file mounted over another (a bind mount) does not.
bool
same_mount (int a, int b)
{
  struct statx xa, xb;
  if (statx (a, "", AT_EMPTY_PATH, STATX_MNT_ID, &xa) != 0 || statx (b, "", AT_EMPTY_PATH, STATX_MNT_ID, &xb) != 0)
    return false;
  if (xa.stx_mask & xb.stx_mask & STATX_MNT_ID)
    return xa.stx_mnt_id == xb.stx_mnt_id;
  return xa.stx_dev_major == xb.stx_dev_major && xa.stx_dev_minor == xb.stx_dev_minor;
}

// Whether a file has extended attributes (an ACL is one); true where that cannot be told.
bool
has_attributes (ssize_t list_size)
{
  if (list_size < 0)
    return errno != ENOTSUP;
  return list_size > 0;
}

bool
writable_dir (int dir_fd)
{
  return dir_fd >= 0 && faccessat (dir_fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

mode_t
current_umask()
{
  const mode_t mask = umask (022);
  umask (mask);
  return mask;
}

} // namespace

OutputFile::~OutputFile()
{
  discard();
}

OutputFile::OutputFile (OutputFile&& other) noexcept
{
  *this = std::move (other);
}

OutputFile&
OutputFile::operator= (OutputFile&& other) noexcept
{
  if (this != &other)
    {
      discard();
      m_method = std::exchange (other.m_method, Method::NONE);
      m_private = other.m_private;
      m_fd = std::exchange (other.m_fd, -1);
      m_target_fd = std::exchange (other.m_target_fd, -1);
      m_dir_fd = std::exchange (other.m_dir_fd, -1);
      m_dir = std::move (other.m_dir);
      m_name = std::move (other.m_name);
      m_stream = std::exchange (other.m_stream, -1);
      m_filename = std::move (other.m_filename);
      m_temp = std::move (other.m_temp);
      m_context = std::move (other.m_context);
    }
  return *this;
}

int
OutputFile::open (const std::string& filename, mode_t new_file_mode, bool private_file)
{
  discard();
  m_context.clear();
  if (filename.empty())
    return ENOENT;
  m_private = private_file;
  m_filename = filename;

  int               own_fd = -1;
  const std::string named = follow_last_links (filename, own_fd);
  const int         err = own_fd >= 0 ? open_descriptor (own_fd) : open_name (filename, named, new_file_mode);
  if (err)
    discard();
  return err;
}

std::string
OutputFile::error_text (int err) const
{
  return m_context.empty() ? strerror (err) : m_context + ": " + strerror (err);
}

/* What a name leads to decides how the output gets there; named is the
 * name with the links of its last part followed, for where the kernel
 * cannot name the file. */
int
OutputFile::open_name (const std::string& filename, const std::string& named, mode_t new_file_mode)
{
  // the kernel follows the links, with its protections
  const int target = ::open (filename.c_str(), O_PATH | O_CLOEXEC);
  if (target < 0)
    return errno == ENOENT ? open_new (filename, named, new_file_mode) : errno;

  struct stat st;
  int         err = 0;
  if (fstat (target, &st) != 0)
    {
      err = errno;
    }
  else if (S_ISDIR (st.st_mode))
    {
      err = EISDIR;
    }
  else if (S_ISREG (st.st_mode))
    {
      err = open_existing (target, filename, named, st);
    }
  else
    {
      if (S_ISFIFO (st.st_mode))
        {
          find_entry (target, named, st);
          err = refuse_planted (st);
        }
      if (!err)
        {
          m_fd = reopen (target, filename, st, O_WRONLY | O_NOCTTY | O_CLOEXEC);
          if (m_fd < 0)
            err = errno;
          m_method = Method::IN_PLACE;
          // a pipe cannot seek back: it gets what "-" would get
          if (S_ISFIFO (st.st_mode))
            m_stream = m_fd;
        }
    }
  close (target);
  return err;
}

/* A name of one of our own descriptors is that descriptor as it stands, as
 * a shell redirection would use it: at its offset, in its append mode, with
 * nothing replaced or cut. A standard one that was closed when the program
 * started fails as it would have. */
int
OutputFile::open_descriptor (int fd)
{
  /* only what the caller passed: a descriptor that the program opened
   * itself (the copy of a piped input, say) is no output of the caller's,
   * and neither is a standard one that was closed */
  if (!caller_descriptor (fd))
    return EBADF;
  struct stat st;
  const int   flags = fcntl (fd, F_GETFL);
  if (flags < 0 || fstat (fd, &st) != 0)
    return errno;
  if (S_ISDIR (st.st_mode))
    return EISDIR;
  if ((flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY)
    return EBADF;
  // a key is private from its first byte, wherever it goes
  if (m_private && S_ISREG (st.st_mode) && (st.st_mode & 07777) != 0600 && fchmod (fd, 0600) != 0)
    return errno;

  m_fd = fcntl (fd, F_DUPFD_CLOEXEC, 3);
  if (m_fd < 0)
    return errno;
  m_method = Method::STREAM;
  m_stream = fd;
  return 0;
}

int
OutputFile::open_new (const std::string& filename, const std::string& named, mode_t new_file_mode)
{
  struct stat link_st;
  if (lstat (filename.c_str(), &link_st) == 0 && S_ISLNK (link_st.st_mode))
    {
      /* A link to nothing: the kernel creates the file it names (with its
       * protections), which tells where that is. The empty file goes again
       * at once; the output takes its name on commit. */
      const int made = ::open (filename.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
      if (made < 0)
        return errno;
      struct stat made_st;
      if (fstat (made, &made_st) == 0)
        find_entry (made, named, made_st);
      close (made);
      if (m_dir_fd < 0)
        return ENOENT;
      struct stat entry;
      // only the empty file made here is taken away; one written meanwhile is somebody's output
      if (fstatat (m_dir_fd, m_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode (entry, made_st) ||
          entry.st_size != 0)
        return EEXIST;
      if (unlinkat (m_dir_fd, m_name.c_str(), 0) != 0)
        return errno;
    }
  else
    {
      split_path (filename, m_dir, m_name);
      if (m_name.empty())
        return ENOENT;
      m_dir_fd = ::open (m_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (m_dir_fd < 0)
        return errno;
    }
  // a directory that cannot take the output is found now, not after the work
  if (!writable_dir (m_dir_fd))
    return errno;
  if (int err = make_temp (m_private ? 0600 : new_file_mode))
    return err;
  m_method = Method::CREATE;
  return 0;
}

/* The directory entry of the file behind fd, where a rename would put a new
 * one: the kernel's name of it, or where the kernel has none to give (no
 * /proc, a path longer than PATH_MAX) named, the name with its links
 * followed here. Either must still lead to that very file; m_dir_fd stays
 * -1 where neither does. */
void
OutputFile::find_entry (int fd, const std::string& named, const struct stat& st)
{
  for (const std::string& path : { kernel_name (fd), named })
    {
      if (path.empty())
        continue;
      split_path (path, m_dir, m_name);
      m_dir_fd = ::open (m_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      struct stat entry;
      if (m_dir_fd >= 0 && !m_name.empty() &&
          fstatat (m_dir_fd, m_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && same_inode (entry, st))
        return;
      close_fd (m_dir_fd);
    }
  m_dir.clear();
  m_name.clear();
}

/* The kernel's rule against files planted in shared directories: in a
 * world-writable sticky directory (/tmp), a file or FIFO that belongs
 * neither to us nor to the directory's owner is not written, or its owner
 * would get what we write. The kernel applies it (protected_regular,
 * protected_fifos) only to opens that may create, which no open here is. */
int
OutputFile::refuse_planted (const struct stat& st)
{
  struct stat dir_st;
  if (m_dir_fd < 0 || fstat (m_dir_fd, &dir_st) != 0)
    return 0;
  const mode_t shared = S_ISVTX | S_IWOTH;
  if ((dir_st.st_mode & shared) != shared || st.st_uid == geteuid() || st.st_uid == dir_st.st_uid)
    return 0;
  m_context = "another user's file in a world-writable sticky directory";
  return EACCES;
}

int
OutputFile::open_existing (int target, const std::string& filename, const std::string& named, const struct stat& st)
{
  // a file that may not be written stays protected
  const std::string target_path = proc_fd_available() ? fd_path (target) : filename;
  if (faccessat (AT_FDCWD, target_path.c_str(), W_OK, AT_EACCESS) != 0)
    return errno;

  // the directory entry of the file, where a rename would put the new one
  find_entry (target, named, st);
  if (int err = refuse_planted (st))
    return err;

  struct stat dir_st;
  const uid_t euid = geteuid();
  const bool  may_rename =
    st.st_nlink == 1 && m_dir_fd >= 0 && fstat (m_dir_fd, &dir_st) == 0 && writable_dir (m_dir_fd) &&
    // in a sticky directory only the owner of the file or of the directory may replace it
    (!(dir_st.st_mode & S_ISVTX) || euid == 0 || euid == st.st_uid || euid == dir_st.st_uid) &&
    same_mount (target, m_dir_fd) && !has_attributes (listxattr (target_path.c_str(), nullptr, 0));
  if (may_rename)
    {
      if (int err = make_temp (0600))
        return err;
      /* The new file takes owner, group and mode of the old one. Where it
       * cannot, or where it came with attributes of its own (a default ACL
       * of the directory), the output is copied into the old file instead. */
      if (fchown (m_fd, st.st_uid, st.st_gid) == 0 && !has_attributes (flistxattr (m_fd, nullptr, 0)) &&
          fchmod (m_fd, m_private ? 0600 : st.st_mode & 07777) == 0)
        {
          m_method = Method::REPLACE;
          return 0;
        }
    }

  m_method = Method::COPY;
  m_target_fd = reopen (target, filename, st, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (m_target_fd < 0)
    return errno;
  // a key file is made private before the key goes in, which only its owner may do
  if (m_private && (st.st_mode & 07777) != 0600 && euid != 0 && euid != st.st_uid)
    return EPERM;

  // the copy needs no name
  m_temp.release (true);
  if (m_fd < 0)
    {
      // beside the file where the directory allows, else in the temporary directory
      const std::string dir = writable_dir (m_dir_fd) ? m_dir : temp_directory();
      m_fd = open_unnamed_temp_file (dir);
      if (m_fd < 0)
        {
          m_context = "cannot make a temporary file in " + dir;
          return errno;
        }
    }
  return 0;
}

/* The new output in m_dir: without a name where the file system allows,
 * so nothing is left behind however the process ends; else under a hidden
 * name, removed on every way out that the process gets to see. */
int
OutputFile::make_temp (mode_t mode)
{
  if (proc_fd_available())
    {
      // umask and a default ACL of the directory apply as to any new file, but a key is 0600 whatever they say
      m_fd = openat (m_dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
      if (m_fd >= 0)
        return m_private && fchmod (m_fd, 0600) != 0 ? errno : 0;
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errno;
    }

  if (int err = m_temp.set (m_dir + "/.quiltone-XXXXXX"))
    return err;
  // mkstemp makes it 0600: nobody else can read it while it is written
  m_fd = mkostemp (m_temp.path(), O_CLOEXEC);
  if (m_fd < 0)
    {
      const int err = errno;
      m_temp.release (false);
      return err;
    }
  if (fchmod (m_fd, m_private ? 0600 : mode & ~current_umask() & 07777) != 0)
    return errno;
  return 0;
}

/* Gives the new output the name m_name. A new file is linked in under it
 * directly; a file that replaces another is first linked under a hidden
 * name and renamed over the old one, as a link never replaces a name. */
int
OutputFile::link_in (bool replace)
{
  if (m_temp)
    {
      const char *hidden = m_temp.path() + m_dir.size() + 1;
      if (renameat (m_dir_fd, hidden, m_dir_fd, m_name.c_str()) != 0)
        return errno;
      m_temp.release (false);
      return 0;
    }

  const std::string source = fd_path (m_fd);
  if (!replace)
    {
      if (linkat (AT_FDCWD, source.c_str(), m_dir_fd, m_name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
      if (errno != EEXIST)
        return errno;
      // made by someone else meanwhile: replaced, as by any rename
    }
  for (int attempt = 0; attempt < 100; attempt++)
    {
      const std::string hidden = hidden_temp_name();
      if (int err = m_temp.set (m_dir + "/" + hidden))
        return err;
      if (linkat (AT_FDCWD, source.c_str(), m_dir_fd, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0)
        {
          const int err = errno;
          m_temp.release (false);
          if (err == EEXIST)
            continue;
          return err;
        }
      if (renameat (m_dir_fd, hidden.c_str(), m_dir_fd, m_name.c_str()) != 0)
        return errno;   // the hidden name goes with discard()
      m_temp.release (false);
      return 0;
    }
  return EEXIST;
}

/* The finished output, copied over the content of the existing file, in
 * turn with other runs. A signal that would end the process waits until the
 * copy is done, so that the file is never left half new, half old; only
 * what cannot wait (SIGKILL, a crash) can still cut the copy short. */
int
OutputFile::copy_into_target()
{
  // taken before signals wait: one may still end the wait, with the file as it was
  take_turn (m_target_fd, m_filename);
  const SignalsHeld signals_held;

  struct stat st;
  if (fstat (m_fd, &st) != 0)
    return errno;
  const off_t size = st.st_size;

  // room first: a full disk shows before anything of the old file changes
  if (size > 0 && fallocate (m_target_fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS && errno != EINVAL)
    return errno;
  if (m_private)
    {
      struct stat target_st;
      if (fstat (m_target_fd, &target_st) != 0)
        return errno;
      if ((target_st.st_mode & 07777) != 0600 && fchmod (m_target_fd, 0600) != 0)
        return errno;
    }

  std::vector<char> buffer (1 << 20);
  for (off_t pos = 0; pos < size;)
    {
      const ssize_t got = pread (m_fd, buffer.data(), std::min<off_t> (buffer.size(), size - pos), pos);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return got < 0 ? errno : EIO;
      for (ssize_t done = 0; done < got;)
        {
          const ssize_t put = pwrite (m_target_fd, buffer.data() + done, got - done, pos + done);
          if (put < 0 && errno == EINTR)
            continue;
          if (put <= 0)
            return put < 0 ? errno : EIO;
          done += put;
        }
      pos += got;
    }
  if (ftruncate (m_target_fd, size) != 0 || fsync (m_target_fd) != 0)
    return errno;
  return 0;
}

int
OutputFile::commit()
{
  int err = 0;
  switch (m_method)
    {
      case Method::NONE:
        return 0;
      case Method::IN_PLACE:
      case Method::STREAM:
        if (close (m_fd) != 0)
          err = errno;
        m_fd = -1;
        break;
      case Method::CREATE:
      case Method::REPLACE:
        // on the disk before it takes the name, so a crash leaves one of them whole
        if (fsync (m_fd) != 0)
          err = errno;
        if (!err)
          err = link_in (m_method == Method::REPLACE);
        if (close (m_fd) != 0 && !err)
          err = errno;
        m_fd = -1;
        break;
      case Method::COPY:
        err = copy_into_target();
        if (close (m_target_fd) != 0 && !err)
          err = errno;
        m_target_fd = -1;
        break;
    }
  discard();
  return err;
}

void
OutputFile::discard()
{
  close_fd (m_fd);
  close_fd (m_target_fd);
  m_temp.release (true);
  close_fd (m_dir_fd);
  m_method = Method::NONE;
  m_stream = -1;
  m_dir.clear();
  m_name.clear();
}

