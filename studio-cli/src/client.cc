#include "client.hh"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "text.hh"

#ifndef TOLVANE_APP_ID
#define TOLVANE_APP_ID "com.tolvane.app"
#endif

std::atomic<uint64_t> REQUEST_ID { 1 };

// ---------------------------------------------------------------- errors

ClientError
ClientError::rpc_error (int32_t code, std::string message)
{
  ClientError error (Kind::RpcError, std::move (message));
  error.m_code = code;
  return error;
}

std::string
ClientError::to_string() const
{
  switch (m_kind)
    {
    case Kind::NotRunning:       return "Tolvane is not running. Please start the Tolvane app first.";
    case Kind::ConnectionFailed: return "Connection failed: " + m_text;
    case Kind::SendFailed:       return "Failed to send request: " + m_text;
    case Kind::ReceiveFailed:    return "Failed to receive response: " + m_text;
    case Kind::InvalidResponse:  return "Invalid response: " + m_text;
    case Kind::RpcError:         return "RPC error (" + std::to_string (m_code) + "): " + m_text;
    case Kind::Timeout:          return "Request timeout";
    }
  return m_text;
}

// ---------------------------------------------------------------- records

Expected<std::string, ErrorText>
JsonRpcRequest::to_line() const
{
  auto params_text = json::write_compact (params);
  if (!params_text)
    return params_text.error();
  if (!is_valid_utf8 (method) || !is_valid_utf8 (jsonrpc))
    return ErrorText { "string is not valid UTF-8" };

  std::string line = "{\"jsonrpc\":";
  json::append_string_literal (line, jsonrpc);
  line += ",\"id\":" + std::to_string (id) + ",\"method\":";
  json::append_string_literal (line, method);
  line += ",\"params\":" + *params_text + "}";
  return line;
}

