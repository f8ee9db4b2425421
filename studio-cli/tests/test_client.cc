// The socket client: the request line, the reading and judging of response
// lines, the socket path, and every way a call fails, the last end to end
// through the built program and the fake application.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli_fixture.hh"
#include "client.hh"

using namespace fake;

namespace {

// The outcome of one response line as text: "ok <result>", "rpc <code> <message>" or "invalid <message>".
std::string
judged (std::string_view line)
{
  auto result = judge_response (line);
  // The test is whether a value is present, not what it holds, so a response whose result is the
  // JSON value false still comes out as "ok false".
  if (result)
    return "ok " + json::write_compact (*result).value();
  // RPC errors use the bare text plus the code, so the tables can check the code and the message
  // apart from the wording that to_string() adds.
  if (result.error().kind() == ClientError::Kind::RpcError)
    return "rpc " + std::to_string (result.error().rpc_code()) + " " + result.error().text();
  if (result.error().kind() == ClientError::Kind::InvalidResponse)
    return "invalid " + result.error().text();
  // No table entry starts with "other", so an error of an unexpected kind fails the comparison and
  // shows its own text in the failure output.
  return "other " + result.error().to_string();
}

// Restores an environment variable when the test ends.
class ScopedEnv
{
public:
  // A null value removes the variable, while "" sets it to an empty string; the tests need both.
  // Only the pointer to the name is kept, so the name must outlive the object, as a string literal
  // does.
  ScopedEnv (const char *name, const char *value) : m_name (name)
  {
    // The old value is copied before the variable changes, because setenv may invalidate the
    // string that getenv returned.
    if (const char *old = getenv (name))
      m_old = old;
    if (value)
      setenv (name, value, 1);
    else
      unsetenv (name);
  }
  ~ScopedEnv()
  {
    // An empty optional means the variable was not set before. It is then removed again rather
    // than left as an empty string, which later code could tell apart from an unset one.
    if (m_old)
      setenv (m_name, m_old->c_str(), 1);
    else
      unsetenv (m_name);
  }
private:
  const char                *m_name;
  std::optional<std::string> m_old;
};

}  // namespace

// Pins the exact bytes of a request: the envelope keeps the order jsonrpc, id, method, params,
// while the keys inside params come out sorted, so "description" precedes "name" although it was
// given second. Non-ASCII letters stay as raw UTF-8 and quotes are escaped.
TEST (ClientRecords, RequestLine)
{
  JsonRpcRequest request;
  request.id = 1;
  request.method = "project.create";
  request.params = { { "name", "Pod" }, { "description", "Wöchentlich \"neu\"" } };
  EXPECT_EQ (request.to_line().value(),
             R"({"jsonrpc":"2.0","id":1,"method":"project.create","params":{"description":"Wöchentlich \"neu\"","name":"Pod"}})");

  request.params = json::Value::object();
  request.method = "status";
  // This is 2^64 - 1, the largest id a uint64_t can hold. A detour through a signed integer or a
  // double would change its digits.
  request.id = 18446744073709551615u;
  EXPECT_EQ (request.to_line().value(), R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"status","params":{}})");

  // The byte 0xff cannot occur in UTF-8, so no valid JSON line exists for this request and
  // to_line() has to report failure instead of returning text.
  request.params = { { "path", "bad \xff" } };
  EXPECT_FALSE (request.to_line());
}

