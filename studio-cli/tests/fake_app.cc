/*
 * Plays the application's side of the socket protocol for tests. A FakeApp listens on a Unix
 * socket below its temporary home, and its own thread accepts connections one at a time, records
 * each request and sends the reply scripted for the method. The test thread scripts replies and
 * reads the records while that thread runs, so both sides take m_mutex for them. A byte in the
 * m_wake pipe ends the thread. A separate forked listener covers the case where the peer belongs
 * to another user.
 */
#include "fake_app.hh"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json_reader.hh"
#include "json_writer.hh"

#ifndef TOLVANE_APP_ID
// Used when the build defines no id of its own. It must be a string literal, because
// socket_path_for_home joins it to its neighbours by literal concatenation.
#define TOLVANE_APP_ID "com.tolvane.app"
#endif

namespace fake {

namespace {

// How long the fake waits for a client before giving up, so a broken test
// fails instead of hanging.
constexpr int WAIT_MS = 10000;

// Creates the parent directories and replaces any file left at path, since bind fails on an
// existing name. Throws when a step fails.
int
listen_on (const std::string& path)
{
  std::filesystem::create_directories (std::filesystem::path (path).parent_path());
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error ("socket failed");
  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which comes from the zeroed address: with
  // the 108-byte sun_path of Linux, 107 bytes is the longest path accepted.
  if (path.size() >= sizeof address.sun_path)
    throw std::runtime_error ("socket path too long for the fake application: " + path);
  memcpy (address.sun_path, path.data(), path.size());
  unlink (path.c_str());
  if (bind (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0)
    throw std::runtime_error ("bind failed: " + std::string (strerror (errno)));
  if (listen (fd, 16) != 0)
    throw std::runtime_error ("listen failed");
  return fd;
}

// Whether all bytes went out; false once the peer has gone.
bool
write_all (int fd, std::string_view bytes)
{
  size_t done = 0;
  while (done < bytes.size())
    {
      // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE would end the
      // whole test process.
      ssize_t n = send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        {
          if (n < 0 && errno == EINTR)
            continue;
          return false;
        }
      done += size_t (n);
    }
  return true;
}

// Up to and including the first line feed, or what came before the end.
std::string
read_request (int fd)
{
  std::string data;
  for (;;)
    {
      pollfd p { fd, POLLIN, 0 };
      if (poll (&p, 1, WAIT_MS) <= 0)
        return data;
      char    buffer[4096];
      ssize_t n = recv (fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return data;
      data.append (buffer, n);
      // Bytes that arrived in the same chunk after the line feed are kept, so raw_requests shows
      // them, while strip_newline cuts them off.
      if (data.find ('\n') != std::string::npos)
        return data;
    }
}

// Gives null when the line is not a JSON object with an id, so a malformed request can still be
// answered.
json::Value
request_id (const std::string& line)
{
  auto request = json::parse (line);
  if (request && request->is_object() && request->contains ("id"))
    return (*request)["id"];
  return json::Value (nullptr);
}

std::string
method_of (const std::string& line)
{
  auto request = json::parse (line);
  if (request && request->is_object() && request->contains ("method") && (*request)["method"].is_string())
    return (*request)["method"].get<std::string>();
  return "";
}

std::string
strip_newline (std::string text)
{
  size_t nl = text.find ('\n');
  if (nl != std::string::npos)
    text.resize (nl);
  return text;
}

}  // namespace

Reply
Reply::result (json::Value value)
{
  Reply reply;
  reply.kind = Kind::Result;
  reply.value = std::move (value);
  return reply;
}

Reply
Reply::error (int64_t code, std::string message)
{
  Reply reply;
  reply.kind = Kind::Error;
  reply.code = code;
  reply.text = std::move (message);
  return reply;
}

Reply
Reply::raw (std::string bytes)
{
  Reply reply;
  reply.kind = Kind::Raw;
  reply.text = std::move (bytes);
  return reply;
}

Reply
Reply::endless (std::string start)
{
  Reply reply;
  reply.kind = Kind::Endless;
  reply.text = std::move (start);
  return reply;
}

Reply
Reply::close()
{
  return Reply();
}

Reply
Reply::reset()
{
  Reply reply;
  reply.kind = Kind::Reset;
  return reply;
}

TempDir::TempDir()
{
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real directory name
  // afterwards.
  if (!mkdtemp (pattern.data()))
    throw std::runtime_error ("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir()
{
  // With an error code, remove_all reports a failed removal there instead of throwing a filesystem
  // error out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all (m_path, ec);
}

std::string
socket_path_for_home (const std::string& home)
{
  return home + "/.local/share/" TOLVANE_APP_ID "/ipc/tolvane.sock";
}

FakeApp::FakeApp()
{
  // The socket is listening before the constructor returns, so a client started right afterwards
  // can connect even if the thread has not run yet.
  m_listen_fd = listen_on (socket_path());
  if (pipe2 (m_wake, O_CLOEXEC) != 0)
    throw std::runtime_error ("pipe failed");
  m_thread = std::thread ([this] { serve(); });
}

FakeApp::~FakeApp()
{
  char stop = 1;
  // The order matters: wake the thread, join it, then close the descriptors it polls. Without the
  // wake byte, the join would wait forever, as serve polls without a time limit.
  if (write (m_wake[1], &stop, 1) != 1)
    abort();
  m_thread.join();
  close (m_listen_fd);
  close (m_wake[0]);
  close (m_wake[1]);
}

std::string
FakeApp::socket_path() const
{
  return socket_path_for_home (home());
}

std::map<std::string, std::string>
FakeApp::env() const
{
  return { { "HOME", home() } };
}

void
FakeApp::on (const std::string& method, Reply reply)
{
  on (method, std::vector<Reply> { std::move (reply) });
}

void
FakeApp::on (const std::string& method, std::vector<Reply> replies)
{
  std::lock_guard lock (m_mutex);
  m_replies[method] = std::move (replies);
  // Scripting a method again starts its new list from the first reply.
  m_reply_index[method] = 0;
}

std::vector<std::string>
FakeApp::requests() const
{
  std::vector<std::string> lines;
  // No lock is taken here, because raw_requests takes it and std::mutex must not be locked twice
  // by one thread.
  for (const auto& raw : raw_requests())
    lines.push_back (strip_newline (raw));
  return lines;
}

std::vector<std::string>
FakeApp::raw_requests() const
{
  std::lock_guard lock (m_mutex);
  return m_raw;
}

std::vector<std::string>
FakeApp::methods() const
{
  std::vector<std::string> names;
  for (const auto& line : requests())
    names.push_back (method_of (line));
  return names;
}

json::Value
FakeApp::params (size_t index) const
{
  auto lines = requests();
  // An index past the recorded requests gives null, as does a request without params.
  if (index >= lines.size())
    return json::Value();
  auto request = json::parse (lines[index]);
  if (request && request->is_object() && request->contains ("params"))
    return (*request)["params"];
  return json::Value();
}

size_t
FakeApp::connection_count() const
{
  std::lock_guard lock (m_mutex);
  // handle records one entry per connection it gets as far as answering or resetting, even an
  // empty one when the client sent nothing, so the entries serve as the count.
  return m_raw.size();
}

void
FakeApp::serve()
{
  for (;;)
    {
      pollfd fds[2] = { { m_listen_fd, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
      if (poll (fds, 2, -1) < 0)
        {
          if (errno == EINTR)
            continue;
          return;
        }
      // The wake pipe is checked before the socket, so stopping takes priority over clients still
      // waiting to be accepted.
      if (fds[1].revents)
        return;
      if (fds[0].revents & POLLIN)
        {
          int fd = accept4 (m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0)
            {
              handle (fd);
              ::close (fd);
            }
        }
    }
}

void
FakeApp::handle (int fd)
{
  // Picks the next scripted reply and advances the method's index, so it must run just once per
  // request.
  auto choose = [this] (const std::string& method) {
    std::lock_guard lock (m_mutex);
    auto it = m_replies.find (method);
    if (it == m_replies.end() || it->second.empty())
      return Reply::error (-32601, "Method not found");
    size_t& index = m_reply_index[method];
    // With two replies the index runs 0, 1, 2, 3 while the entries used are 0, 1, 1, 1. The empty
    // list was ruled out above, so size() - 1 cannot wrap.
    return it->second[std::min (index++, it->second.size() - 1)];
  };
  // The method is unknown until the request has been seen, so a reset scripted for any method
  // makes every connection take the peeking path.
  bool any_reset = false;
  {
    std::lock_guard lock (m_mutex);
    for (const auto& [method, replies] : m_replies)
      for (const auto& reply : replies)
        any_reset = any_reset || reply.kind == Reply::Kind::Reset;
  }

  std::optional<Reply> reply;
  if (any_reset)
    {
      // a reset must leave the request unread, so look at it without reading
      pollfd p { fd, POLLIN, 0 };
      if (poll (&p, 1, WAIT_MS) <= 0)
        return;
      std::vector<char> buffer (65536);
      // MSG_PEEK copies the bytes but leaves them queued, so read_request can still read them when
      // the chosen reply turns out not to be a reset.
      ssize_t     n = recv (fd, buffer.data(), buffer.size(), MSG_PEEK);
      std::string peeked (buffer.data(), n > 0 ? size_t (n) : 0);
      reply = choose (method_of (strip_newline (peeked)));
      if (reply->kind == Reply::Kind::Reset)
        {
          std::lock_guard lock (m_mutex);
          m_raw.push_back (peeked);
          return;  // closing with unread data resets the connection
        }
    }

  std::string request = read_request (fd);
  {
    std::lock_guard lock (m_mutex);
    // Recorded before any reply is sent, so a client that has its answer is sure to have its
    // request in the list.
    m_raw.push_back (request);
  }
  std::string line = strip_newline (request);
  // A reply already chosen while peeking is kept; choosing again would skip an entry of the
  // method's list.
  if (!reply)
    reply = choose (method_of (line));
  json::Value id = request_id (line);

  switch (reply->kind)
    {
    case Reply::Kind::Result:
      {
        json::Value response = { { "jsonrpc", "2.0" }, { "id", id }, { "result", reply->value } };
        write_all (fd, json::write_compact (response).value() + "\n");
        break;
      }
    case Reply::Kind::Error:
      {
        json::Value error = { { "code", reply->code }, { "message", reply->text } };
        json::Value response = { { "jsonrpc", "2.0" }, { "id", id }, { "error", error } };
        write_all (fd, json::write_compact (response).value() + "\n");
        break;
      }
    case Reply::Kind::Raw:
      write_all (fd, reply->text);
      break;
    case Reply::Kind::Endless:
      {
        const std::string more (1 << 20, 'x');
        bool              open = write_all (fd, reply->text);
        // 2048 blocks of 1 MiB make the 2 GiB limit; the loop ends sooner when a write fails
        // because the client has gone.
        for (int mib = 0; open && mib < 2048; mib++)
          open = write_all (fd, more);
        break;
      }
    case Reply::Kind::Close:
    case Reply::Kind::Reset:
      break;
    }
}

void
make_dead_socket (const std::string& path)
{
  int fd = listen_on (path);
  ::close (fd);  // the socket file stays, nothing listens on it
}

// The child reports through the ready pipe whether it is listening, so once a pid is returned the
// client can connect. The caller must pass that pid to wait_foreign_listener to reap the child.
int
spawn_foreign_listener (const std::string& path, uint32_t uid, const std::string& reply)
{
  int ready[2];
  if (pipe2 (ready, O_CLOEXEC) != 0)
    return -1;
  pid_t pid = fork();
  if (pid < 0)
    return -1;
  if (pid == 0)
    {
      ::close (ready[0]);
      // bound as ourselves, listening as uid: the peer's credentials are the
      // listener's when it starts to listen
      std::error_code ec;
      std::filesystem::create_directories (std::filesystem::path (path).parent_path(), ec);
      int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      memcpy (address.sun_path, path.data(), std::min (path.size(), sizeof address.sun_path - 1));
      unlink (path.c_str());
      char no = 0, yes = 1;
      // The steps run left to right and stop at the first failure: bind needs our rights to the
      // directory, and setuid must come before listen for the peer to appear as uid.
      if (fd < 0 || bind (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) != 0 || setuid (uid) != 0
          || listen (fd, 1) != 0)
        {
          (void) !write (ready[1], &no, 1);
          // _exit skips the exit handlers and buffered output the child inherited from the test
          // process.
          _exit (2);
        }
      (void) !write (ready[1], &yes, 1);
      pollfd p { fd, POLLIN, 0 };
      if (poll (&p, 1, WAIT_MS) <= 0)
        _exit (4);
      int conn = accept (fd, nullptr, nullptr);
      if (conn < 0)
        _exit (4);
      read_request (conn);
      write_all (conn, reply);
      ::close (conn);
      _exit (0);
    }
  ::close (ready[1]);
  char    state = 0;
  // The parent has closed its own write end, so a child that dies without reporting gives end of
  // file here, and n is 0 instead of the read blocking.
  ssize_t n = read (ready[0], &state, 1);
  ::close (ready[0]);
  if (n != 1 || state != 1)
    {
      // Reaps the child that could not listen, so no zombie is left behind.
      waitpid (pid, nullptr, 0);
      return -1;
    }
  return pid;
}

bool
wait_foreign_listener (int pid)
{
  int status = 0;
  if (waitpid (pid, &status, 0) != pid)
    return false;
  // The child exits with 0 only after it has accepted a connection; a wait that timed out exits
  // with 4, and death by a signal counts as false too.
  return WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

}  // namespace fake
