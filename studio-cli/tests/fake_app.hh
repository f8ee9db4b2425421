// A stand-in for the Tolvane desktop application in tests: it listens on the
// socket inside a temporary HOME, answers each request with a scripted reply
// and records every request line. It runs in a thread of the test process.
//
//   FakeApp app;
//   app.on ("project.list", Reply::result (json::Value::array()));
//   CliRun run = run_cli ({ "project", "list" }, app.env());
//   EXPECT_EQ (app.requests()[0], R"({"jsonrpc":"2.0","id":1,"method":"project.list","params":{}})");
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json.hh"

namespace fake {

struct Reply
{
  enum class Kind { Result, Error, Raw, Endless, Close, Reset };

  // {"id": <the request's id>, "jsonrpc": "2.0", "result": value} and a line feed
  static Reply result (json::Value value);
  // {"error": {"code": code, "message": message}, "id": ..., "jsonrpc": "2.0"} and a line feed
  static Reply error (int64_t code, std::string message);
  // exactly these bytes (no line feed added), then the connection is closed
  static Reply raw (std::string bytes);
  // these bytes, then more bytes without a line feed until the client goes
  // away (or 2 GiB have gone out)
  static Reply endless (std::string start);
  // the request is read, then the connection is closed without an answer
  static Reply close();
  // the connection is closed without reading the request: the client's read fails
  static Reply reset();

  Kind        kind = Kind::Close;
  json::Value value;
  int64_t     code = 0;
  std::string text;  // the message of an error, the bytes of a raw or the start of an endless reply
};

// A temporary directory removed with everything in it.
class TempDir
{
public:
  TempDir();
  ~TempDir();
  TempDir (const TempDir&) = delete;
  TempDir& operator= (const TempDir&) = delete;

  const std::string& path() const { return m_path; }
private:
  std::string m_path;
};

// Where tolvane-cli looks for the socket when HOME is home.
std::string socket_path_for_home (const std::string& home);

class FakeApp
{
public:
  FakeApp();
  ~FakeApp();
  FakeApp (const FakeApp&) = delete;
  FakeApp& operator= (const FakeApp&) = delete;

  const std::string& home() const { return m_home.path(); }
  std::string        socket_path() const;
  // The environment for run_cli: HOME set to the temporary home.
  std::map<std::string, std::string> env() const;

  // Every call of method gets the reply; a list is used in turn, its last
  // entry repeating. Methods without a reply get error -32601 "Method not found".
  void on (const std::string& method, Reply reply);
  void on (const std::string& method, std::vector<Reply> replies);

  // Request lines without their line feed, in order of arrival.
  std::vector<std::string> requests() const;
  // The bytes of each connection as received, line feed included.
  std::vector<std::string> raw_requests() const;
  std::vector<std::string> methods() const;
  json::Value              params (size_t index) const;
  size_t                   connection_count() const;

private:
  void serve();
  void handle (int fd);

  TempDir     m_home;
  int         m_listen_fd = -1;
  int         m_wake[2] = { -1, -1 };
  std::thread m_thread;

  mutable std::mutex                         m_mutex;
  std::map<std::string, std::vector<Reply>>  m_replies;
  std::map<std::string, size_t>              m_reply_index;
  std::vector<std::string>                   m_raw;
};

// A socket file at path on which nothing listens: connecting is refused.
void make_dead_socket (const std::string& path);

// Serves one connection from a child process that listens as user uid, so
// the client meets a peer owned by another user. Returns the child's pid, or
// -1 when this process may not change its user id.
int spawn_foreign_listener (const std::string& path, uint32_t uid, const std::string& reply);
// Waits for that child and returns whether it served a connection.
bool wait_foreign_listener (int pid);

}  // namespace fake