// Fixes which response lines are accepted and the exact wording for the others. Neither the id
// value nor the version text is compared: id 99 and version "1.0" both pass, though both fields
// must be present with the right type. A null result or error counts as absent, and an error wins
// over a result.
TEST (ClientRecords, JudgingResponses)
{
  struct Case { const char *line; const char *outcome; };
  // Columns count characters from 1 up to where the parser stops. The line {"id":1,"result":1} has
  // 19 characters, and the missing jsonrpc field is noticed at the closing brace, hence column 19.
  // The error code is a signed 32-bit number: -2147483648 is accepted, 2147483648 is one too many.
  // Arrays are read by position as version, id, result, error, so a short one fails by its length.
  // A repeated field is refused even if both values are null.
  const Case cases[] = {
    { R"({"jsonrpc":"2.0","id":99,"result":{"ok":true}})", R"(ok {"ok":true})" },
    { R"({"result":"r","id":1,"jsonrpc":"1.0"})", R"(ok "r")" },
    { "  {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":0}\r\n", "ok 0" },
    { R"({"jsonrpc":"2.0","id":1,"result":[],"error":null})", "ok []" },
    { R"({"jsonrpc":"2.0","id":1,"result":false})", "ok false" },
    { R"({"jsonrpc":"2.0","id":1,"meta":{"a":[1,{"b":null}]},"result":1})", "ok 1" },
    { R"({"jsonrpc":"2.0","id":1,"result":5,"error":{"code":-32002,"message":"gone","data":[1]}})", "rpc -32002 gone" },
    { R"({"jsonrpc":"2.0","id":1,"error":{"message":"m","code":-2147483648}})", "rpc -2147483648 m" },
    { R"(["2.0",1,{"a":1},null])", R"(ok {"a":1})" },
    { R"(["2.0",1,null,[-32601,"no such method",{"x":1}]])", "rpc -32601 no such method" },
    { R"({"jsonrpc":"2.0","id":1,"result":null})", "invalid Response missing both result and error" },
    { R"({"jsonrpc":"2.0","id":1})", "invalid Response missing both result and error" },
    { R"({"jsonrpc":"2.0","id":1,"error":null,"result":null})", "invalid Response missing both result and error" },
    { "", "invalid EOF while parsing a value at line 1 column 0" },
    { "hello", "invalid expected value at line 1 column 1" },
    { R"({"jsonrpc":"2.0","id":1,"result":1} x)", "invalid trailing characters at line 1 column 37" },
    { R"({"id":1,"result":1})", "invalid missing field `jsonrpc` at line 1 column 19" },
    { R"({"jsonrpc":"2.0","result":1})", "invalid missing field `id` at line 1 column 28" },
    { R"({"jsonrpc":"2.0","id":-1,"result":1})", "invalid invalid value: integer `-1`, expected u64 at line 1 column 24" },
    { R"({"jsonrpc":"2.0","id":"1","result":1})", "invalid invalid type: string \"1\", expected u64 at line 1 column 25" },
    { R"({"jsonrpc":"2.0","id":1.5,"result":1})",
      "invalid invalid type: floating point `1.5`, expected u64 at line 1 column 25" },
    { R"({"jsonrpc":"2.0","id":null,"result":1})", "invalid invalid type: null, expected u64 at line 1 column 26" },
    { R"({"jsonrpc":1,"id":1,"result":1})", "invalid invalid type: integer `1`, expected a string at line 1 column 12" },
    { R"({"jsonrpc":"2.0","id":1,"id":2,"result":1})", "invalid duplicate field `id` at line 1 column 28" },
    { R"({"jsonrpc":"2.0","id":1,"result":null,"result":null})", "invalid duplicate field `result` at line 1 column 46" },
    { R"({"jsonrpc":"2.0","id":1,"error":{"code":2147483648,"message":"m"}})",
      "invalid invalid value: integer `2147483648`, expected i32 at line 1 column 50" },
    { R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002.0,"message":"m"}})",
      "invalid invalid type: floating point `-32002.0`, expected i32 at line 1 column 48" },
    { R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "invalid missing field `message` at line 1 column 42" },
    { R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", "invalid missing field `code` at line 1 column 47" },
    { R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":5}})",
      "invalid invalid type: integer `5`, expected a string at line 1 column 53" },
    { R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"code":2,"message":"m"}})",
      "invalid duplicate field `code` at line 1 column 48" },
    { R"({"jsonrpc":"2.0","id":1,"error":"boom"})",
      "invalid invalid type: string \"boom\", expected struct JsonRpcError at line 1 column 38" },
    { R"("x")", "invalid invalid type: string \"x\", expected struct JsonRpcResponse at line 1 column 3" },
    { "5", "invalid invalid type: integer `5`, expected struct JsonRpcResponse at line 1 column 1" },
    { "null", "invalid invalid type: null, expected struct JsonRpcResponse at line 1 column 4" },
    { R"(["2.0",1])", "invalid invalid length 2, expected struct JsonRpcResponse with 4 elements at line 1 column 9" },
    { R"(["2.0",1,null,[-32002,"gone"]])",
      "invalid invalid length 2, expected struct JsonRpcError with 3 elements at line 1 column 29" },
    { R"(["2.0",1,null,null,5])", "invalid trailing characters at line 1 column 20" },
  };
  // The input line is added to the failure text, since many cases share the same expected outcome.
  for (const auto& c : cases)
    EXPECT_EQ (judged (c.line), c.outcome) << c.line;
}