namespace {

// The record decoders below walk the text with the reader, so that every
// message carries the position where the record went wrong.

Expected<std::string, ErrorText>
read_text_member (json::Reader& reader)
{
  if (reader.peek() == '"')
    return reader.read_string();
  auto found = reader.describe_unexpected();
  if (!found)
    return found.error();
  return ErrorText { reader.error_here ("invalid type: " + *found + ", expected a string") };
}

Expected<uint64_t, std::string>
read_u64_member (json::Reader& reader)
{
  int c = reader.peek();
  if (c == '-' || (c >= '0' && c <= '9'))
    {
      auto number = reader.read_value();
      if (!number)
        return number.error();
      if (number->is_number_unsigned())
        return number->get<uint64_t>();
      if (number->is_number_integer())
        return reader.error_here ("invalid value: integer `" + json::number_text (*number) + "`, expected u64");
      return reader.error_here ("invalid type: floating point `" + json::number_text (*number) + "`, expected u64");
    }
  auto found = reader.describe_unexpected();
  if (!found)
    return found.error().message;
  return reader.error_here ("invalid type: " + *found + ", expected u64");
}

Expected<int32_t, std::string>
read_i32_member (json::Reader& reader)
{
  int c = reader.peek();
  if (c == '-' || (c >= '0' && c <= '9'))
    {
      auto number = reader.read_value();
      if (!number)
        return number.error();
      if (number->is_number_float())
        return reader.error_here ("invalid type: floating point `" + json::number_text (*number) + "`, expected i32");
      bool fits = number->is_number_unsigned()
                    ? number->get<uint64_t>() <= uint64_t (std::numeric_limits<int32_t>::max())
                    : number->get<int64_t>() >= std::numeric_limits<int32_t>::min()
                        && number->get<int64_t>() <= std::numeric_limits<int32_t>::max();
      if (!fits)
        return reader.error_here ("invalid value: integer `" + json::number_text (*number) + "`, expected i32");
      return int32_t (number->get<int64_t>());
    }
  auto found = reader.describe_unexpected();
  if (!found)
    return found.error().message;
  return reader.error_here ("invalid type: " + *found + ", expected i32");
}

// Any value; null counts as absent.
Expected<std::optional<json::Value>, std::string>
read_optional_value (json::Reader& reader)
{
  auto value = reader.read_value();
  if (!value)
    return value.error();
  if (value->is_null())
    return std::optional<json::Value>();
  return std::optional<json::Value> (std::move (*value));
}

std::string
duplicate_field (json::Reader& reader, std::string_view name)
{
  reader.peek();
  return reader.error_here ("duplicate field `" + std::string (name) + "`");
}

std::string
missing_field (json::Reader& reader, std::string_view name)
{
  return reader.error_here ("missing field `" + std::string (name) + "`");
}

Expected<JsonRpcError, std::string>
read_error_record (json::Reader& reader)
{
  JsonRpcError record;
  int          c = reader.peek();
  if (c == '[')
    {
      if (auto err = reader.enter())
        return *err;
      for (int index = 0; index < 3; index++)
        {
          auto more = reader.next_element (index == 0);
          if (!more)
            return more.error();
          if (!*more)
            {
              reader.leave();
              if (auto err = reader.end_array())
                return *err;
              return reader.error_here ("invalid length " + std::to_string (index)
                                        + ", expected struct JsonRpcError with 3 elements");
            }
          if (index == 0)
            {
              auto code = read_i32_member (reader);
              if (!code)
                return code.error();
              record.code = *code;
            }
          else if (index == 1)
            {
              auto message = read_text_member (reader);
              if (!message)
                return message.error().message;
              record.message = std::move (*message);
            }
          else if (auto data = reader.read_value(); !data)
            return data.error();
        }
      reader.leave();
      if (auto err = reader.end_array())
        return *err;
      return record;
    }
  if (c != '{')
    {
      auto found = reader.describe_unexpected();
      if (!found)
        return found.error().message;
      return reader.error_here ("invalid type: " + *found + ", expected struct JsonRpcError");
    }

  if (auto err = reader.enter())
    return *err;
  bool        have_code = false, have_message = false, have_data = false;
  std::string key;
  for (bool first = true;; first = false)
    {
      auto more = reader.next_member (first, key);
      if (!more)
        return more.error();
      if (!*more)
        break;
      if ((key == "code" && have_code) || (key == "message" && have_message) || (key == "data" && have_data))
        return duplicate_field (reader, key);
      if (auto err = reader.member_colon())
        return *err;
      if (key == "code")
        {
          auto code = read_i32_member (reader);
          if (!code)
            return code.error();
          record.code = *code;
          have_code = true;
        }
      else if (key == "message")
        {
          auto message = read_text_member (reader);
          if (!message)
            return message.error().message;
          record.message = std::move (*message);
          have_message = true;
        }
      else
        {
          // "data" is read and dropped, like members of other names
          auto skipped = reader.read_value();
          if (!skipped)
            return skipped.error();
          have_data = have_data || key == "data";
        }
    }
  reader.leave();
  if (auto err = reader.end_object())
    return *err;
  if (!have_code)
    return missing_field (reader, "code");
  if (!have_message)
    return missing_field (reader, "message");
  return record;
}

Expected<std::optional<JsonRpcError>, std::string>
read_optional_error (json::Reader& reader)
{
  if (reader.peek() == 'n')
    {
      auto null = reader.read_value();
      if (!null)
        return null.error();
      if (null->is_null())
        return std::optional<JsonRpcError>();
      return reader.error_here ("expected ident");
    }
  auto record = read_error_record (reader);
  if (!record)
    return record.error();
  return std::optional<JsonRpcError> (std::move (*record));
}

}  // namespace

