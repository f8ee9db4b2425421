// The JSON-RPC client of the desktop application's Unix socket: one request
// line and one response line per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expected.hh"
#include "json.hh"

// The failure of one request.
class ClientError
{
public:
  enum class Kind { NotRunning, ConnectionFailed, SendFailed, ReceiveFailed, InvalidResponse, RpcError, Timeout };

  static ClientError not_running()                        { return ClientError (Kind::NotRunning, {}); }
  static ClientError connection_failed (std::string text) { return ClientError (Kind::ConnectionFailed, std::move (text)); }
  static ClientError send_failed (std::string text)       { return ClientError (Kind::SendFailed, std::move (text)); }
  static ClientError receive_failed (std::string text)    { return ClientError (Kind::ReceiveFailed, std::move (text)); }
  static ClientError invalid_response (std::string text)  { return ClientError (Kind::InvalidResponse, std::move (text)); }
  static ClientError rpc_error (int32_t code, std::string message);
  static ClientError timeout()                            { return ClientError (Kind::Timeout, {}); }

  Kind               kind() const     { return m_kind; }
  const std::string& text() const     { return m_text; }  // the payload: system text, reader message or server message
  int32_t            rpc_code() const { return m_code; }

  // The display form: "Connection failed: ...", "RPC error (-32601): ...", ...
  std::string to_string() const;
private:
  ClientError (Kind kind, std::string text) : m_kind (kind), m_text (std::move (text)) {}

  Kind        m_kind;
  std::string m_text;
  int32_t     m_code = 0;
};

// Request ids of this process: 1, 2, 3, ... in the order calls start.
extern std::atomic<uint64_t> REQUEST_ID;

struct JsonRpcRequest
{
  std::string jsonrpc = "2.0";
  uint64_t    id = 0;
  std::string method;
  json::Value params;

  JsonRpcRequest() = default;
  JsonRpcRequest (const JsonRpcRequest&) = default;
  JsonRpcRequest (JsonRpcRequest&&) = default;
  JsonRpcRequest& operator= (const JsonRpcRequest&) = default;
  JsonRpcRequest& operator= (JsonRpcRequest&&) = default;
  // The params are retired (json::retire): they may be a whole file.
  ~JsonRpcRequest();

  // The compact line without its line feed, members in the fixed order
  // jsonrpc, id, method, params. Fails only on text that is not valid UTF-8.
  Expected<std::string, ErrorText> to_line() const;
};

struct JsonRpcError
{
  int32_t     code = 0;
  std::string message;
};

struct JsonRpcResponse
{
  std::string                 jsonrpc;
  uint64_t                    id = 0;
  std::optional<json::Value>  result;  // absent or null: none
  std::optional<JsonRpcError> error;   // absent or null: none

  JsonRpcResponse() = default;
  JsonRpcResponse (const JsonRpcResponse&) = default;
  JsonRpcResponse (JsonRpcResponse&&) = default;
  JsonRpcResponse& operator= (const JsonRpcResponse&) = default;
  JsonRpcResponse& operator= (JsonRpcResponse&&) = default;
  // A result still held (an error came with it, or the line was refused after it) is taken apart (json::dismantle).
  ~JsonRpcResponse();

  // Reads one response text: an object in any member order (unknown members
  // skipped, repeated ones refused) or the array form [jsonrpc, id, result, error].
  static Expected<JsonRpcResponse, std::string> parse (std::string_view text);
};

// The result of a response, or the failure it stands for.
Expected<json::Value, ClientError> judge_response (std::string_view line);

// The longest response line read, line feed not counted. Nothing in the
// protocol bounds a reply, so this only stops an endless one; the largest
// replies of the application are far smaller.
constexpr size_t MAX_RESPONSE_LINE = size_t (256) << 20;

// <base>/<app-id>/ipc/tolvane.sock, base being the per-user data directory
// under the home directory, or the temporary directory without a home.
std::string get_ipc_path();
// The same from a given home directory (none: no home) and TMPDIR value.
std::string ipc_path_from (const std::optional<std::string>& home, const char *tmpdir);

// Whether a socket peer running as peer_uid may answer us.
bool peer_uid_allowed (uint32_t peer_uid, uint32_t own_uid);

// Writes all bytes to a connected socket without raising SIGPIPE.
std::optional<ClientError> send_all (int fd, std::string_view bytes);

class IpcClient
{
public:
  // Sends one request and returns the result value (never null) or the failure.
  // Blocks until the application answers; there is no time limit.
  Expected<json::Value, ClientError> call (std::string_view method, json::Value params) const;
};