// The response object itself uses up one nesting level. With 126 arrays inside it the depth is
// 127, which is accepted; one more array makes 128 and is refused.
TEST (ClientRecords, DepthLimitCountsTheResponseObject)
{
  std::string deep_result;
  for (int i = 0; i < 126; i++)
    deep_result += "[";
  deep_result += std::string (126, ']');
  // Only the prefix is compared, as the rest would just repeat the 126 brackets on each side.
  EXPECT_EQ (judged (R"({"jsonrpc":"2.0","id":1,"result":)" + deep_result + "}").substr (0, 3), "ok ");
  std::string too_deep = R"({"jsonrpc":"2.0","id":1,"result":[)" + deep_result + "]}";
  // The text up to and including "result": is 33 characters long, and the 127th opening bracket
  // follows at 33 + 127 = 160, so the parser stops right at the bracket that goes too deep.
  EXPECT_EQ (judged (too_deep), "invalid recursion limit exceeded at line 1 column 160");
}

// A home directory takes precedence over the temporary directory given as second argument. Without
// a home that directory is used, and /tmp stands in when it is null or empty. A trailing slash
// must not lead to a double slash in the path.
TEST (ClientPath, SocketLocation)
{
  const std::string tail = "/" TOLVANE_APP_ID "/ipc/tolvane.sock";
  EXPECT_EQ (ipc_path_from (std::string ("/home/ana"), "/var/t"), "/home/ana/.local/share" + tail);
  EXPECT_EQ (ipc_path_from (std::string ("/home/ana/"), nullptr), "/home/ana/.local/share" + tail);
  EXPECT_EQ (ipc_path_from (std::nullopt, "/var/t"), "/var/t" + tail);
  EXPECT_EQ (ipc_path_from (std::nullopt, "/var/t/"), "/var/t" + tail);
  EXPECT_EQ (ipc_path_from (std::nullopt, ""), "/tmp" + tail);
  EXPECT_EQ (ipc_path_from (std::nullopt, nullptr), "/tmp" + tail);

  {
    // The inner block ends the override, so HOME has its former value again before the password
    // entry is looked at.
    ScopedEnv home ("HOME", "/srv/someone");
    EXPECT_EQ (get_ipc_path(), "/srv/someone/.local/share" + tail);
  }
  // getpwuid returns null for a user id without an entry, as can happen in containers. The
  // fallback has nothing to compare with then, so this part is passed over.
  passwd *entry = getpwuid (getuid());
  if (entry && entry->pw_dir && *entry->pw_dir)
    for (const char *value : { "", static_cast<const char *> (nullptr) })
      {
        // HOME is once empty and once unset. Both must lead to the home directory from the
        // password entry, not to a path that starts at the root or in /tmp.
        ScopedEnv home ("HOME", value);
        EXPECT_EQ (get_ipc_path(), ipc_path_from (std::string (entry->pw_dir), nullptr));
      }
}