Expected<JsonRpcResponse, std::string>
JsonRpcResponse::parse (std::string_view text)
{
  json::Reader    reader (text);
  JsonRpcResponse response;
  int             c = reader.peek();

  if (c == '[')
    {
      if (auto err = reader.enter())
        return *err;
      for (int index = 0; index < 4; index++)
        {
          auto more = reader.next_element (index == 0);
          if (!more)
            return more.error();
          if (!*more)
            {
              reader.leave();
              if (auto err = reader.end_array())
                return *err;
              return reader.error_here ("invalid length " + std::to_string (index)
                                        + ", expected struct JsonRpcResponse with 4 elements");
            }
          if (index == 0)
            {
              auto jsonrpc = read_text_member (reader);
              if (!jsonrpc)
                return jsonrpc.error().message;
              response.jsonrpc = std::move (*jsonrpc);
            }
          else if (index == 1)
            {
              auto id = read_u64_member (reader);
              if (!id)
                return id.error();
              response.id = *id;
            }
          else if (index == 2)
            {
              auto result = read_optional_value (reader);
              if (!result)
                return result.error();
              response.result = std::move (*result);
            }
          else
            {
              auto error = read_optional_error (reader);
              if (!error)
                return error.error();
              response.error = std::move (*error);
            }
        }
      reader.leave();
      if (auto err = reader.end_array())
        return *err;
    }
  else if (c == '{')
    {
      if (auto err = reader.enter())
        return *err;
      bool have_jsonrpc = false, have_id = false, have_result = false, have_error = false;
      std::string key;
      for (bool first = true;; first = false)
        {
          auto more = reader.next_member (first, key);
          if (!more)
            return more.error();
          if (!*more)
            break;
          if ((key == "jsonrpc" && have_jsonrpc) || (key == "id" && have_id)
              || (key == "result" && have_result) || (key == "error" && have_error))
            return duplicate_field (reader, key);
          if (auto err = reader.member_colon())
            return *err;
          if (key == "jsonrpc")
            {
              auto jsonrpc = read_text_member (reader);
              if (!jsonrpc)
                return jsonrpc.error().message;
              response.jsonrpc = std::move (*jsonrpc);
              have_jsonrpc = true;
            }
          else if (key == "id")
            {
              auto id = read_u64_member (reader);
              if (!id)
                return id.error();
              response.id = *id;
              have_id = true;
            }
          else if (key == "result")
            {
              auto result = read_optional_value (reader);
              if (!result)
                return result.error();
              response.result = std::move (*result);
              have_result = true;
            }
          else if (key == "error")
            {
              auto error = read_optional_error (reader);
              if (!error)
                return error.error();
              response.error = std::move (*error);
              have_error = true;
            }
          else if (auto skipped = reader.read_value(); !skipped)
            return skipped.error();
        }
      reader.leave();
      if (auto err = reader.end_object())
        return *err;
      if (!have_jsonrpc)
        return missing_field (reader, "jsonrpc");
      if (!have_id)
        return missing_field (reader, "id");
    }
  else
    {
      auto found = reader.describe_unexpected();
      if (!found)
        return found.error().message;
      return reader.error_here ("invalid type: " + *found + ", expected struct JsonRpcResponse");
    }

  if (auto err = reader.finish())
    return *err;
  return response;
}

Expected<json::Value, ClientError>
judge_response (std::string_view line)
{
  auto response = JsonRpcResponse::parse (line);
  if (!response)
    return ClientError::invalid_response (response.error());
  if (response->error)
    return ClientError::rpc_error (response->error->code, response->error->message);
  if (response->result)
    return std::move (*response->result);
  return ClientError::invalid_response ("Response missing both result and error");
}

// ---------------------------------------------------------------- socket path

