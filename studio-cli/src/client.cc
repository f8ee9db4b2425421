/*
 * Sends one JSON-RPC request to the desktop application over a Unix socket and turns the reply
 * line into a JSON value or a ClientError. IpcClient::call drives it: it serializes the request,
 * locates the socket, connects, checks the peer's user, sends, and receives one line into a
 * LineBuffer. judge_response then parses that line with record decoders that share one
 * json::Reader and stop at the first error. Expected failures travel back as return values, while
 * a LineBuffer that cannot grow throws std::bad_alloc. Calls in one process share the REQUEST_ID
 * counter and the JSON values set aside for release by a later call.
 */
#include "client.hh"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "json_reader.hh"
#include "json_writer.hh"
#include "text.hh"

#ifndef TOLVANE_APP_ID
// The id becomes a directory name in the socket path, so a build that defines another id looks for
// a different socket.
#define TOLVANE_APP_ID "com.tolvane.app"
#endif

// fetch_add returns the value before the addition, so the first call takes 1 and leaves 2. Being
// atomic, it gives concurrent calls different ids.
std::atomic<uint64_t> REQUEST_ID { 1 };

// ---------------------------------------------------------------- errors

ClientError
ClientError::rpc_error (int32_t code, std::string message)
{
  // The constructor leaves m_code at 0, so the code is filled in afterwards; errors of the other
  // kinds keep 0.
  ClientError error (Kind::RpcError, std::move (message));
  error.m_code = code;
  return error;
}

std::string
ClientError::to_string() const
{
  // There is no default case, so a compiler can warn when a new Kind has no text here. The return
  // after the switch serves a value outside the enumeration.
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

JsonRpcRequest::~JsonRpcRequest()
{
  json::retire (params);
}

Expected<std::string, ErrorText>
JsonRpcRequest::to_line() const
{
  // Serialized first, so that a failure in the params returns before any of the line is built.
  auto params_text = json::write_compact (params);
  if (!params_text)
    return params_text.error();
  // Both strings are checked up front because append_string_literal below gives back no result
  // that could report bad text.
  if (!is_valid_utf8 (method) || !is_valid_utf8 (jsonrpc))
    return ErrorText { "string is not valid UTF-8" };

  // With id 1, method "calendar.get" and params holding id 5, the result is
  // {"jsonrpc":"2.0","id":1,"method":"calendar.get","params":{"id":5}}. The caller appends the
  // line feed that ends the request.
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
  // The next character decides before anything is read, so a null or a number gets a type message
  // instead of a failed string read.
  if (reader.peek() == '"')
    return reader.read_string();
  return ErrorText { reader.invalid_type ("a string") };
}

// Reads a non-negative whole number. The first character separates numbers from other types, and
// the parsed number then picks the message: -5 is an invalid value, 1.5 an invalid type.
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
      // Unsigned numbers have already returned, so an integer that gets here is one that a u64
      // cannot hold, such as a negative one.
      if (number->is_number_integer())
        return reader.error_here ("invalid value: integer `" + json::number_text (*number) + "`, expected u64");
      return reader.error_here ("invalid type: floating point `" + json::number_text (*number) + "`, expected u64");
    }
  return reader.invalid_type ("u64");
}

// Works like read_u64_member, but also accepts negative numbers down to the int32_t minimum.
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
      // The comparison uses the type the number is stored in, so nothing is narrowed before the
      // range is known. 2147483647 passes, 2147483648 is refused, and so is -2147483649.
      bool fits = number->is_number_unsigned()
                    ? number->get<uint64_t>() <= uint64_t (std::numeric_limits<int32_t>::max())
                    : number->get<int64_t>() >= std::numeric_limits<int32_t>::min()
                        && number->get<int64_t>() <= std::numeric_limits<int32_t>::max();
      if (!fits)
        return reader.error_here ("invalid value: integer `" + json::number_text (*number) + "`, expected i32");
      return int32_t (number->get<int64_t>());
    }
  return reader.invalid_type ("i32");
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

// read_record_object calls this with the reader just past the repeated key, before its colon and
// value are read.
std::string
duplicate_field (json::Reader& reader, std::string_view name)
{
  reader.peek();
  return reader.error_here ("duplicate field `" + std::string (name) + "`");
}

// Used once the whole object has been read, so the reported position lies after the record and not
// at a particular member.
std::string
missing_field (json::Reader& reader, std::string_view name)
{
  return reader.error_here ("missing field `" + std::string (name) + "`");
}

// A record comes as an array of all its fields in order, or as an object.
// read_field (index) reads the value of the field at that position in either
// form, leaving the reader after it; it returns the error, if any.