// The first argument is the owner of the other end, the second the user running the client. A peer
// of the same user or of root is accepted. The rule is not symmetric: user 1000 accepts root, but
// root does not accept user 65534.
TEST (ClientConnection, PeerOwner)
{
  EXPECT_TRUE (peer_uid_allowed (1000, 1000));
  EXPECT_TRUE (peer_uid_allowed (0, 1000));
  EXPECT_FALSE (peer_uid_allowed (1001, 1000));
  EXPECT_TRUE (peer_uid_allowed (0, 0));
  EXPECT_FALSE (peer_uid_allowed (65534, 0));
}

TEST (ClientConnection, WritingToAClosedPeerFailsWithoutSigpipe)
{
  // SIGPIPE's default action would end this test program
  ASSERT_EQ (signal (SIGPIPE, SIG_DFL), SIG_DFL);
  int pair[2];
  ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Closing the other end first makes the write fail with EPIPE, which is error 32 on Linux,
  // instead of waiting for a reader.
  close (pair[1]);
  auto error = send_all (pair[0], std::string (100000, 'x'));
  close (pair[0]);
  ASSERT_TRUE (error);
  EXPECT_EQ (error->to_string(), "Failed to send request: Broken pipe (os error 32)");
}

// One client object makes three calls: one that succeeds, one that finds no socket, and another
// that succeeds. HOME changes between them, so the client has to work out the socket path at each
// call and not when it is constructed.
TEST (ClientConnection, IdsCountUpAlsoAcrossFailures)
{
  FakeApp app;
  app.on ("ping", Reply::result (json::Value ("pong")));
  IpcClient client;
  std::optional<uint64_t> first_id;
  {
    ScopedEnv home ("HOME", app.home().c_str());
    auto result = client.call ("ping", json::Value::object());
    ASSERT_TRUE (result);
    EXPECT_EQ (*result, "pong");
  }
  {
    // The directory is declared before the override, so HOME is restored first and the directory
    // destroyed afterwards.
    TempDir empty;
    ScopedEnv     home ("HOME", empty.path().c_str());
    auto          result = client.call ("ping", json::Value::object());
    ASSERT_FALSE (result);
    EXPECT_EQ (result.error().kind(), ClientError::Kind::NotRunning);
  }
  {
    ScopedEnv home ("HOME", app.home().c_str());
    ASSERT_TRUE (client.call ("ping", { { "b", 1 }, { "a", 2 } }));
  }
  // The fake application saw only two requests, as the middle call never reached it. The test
  // compares the two ids with each other and not with fixed numbers, so it does not depend on
  // where counting starts in this process.
  auto lines = app.requests();
  ASSERT_EQ (lines.size(), 2u);
  auto first = json::parse (lines[0]).value();
  auto second = json::parse (lines[1]).value();
  EXPECT_EQ (second["id"].get<uint64_t>(), first["id"].get<uint64_t>() + 2);  // the failed call used one
  EXPECT_EQ (lines[1], R"({"jsonrpc":"2.0","id":)" + std::to_string (second["id"].get<uint64_t>())
                         + R"(,"method":"ping","params":{"a":2,"b":1}})");
}

// ---------------------------------------------------------------- end to end

TEST (ClientEndToEnd, RequestLineAndFirstId)
{
  FakeApp app;
  // The two replies are used up in order, one per run: the first run gets error -32002 and exits
  // with 4, the second gets a result and exits with 0.
  app.on ("status", { Reply::error (-32002, "later"), Reply::result ({ { "status", "running" } }) });
  EXPECT_EQ (run_cli ({ "-f", "quiet", "status" }, app.env()).status, 4);
  EXPECT_EQ (run_cli ({ "-f", "quiet", "status" }, app.env()).status, 0);
  // every run starts counting at 1; the line is the compact request and one line feed
  const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status\",\"params\":{}}\n";
  EXPECT_EQ (app.raw_requests(), (std::vector<std::string> { line, line }));
}