namespace {

std::string
join_path (std::string base, std::string_view name)
{
  if (!base.empty() && base.back() != '/')
    base += '/';
  return base + std::string (name);
}

std::optional<std::string>
home_directory()
{
  const char *home = getenv ("HOME");
  if (home && *home)
    return std::string (home);

  long size = sysconf (_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer (size > 0 ? size_t (size) : 16384);
  passwd  entry;
  passwd *found = nullptr;
  while (getpwuid_r (getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize (buffer.size() * 2);
  if (found && found->pw_dir && *found->pw_dir)
    return std::string (found->pw_dir);
  return std::nullopt;
}

}  // namespace

std::string
ipc_path_from (const std::optional<std::string>& home, const char *tmpdir)
{
  std::string base;
  if (home)
    {
#ifdef __APPLE__
      base = join_path (*home, "Library/Application Support");
#else
      base = join_path (*home, ".local/share");
#endif
    }
  else
    base = tmpdir && *tmpdir ? tmpdir : "/tmp";  // an empty TMPDIR counts as unset
  return join_path (join_path (join_path (base, TOLVANE_APP_ID), "ipc"), "tolvane.sock");
}

std::string
get_ipc_path()
{
  return ipc_path_from (home_directory(), getenv ("TMPDIR"));
}

// ---------------------------------------------------------------- connection

bool
peer_uid_allowed (uint32_t peer_uid, uint32_t own_uid)
{
  return peer_uid == own_uid || peer_uid == 0;
}

namespace {

class UniqueFd
{
public:
  explicit UniqueFd (int fd) : m_fd (fd) {}
  UniqueFd (const UniqueFd&) = delete;
  UniqueFd& operator= (const UniqueFd&) = delete;
  ~UniqueFd()
  {
    if (m_fd >= 0)
      close (m_fd);
  }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
private:
  int m_fd;
};

std::optional<ClientError>
check_peer (int fd)
{
  uid_t peer_uid;
#ifdef SO_PEERCRED
  ucred     cred;
  socklen_t len = sizeof cred;
  if (getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return ClientError::connection_failed (os_error_text (errno));
  peer_uid = cred.uid;
#else
  gid_t peer_gid;
  if (getpeereid (fd, &peer_uid, &peer_gid) != 0)
    return ClientError::connection_failed (os_error_text (errno));
#endif
  if (!peer_uid_allowed (peer_uid, geteuid()))
    return ClientError::connection_failed ("socket peer is owned by another user");
  return std::nullopt;
}

Expected<std::string, ClientError>
receive_line (int fd)
{
  std::string line;
  char        buffer[4096];
  for (;;)
    {
      ssize_t n = recv (fd, buffer, sizeof buffer, 0);
      if (n < 0)
        {
          if (errno == EINTR)
            continue;
          return ClientError::receive_failed (os_error_text (errno));
        }
      if (n == 0)
        break;
      const char *nl = static_cast<const char *> (memchr (buffer, '\n', n));
      if (nl)
        {
          line.append (buffer, nl - buffer + 1);
          break;  // whatever follows the first line is never read
        }
      line.append (buffer, n);
    }
  if (!is_valid_utf8 (line))
    return ClientError::receive_failed ("stream did not contain valid UTF-8");
  return line;
}

}  // namespace

std::optional<ClientError>
send_all (int fd, std::string_view bytes)
{
  size_t done = 0;
  while (done < bytes.size())
    {
#ifdef MSG_NOSIGNAL
      ssize_t n = send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
#else
      ssize_t n = send (fd, bytes.data() + done, bytes.size() - done, 0);
#endif
      if (n < 0)
        {
          if (errno == EINTR)
            continue;
          return ClientError::send_failed (os_error_text (errno));
        }
      if (n == 0)
        return ClientError::send_failed ("failed to write whole buffer");
      done += size_t (n);
    }
  return std::nullopt;
}

Expected<json::Value, ClientError>
IpcClient::call (std::string_view method, json::Value params) const
{
  JsonRpcRequest request;
  request.id = REQUEST_ID.fetch_add (1, std::memory_order_seq_cst);
  request.method = std::string (method);
  request.params = std::move (params);
  auto line = request.to_line();
  if (!line)
    return ClientError::send_failed (line.error().message);
  *line += '\n';

  std::string path = get_ipc_path();
  struct stat st;
  if (stat (path.c_str(), &st) != 0)
    return ClientError::not_running();

  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return ClientError::connection_failed ("path must be shorter than SUN_LEN");
  memcpy (address.sun_path, path.data(), path.size());

  int flags = SOCK_STREAM;
#ifdef SOCK_CLOEXEC
  flags |= SOCK_CLOEXEC;
#endif
  UniqueFd fd (socket (AF_UNIX, flags, 0));
  if (!fd)
    return ClientError::connection_failed (os_error_text (errno));
#if defined(SO_NOSIGPIPE)
  int one = 1;
  setsockopt (fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

  if (connect (fd.get(), reinterpret_cast<sockaddr *> (&address), sizeof address) != 0)
    {
      if (errno == ECONNREFUSED)
        return ClientError::not_running();
      return ClientError::connection_failed (os_error_text (errno));
    }
  if (auto err = check_peer (fd.get()))
    return *err;
  if (auto err = send_all (fd.get(), *line))
    return *err;

  auto response = receive_line (fd.get());
  if (!response)
    return response.error();
  return judge_response (*response);
}