// The array form, at its '[': exactly n_fields elements.
template<class ReadField>
std::optional<std::string>
read_record_array (json::Reader& reader, std::string_view record, size_t n_fields, ReadField read_field)
{
  // enter is paired with leave on the paths that reach the closing bracket. A read error returns
  // without leave, because the callers then give up the whole text.
  if (auto err = reader.enter())
    return err;
  for (size_t index = 0; index < n_fields; index++)
    {
      auto more = reader.next_element (index == 0);
      if (!more)
        return more.error();
      // The array ended early. The bracket is consumed first, so a syntax error there takes
      // precedence over the length message. An error record given as [-32601,"x"] yields "invalid
      // length 2, expected struct JsonRpcError with 3 elements".
      if (!*more)
        {
          reader.leave();
          if (auto err = reader.end_array())
            return err;
          return reader.error_here ("invalid length " + std::to_string (index) + ", expected struct "
                                    + std::string (record) + " with " + std::to_string (n_fields) + " elements");
        }
      if (auto err = read_field (index))
        return err;
    }
  reader.leave();
  return reader.end_array();
}

// The object form, at its '{': members in any order, each field at most once,
// members of other names read and dropped. seen tells which fields stood.
template<size_t N, class ReadField>
std::optional<std::string>
read_record_object (json::Reader& reader, const std::array<std::string_view, N>& fields, std::array<bool, N>& seen,
                    ReadField read_field)
{
  if (auto err = reader.enter())
    return err;
  std::string key;
  for (bool first = true;; first = false)
    {
      auto more = reader.next_member (first, key);
      if (!more)
        return more.error();
      if (!*more)
        break;
      // find returns end() for an unknown name, which makes index equal to N. That value must be
      // ruled out before seen is indexed, hence the order of the test below. Unknown names are not
      // tracked, so they may repeat.
      const size_t index = std::find (fields.begin(), fields.end(), key) - fields.begin();
      if (index < N && seen[index])
        return duplicate_field (reader, key);
      if (auto err = reader.member_colon())
        return err;
      if (index == N)
        {
          // The value of an unknown member still has to be read, because the next next_member call
          // expects the reader to stand behind it.
          if (auto skipped = reader.read_value(); !skipped)
            return skipped.error();
          continue;
        }
      if (auto err = read_field (index))
        return err;
      // Set only after the value was read without error. The callers use seen afterwards to tell a
      // field that was absent from one that holds its default.
      seen[index] = true;
    }
  reader.leave();
  return reader.end_object();
}

// Reads the error member of a response in either form. The array form needs all three elements,
// data included, while the object form needs only code and message.
Expected<JsonRpcError, std::string>
read_error_record (json::Reader& reader)
{
  static constexpr std::array<std::string_view, 3> FIELDS = { "code", "message", "data" };
  JsonRpcError record;
  // The index is a position in FIELDS, so the branches must keep the order of that array. Both
  // record forms call this same function.
  auto read_field = [&] (size_t index) -> std::optional<std::string> {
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
    else if (auto data = reader.read_value(); !data)  // "data" is read and dropped
      return data.error();
    return std::nullopt;
  };

  int c = reader.peek();
  if (c == '[')
    {
      if (auto err = read_record_array (reader, "JsonRpcError", FIELDS.size(), read_field))
        return *err;
      return record;
    }
  if (c != '{')
    return reader.invalid_type ("struct JsonRpcError");

  std::array<bool, FIELDS.size()> seen {};
  if (auto err = read_record_object (reader, FIELDS, seen, read_field))
    return *err;
  if (!seen[0])
    return missing_field (reader, "code");
  if (!seen[1])
    return missing_field (reader, "message");
  return record;
}

// Tells null from a record by the first character alone: only a value starting with "n" can be
// null, and everything else goes to read_error_record.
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

JsonRpcResponse::~JsonRpcResponse()
{
  // Moving the value out, as judge_response does, leaves the optional engaged, so this also runs
  // on a moved-from value.
  if (result)
    json::dismantle (*result);
}

// Fills the response field by field while reading. When a later field or the end of the text is
// refused, the partly filled response is destroyed, including a result it already holds.
Expected<JsonRpcResponse, std::string>
JsonRpcResponse::parse (std::string_view text)
{
  static constexpr std::array<std::string_view, 4> FIELDS = { "jsonrpc", "id", "result", "error" };
  json::Reader    reader (text);
  JsonRpcResponse response;
  auto read_field = [&] (size_t index) -> std::optional<std::string> {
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
    return std::nullopt;
  };

  int c = reader.peek();
  if (c == '[')
    {
      if (auto err = read_record_array (reader, "JsonRpcResponse", FIELDS.size(), read_field))
        return *err;
    }
  else if (c == '{')
    {
      // Only jsonrpc and id are required in the object form. Whether result or error must be there
      // is left to judge_response, since null counts as absent for both.
      std::array<bool, FIELDS.size()> seen {};
      if (auto err = read_record_object (reader, FIELDS, seen, read_field))
        return *err;
      if (!seen[0])
        return missing_field (reader, "jsonrpc");
      if (!seen[1])
        return missing_field (reader, "id");
    }
  else
    return reader.invalid_type ("struct JsonRpcResponse");

  // Runs after either form, and its error rejects a response whose record was read in full.
  if (auto err = reader.finish())
    return *err;
  return response;
}