TEST (ClientEndToEnd, ApplicationNotRunning)
{
  TempDir home;
  auto          run = run_cli ({ "status" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);
  EXPECT_EQ (run.out, "");

  // a socket file that nobody listens on refuses the connection
  make_dead_socket (socket_path_for_home (home.path()));
  run = run_cli ({ "status" }, { { "HOME", home.path() } });
  EXPECT_EQ (run.status, 2);
  EXPECT_EQ (run.err, NOT_RUNNING_LINE);
}

TEST (ClientEndToEnd, ConnectionFailures)
{
  // a path too long for a socket address exists, yet cannot be connected to
  TempDir base;
  // A socket address on Linux has room for 108 bytes of path, and this one directory name already
  // takes 120. It stays below the usual limit of 255 bytes for a file name, so the directories can
  // still be created.
  std::string   home = base.path() + "/" + std::string (120, 'h');
  std::string   socket = socket_path_for_home (home);
  std::filesystem::create_directories (std::filesystem::path (socket).parent_path());
  std::ofstream (socket) << "";
  auto run = run_cli ({ "status" }, { { "HOME", home } });
  // The status is 1 and not the 2 of an application that is not running, since something does
  // exist at the path.
  EXPECT_EQ (run.status, 1);
  EXPECT_EQ (run.err, "Error: Connection failed: path must be shorter than SUN_LEN\n");

  // Root passes permission checks regardless of the mode bits, so as root the connection would
  // succeed and the case would prove nothing.
  if (geteuid() != 0)
    {
      // without the right to write to the socket, connecting is refused with EACCES
      FakeApp app;
      std::filesystem::permissions (app.socket_path(), std::filesystem::perms::none);
      run = run_cli ({ "status" }, app.env());
      EXPECT_EQ (run.status, 1);
      EXPECT_EQ (run.err, "Error: Connection failed: Permission denied (os error 13)\n");
    }
}

TEST (ClientEndToEnd, PeerOwnedByAnotherUser)
{
  TempDir home;
  // The listener offers a perfectly valid answer. If the client skipped the owner check, the run
  // would end with status 0, so the expected failure can only come from that check.
  int pid = spawn_foreign_listener (socket_path_for_home (home.path()), 65534,
                                          "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  // Listening as user 65534 takes rights that an ordinary user lacks; the test is then reported as
  // skipped rather than failed.
  if (pid < 0)
    GTEST_SKIP() << "cannot listen as another user here";
  auto run = run_cli ({ "status" }, { { "HOME", home.path() } });
  wait_foreign_listener (pid);
  EXPECT_EQ (run.status, 1);
  EXPECT_EQ (run.err, "Error: Connection failed: socket peer is owned by another user\n");
  EXPECT_EQ (run.out, "");
}

TEST (ClientEndToEnd, BrokenAnswers)
{
  struct Case { Reply reply; int status; std::string err; };
  const Case cases[] = {
    { Reply::reset(), 1, "Error: Failed to receive response: Connection reset by peer (os error 104)\n" },
    { Reply::raw ("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"caf\xe9\"}\n"), 1,
      "Error: Failed to receive response: stream did not contain valid UTF-8\n" },
    { Reply::close(), 1, "Error: Invalid response: EOF while parsing a value at line 1 column 0\n" },
    { Reply::raw ("Internal Server Error\n"), 1, "Error: Invalid response: expected value at line 1 column 1\n" },
    { Reply::raw ("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}} {}\n"), 1,
      "Error: Invalid response: trailing characters at line 1 column 38\n" },
    { Reply::raw ("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\n"), 1,
      "Error: Invalid response: EOF while parsing an object at line 2 column 0\n" },
    { Reply::result (nullptr), 1, "Error: Invalid response: Response missing both result and error\n" },
    { Reply::raw ("{\"jsonrpc\":\"2.0\",\"id\":1}\n"), 1,
      "Error: Invalid response: Response missing both result and error\n" },
    { Reply::raw ("{\"jsonrpc\":\"2.0\",\"id\":-1,\"result\":{}}\n"), 1,
      "Error: Invalid response: invalid value: integer `-1`, expected u64 at line 1 column 24\n" },
    // accepted: no line feed before the end, and a second line that is never read
    { Reply::raw ("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}"), 0, "" },
    { Reply::raw ("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\nnot json\n"), 0, "" },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("status", c.reply);
      auto run = run_cli ({ "status" }, app.env());
      EXPECT_EQ (run.status, c.status) << c.err;
      EXPECT_EQ (run.err, c.err);
      // Exactly one connection means that the client does not try again after a broken answer.
      EXPECT_EQ (app.connection_count(), 1u);
    }
}

TEST (ClientEndToEnd, EndlessReply)
{
  // an application (or anything on the socket) that sends bytes without end
  // and never a line feed: refused at the size limit, or once memory runs out
  struct Case { std::vector<std::string> args; uint64_t address_space; std::string err; };
  // The limit applies to a single line, so the client has to count while it reads; waiting for the
  // line feed first would never end here.
  const std::string too_long = "Failed to receive response: response line is longer than 256 MiB";
  std::vector<Case> cases = {
    { { "status" }, 0, "Error: " + too_long + "\n" },
    { { "-f", "json", "status" }, 0, "{\n  \"error\": {\n    \"code\": 1,\n    \"message\": \"" + too_long + "\"\n  }\n}\n" },
  };
  if (!SANITIZED)  // sanitizer builds cannot run in a small address space
    {
      cases.push_back ({ { "status" }, uint64_t (1500) << 20, "Error: " + too_long + "\n" });
      // 64 MiB of address space cannot hold a 256 MiB line, so memory runs out before the size
      // limit is reached. The run must still end with a message and status 1 and not with a crash.
      // With 1500 MiB, as in the case above, the limit is reached first.
      cases.push_back ({ { "status" }, uint64_t (64) << 20, "Error: Out of memory\n" });
    }
  for (const auto& c : cases)
    {
      FakeApp app;
      // The reply opens a string for the result and never closes it, so no complete JSON value
      // ever arrives.
      app.on ("status", Reply::endless (R"({"jsonrpc":"2.0","id":1,"result":")"));
      RunOptions options;
      options.env = app.env();
      options.address_space = c.address_space;
      auto run = run_cli (c.args, options);
      EXPECT_EQ (run.status, 1) << c.address_space;
      EXPECT_EQ (run.out, "") << c.address_space;
      EXPECT_EQ (run.err, c.err) << c.address_space;
    }
}

TEST (ClientEndToEnd, ApplicationErrorsMapToExitStatuses)
{
  struct Case { int64_t code; int status; };
  // Four codes in a row have a status of their own, from -32002 with 4 to -32005 with 7. Their
  // neighbours -32001 and -32006 show where the range ends, and 42 shows that a code is not passed
  // on as the exit status.
  const Case cases[] = {
    { -32002, 4 }, { -32003, 5 }, { -32004, 6 }, { -32005, 7 },
    { -32001, 1 }, { -32006, 1 }, { -32601, 1 }, { 0, 1 }, { 42, 1 },
  };
  for (const auto& c : cases)
    {
      FakeApp app;
      app.on ("status", Reply::error (c.code, "Script 9 not found: \"x\""));
      auto run = run_cli ({ "status" }, app.env());
      EXPECT_EQ (run.status, c.status) << c.code;
      // The message is printed as it came: the quotes are not escaped and the RPC code does not
      // appear.
      EXPECT_EQ (run.err, "Error: Script 9 not found: \"x\"\n") << c.code;
      EXPECT_EQ (run.out, "");
    }

  // an error wins over a result sent along with it
  FakeApp app;
  // The line feed is a separate literal, because inside the raw string it would be sent as a
  // backslash and an n.
  app.on ("status", Reply::raw (R"({"jsonrpc":"2.0","id":1,"result":{"status":"running"},"error":{"code":-32002,"message":"gone"}})"
                                "\n"));
  auto run = run_cli ({ "-f", "json", "status" }, app.env());
  EXPECT_EQ (run.status, 4);
  EXPECT_EQ (run.out, "");
  // The code in the JSON output is the exit status 4, not the -32002 that the application sent.
  EXPECT_EQ (run.err, "{\n  \"error\": {\n    \"code\": 4,\n    \"message\": \"gone\"\n  }\n}\n");
}
