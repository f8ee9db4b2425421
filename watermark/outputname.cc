/*
 * Resolves names by asking the kernel through /proc or by walking symbolic links by hand, and
 * tells files apart by device and inode. The walk in follow_last_links reads one link per round
 * until the last part is no link or stands for a descriptor of this process. own_descriptor keeps
 * only that descriptor, while same_file lets stat follow the links.
 */
#include "outputname.hh"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string
fd_path (int fd)
{
  return "/proc/self/fd/" + std::to_string (fd);
}

bool
same_inode (const struct stat& a, const struct stat& b)
{
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string
kernel_name (int fd)
{
  char buffer[PATH_MAX];
  const ssize_t len = readlink (fd_path (fd).c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without an error, so a full buffer counts as no name. A pipe reads
  // as "pipe:[N]", without a leading slash, and gives none either.
  if (len <= 0 || size_t (len) >= sizeof buffer || buffer[0] != '/')
    return "";
  return std::string (buffer, len);
}

namespace {

// the target of the link name in dir; empty where it is none
std::string
read_link (int dir_fd, const std::string& name)
{
  char          buffer[PATH_MAX];
  const ssize_t len = readlinkat (dir_fd, name.c_str(), buffer, sizeof buffer);
  if (len <= 0 || size_t (len) >= sizeof buffer)
    return "";
  return std::string (buffer, len);
}

} // namespace

void
split_path (const std::string& path, std::string& dir, std::string& name)
{
  const size_t slash = path.rfind ('/');
  if (slash == std::string::npos)
    {
      dir = ".";
      name = path;
      return;
    }
  // "/a" gives "/" and "a"; "a/b/" gives "a/b" and an empty name, at which follow_last_links
  // stops.
  dir = slash == 0 ? "/" : path.substr (0, slash);
  name = path.substr (slash + 1);
}

std::string
follow_last_links (const std::string& filename, int& own)
{
  own = -1;
  // both list this process's descriptors
  const int fd_dirs[2] = { ::open ("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC),
                           ::open ("/proc/thread-self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC) };
  // Compared by inode, so the directory is recognised by whatever path it was reached, such as
  // /dev/fd.
  auto is_fd_dir = [&] (int dir_fd) {
    struct stat st, fd_dir_st;
    if (fstat (dir_fd, &st) != 0)
      return false;
    for (int fd_dir : fd_dirs)
      if (fd_dir >= 0 && fstat (fd_dir, &fd_dir_st) == 0 && same_inode (st, fd_dir_st))
        return true;
    return false;
  };

  std::string path = filename;
  for (int hop = 0; hop < 40; hop++)   // as many as the kernel follows
    {
      std::string dir, name;
      split_path (path, dir, name);
      if (name.empty() || name == "." || name == "..")
        break;
      const int dir_fd = ::open (dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0)
        break;
      struct stat st;
      std::string target;
      if (fstatat (dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK (st.st_mode))
        {
          // At most nine digits, so atoi stays within the range of int.
          const bool number = name.find_first_not_of ("0123456789") == std::string::npos && name.size() < 10;
          const int  fd = number ? atoi (name.c_str()) : -1;
          // the directories opened here are not what the name means
          if (number && fd != dir_fd && fd != fd_dirs[0] && fd != fd_dirs[1] && is_fd_dir (dir_fd))
            own = fd;
          else
            target = read_link (dir_fd, name);
        }
      close (dir_fd);
      // Also empty once own is set, so the walk ends at the descriptor's name.
      if (target.empty())
        break;
      // A relative target counts from the link's directory: "out/a" pointing to "b" becomes
      // "out/b".
      path = target[0] == '/' ? target : dir + "/" + target;
    }
  for (int fd_dir : fd_dirs)
    if (fd_dir >= 0)
      close (fd_dir);
  return path;
}

bool
same_file (const std::string& input, const std::string& output)
{
  if (output == "-")
    return false;

  struct stat in_stat, out_stat;
  const int in_result = input == "-" ? fstat (0, &in_stat) : stat (input.c_str(), &in_stat);
  // An output that does not exist yet fails here and so matches no input.
  if (in_result != 0 || stat (output.c_str(), &out_stat) != 0)
    return false;
  return same_inode (in_stat, out_stat);
}

int
own_descriptor (const std::string& filename)
{
  int own = -1;
  follow_last_links (filename, own);
  return own;
}