// An error takes precedence when a reply carries both members. A result of null was stored as
// absent by the parser, so such a reply ends in the last line; this is why callers never receive a
// null value.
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

// Adds a slash only where one is needed: "/tmp" and "/tmp/" both give "/tmp/ipc" for the name
// "ipc". An empty base returns the name alone, without a leading slash.
std::string
join_path (std::string base, std::string_view name)
{
  if (!base.empty() && base.back() != '/')
    base += '/';
  return base + std::string (name);
}

// HOME wins when it is set and not empty; otherwise the password database entry of the real user
// id is used. Returns nothing when neither names a directory.
std::optional<std::string>
home_directory()
{
  const char *home = getenv ("HOME");
  if (home && *home)
    return std::string (home);

  long size = sysconf (_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no suggestion, hence the fallback size. ERANGE means the
  // entry did not fit, so the loop doubles the buffer and asks again.
  std::vector<char> buffer (size > 0 ? size_t (size) : 16384);
  passwd  entry;
  passwd *found = nullptr;
  while (getpwuid_r (getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize (buffer.size() * 2);
  // found stays null when the user has no entry. pw_dir points into buffer, so the text is copied
  // into a string before the buffer goes away.
  if (found && found->pw_dir && *found->pw_dir)
    return std::string (found->pw_dir);
  return std::nullopt;
}

}  // namespace

// With the default application id and the home directory /home/u this gives
// /home/u/.local/share/com.tolvane.app/ipc/tolvane.sock outside macOS. Without a home and with
// TMPDIR unset it gives /tmp/com.tolvane.app/ipc/tolvane.sock.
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
  // User id 0 is root, accepted whatever user the client runs as.
  return peer_uid == own_uid || peer_uid == 0;
}

namespace {

// Owns one descriptor and closes it on every return path of call. A negative value, as a failed
// socket() returns, is kept but not closed. Copying is disabled because two owners would close the
// same number twice.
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

// Asks the kernel for the user id at the other end of a connected socket, by SO_PEERCRED where it
// exists and getpeereid elsewhere. If the question itself fails, the connection is refused as
// well.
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

// The bytes of a response line. A long one lives in memory mapped for it
// alone, which grows by remapping its pages instead of copying them, so a
// large reply is written to memory once.
class LineBuffer
{
public:
  LineBuffer() = default;
  // The source is reset to an empty, unmapped buffer, so its destructor releases nothing and the
  // memory keeps a single owner.
  LineBuffer (LineBuffer&& other) noexcept :
    m_data (std::exchange (other.m_data, nullptr)), m_size (std::exchange (other.m_size, 0)),
    m_capacity (std::exchange (other.m_capacity, 0)), m_mapped (std::exchange (other.m_mapped, false))
  {
  }
  LineBuffer (const LineBuffer&) = delete;
  LineBuffer& operator= (const LineBuffer&) = delete;
  LineBuffer& operator= (LineBuffer&&) = delete;
  ~LineBuffer()
  {
    if (m_mapped)
      munmap (m_data, m_capacity);
    else
      free (m_data);
  }

  std::string_view view() const { return { m_data, m_size }; }
  size_t           size() const { return m_size; }

  // Room for n more bytes; commit says how many were written there.
  char *
  room (size_t n)
  {
    // m_size never exceeds m_capacity as long as commit stays within the room asked for, so the
    // subtraction cannot wrap. Growing may move the data, which invalidates earlier pointers and
    // views.
    if (m_capacity - m_size < n)
      grow (m_size + n);
    return m_data + m_size;
  }
  void commit (size_t n) { m_size += n; }

private:
  static constexpr size_t MAPPED = size_t (1) << 20;  // from this size on

  void
  grow (size_t need)
  {
    // Doubling keeps the number of grow steps small. With requests of 65536 bytes the capacity
    // goes 64, 128, 256, 512 KiB and then 1 MiB, where the buffer changes from realloc to a
    // mapping.
    const size_t capacity = std::max (m_capacity * 2, need);
    if (capacity < MAPPED)
      {
        // realloc leaves the old block intact on failure, so m_data is replaced only after the
        // check and the destructor can still free it.
        char *data = static_cast<char *> (realloc (m_data, capacity));
        if (!data)
          throw std::bad_alloc();
        m_data = data;
        m_capacity = capacity;
        return;
      }
    void *data;
#ifdef MREMAP_MAYMOVE
    // A mapped buffer moves its pages without copying. The first mapping, and each growth on
    // systems without mremap, takes the branch below and copies m_size bytes.
    if (m_mapped)
      data = mremap (m_data, m_capacity, capacity, MREMAP_MAYMOVE);
    else
#endif
      {
        data = mmap (nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (data != MAP_FAILED)
          {
            // Given before the copy, which is the first thing to touch the new pages.
            advise_large_pages (data, capacity);
            memcpy (data, m_data, m_size);
            if (m_mapped)
              munmap (m_data, m_capacity);
            else
              free (m_data);
          }
      }
    // Both branches leave the old memory and the members as they were on failure, so the
    // destructor still releases the right block in the right way.
    if (data == MAP_FAILED)
      throw std::bad_alloc();
    m_data = static_cast<char *> (data);
    m_capacity = capacity;
    m_mapped = true;
    advise_large_pages (m_data, m_capacity);
  }

  char  *m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
  bool   m_mapped = false;
};

// Reads until the first line feed or until the peer closes. A line cut off by the close is
// returned as it stands, even when empty, and the parser decides on it.
Expected<LineBuffer, ClientError>
receive_line (int fd)
{
  constexpr size_t CHUNK = 65536;
  LineBuffer       line;
  for (;;)
    {
      char   *at = line.room (CHUNK);
      ssize_t n = recv (fd, at, CHUNK, 0);
      if (n < 0)
        {
          if (errno == EINTR)
            continue;
          return ClientError::receive_failed (os_error_text (errno));
        }
      if (n == 0)
        break;
      // Only the new bytes need searching, since a line feed in an earlier chunk would have ended
      // the loop.
      const char *nl = static_cast<const char *> (memchr (at, '\n', n));
      size_t      text_bytes = nl ? size_t (nl - at) : size_t (n);
      // Checked before commit and without the line feed, so a line of exactly 256 MiB still
      // passes.
      if (line.size() + text_bytes > MAX_RESPONSE_LINE)
        return ClientError::receive_failed ("response line is longer than 256 MiB");
      if (nl)
        {
          line.commit (text_bytes + 1);
          break;  // whatever follows the first line is never looked at
        }
      line.commit (n);
    }
  // Done once over the whole line, because a multi-byte character may be split between two chunks.
  if (!is_valid_utf8 (line.view()))
    return ClientError::receive_failed ("stream did not contain valid UTF-8");
  return line;
}

}  // namespace

std::optional<ClientError>
send_all (int fd, std::string_view bytes)
{
  // send may accept only part of the bytes, so done marks where the next attempt starts. An
  // interrupted call is repeated without moving it, and empty input returns at once.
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
  json::release_retired();  // the last reply is gone before the next one comes

  JsonRpcRequest request;
  request.params = std::move (params);  // first: from here on it is retired whatever happens
  // The id is used up even if the request fails further on.
  request.id = REQUEST_ID.fetch_add (1, std::memory_order_seq_cst);
  request.method = std::string (method);
  auto line = request.to_line();
  if (!line)
    return ClientError::send_failed (line.error().message);
  *line += '\n';

  std::string path = get_ipc_path();
  struct stat st;
  // Any failure of stat counts as the application not running, not just an absent file.
  if (stat (path.c_str(), &st) != 0)
    return ClientError::not_running();

  sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // One byte stays free for the terminating zero, which the zeroed address already supplies. On
  // Linux sun_path holds 108 bytes, so the longest path accepted has 107.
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
  // Makes writing to a closed connection fail with an error instead of raising SIGPIPE, on systems
  // where send_all may have no MSG_NOSIGNAL to pass.
  int one = 1;
  setsockopt (fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

  if (connect (fd.get(), reinterpret_cast<sockaddr *> (&address), sizeof address) != 0)
    {
      // The socket file exists but nobody is listening on it, for example because it outlived its
      // process, so this is reported like an absent file.
      if (errno == ECONNREFUSED)
        return ClientError::not_running();
      return ClientError::connection_failed (os_error_text (errno));
    }
  // Must come before send_all, so that no part of the request reaches a peer running as another
  // user.
  if (auto err = check_peer (fd.get()))
    return *err;
  if (auto err = send_all (fd.get(), *line))
    return *err;

  auto response = receive_line (fd.get());
  if (!response)
    return response.error();
  // view points into the buffer held by response, which stays alive until judge_response has
  // returned its own value.
  return judge_response (response->view());
}
