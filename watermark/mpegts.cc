/*
 * Appends named blocks of bytes to an MPEG transport stream and finds them again. The writer
 * queues entries in memory; process then copies the input packet by packet and adds each entry as
 * "size:name", a NUL and the data, cut into 188-byte packets. An entry's first packet is marked
 * FILE and the following ones DATA, so the reader knows where to start collecting. The reader
 * skips packets without either mark and gathers payloads until the announced size is reached.
 */
#include "mpegts.hh"
#include "stdiofile.hh"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A header never makes us allocate; an announced size only has to fit a vector.
const size_t MAX_DATA_SIZE = std::vector<unsigned char>().max_size();

// Room reserved up front for an entry, whatever its header announces.
const size_t MAX_DATA_RESERVE = 1024 * 1024;

}

// Returns false both at the end of the stream and on failure, but sets err only for the latter, so
// callers loop on the result and check err afterwards. Zero bytes without a read error is the
// regular end; 1 to 187 bytes mean the input stopped inside a packet.
bool
TSPacket::read (FILE *f, Error& err)
{
  size_t bytes_read = fread (m_data.data(), 1, m_data.size(), f);
  if (bytes_read != m_data.size() && ferror (f))
    {
      err = Error (string_printf ("error reading transport stream (.ts) packet: %s", strerror (errno)));
      return false;
    }
  if (bytes_read == 0)
    return false;

  if (bytes_read != m_data.size())
    {
      err = Error ("short read while reading transport stream (.ts) packet");
      return false;
    }
  if (m_data[0] != 0x47)
    {
      err = Error ("bad packet sync while reading transport (.ts) packet");
      return false;
    }
  return true;
}

Error
TSPacket::write (FILE *f)
{
  size_t bytes_written = fwrite (m_data.data(), 1, m_data.size(), f);
  if (bytes_written != m_data.size())
    return Error ("short write while writing transport stream (.ts) packet");
  return Error (Error::Code::NONE);
}

void
TSPacket::clear (ID id)
{
  // The packet object is reused, so without the zeroing the unused tail of an entry's last packet
  // would carry bytes of the packet before.
  m_data.fill (0);
  auto id_bytes = get_id_bytes (id);
  std::copy (id_bytes.begin(), id_bytes.end(), m_data.begin());
}

std::array<unsigned char, TSPacket::HEADER_SIZE>
TSPacket::get_id_bytes (ID id)
{
  std::array<unsigned char, HEADER_SIZE> bytes {};
  if (id != ID::FILE && id != ID::DATA)
    return bytes;

  const char *type = id == ID::FILE ? "file" : "data";
  // The first four bytes form a transport header with the null PID, so ordinary demultiplexers
  // discard the packet; the other four and the type tell our packets from plain stuffing.
  const unsigned char start[8] = { 0x47, 0x1f, 0xff, 0x10, 'Q', 'L', 'T', 'N' };

  std::copy (start, start + 8, bytes.begin());
  std::copy (type, type + 4, bytes.begin() + 8);
  return bytes;
}

bool
TSPacket::id_eq (size_t pos, unsigned char a, unsigned char b, unsigned char c, unsigned char d) const
{
  return m_data[pos] == a && m_data[pos + 1] == b && m_data[pos + 2] == c && m_data[pos + 3] == d;
}

TSPacket::ID
TSPacket::get_id() const
{
  if (!id_eq (0, 0x47, 0x1f, 0xff, 0x10) || !id_eq (4, 'Q', 'L', 'T', 'N'))
    return ID::NONE;
  if (id_eq (8, 'f', 'i', 'l', 'e'))
    return ID::FILE;
  if (id_eq (8, 'd', 'a', 't', 'a'))
    return ID::DATA;
  return ID::NONE;
}

// The file is read whole at this point, so process does not depend on it any more. The entry is
// queued last, so a failure leaves the queue as it was.
Error
TSWriter::append_file (const std::string& name, const std::string& filename)
{
  StdioFile file;
  if (file.open (filename, "rb"))
    return Error ("unable to open data file");

  std::vector<unsigned char> data;
  unsigned char buffer[65536];
  size_t n;
  while ((n = fread (buffer, 1, sizeof (buffer), file.get())) > 0)
    data.insert (data.end(), buffer, buffer + n);

  // a directory opens fine on some systems, but reading it fails
  if (ferror (file.get()))
    return Error ("unable to read data file");

  m_entries.push_back ({ name, std::move (data) });
  return Error (Error::Code::NONE);
}

// Each pair becomes key, '=', value and a NUL, in the map's key order: a with 1 and b with 2 give
// 8 bytes, a=1, NUL, b=2, NUL. parse_vars splits this form again.
void
TSWriter::append_vars (const std::string& name, const std::map<std::string, std::string>& vars)
{
  std::vector<unsigned char> data;
  for (const auto& [key, value] : vars)
    {
      data.insert (data.end(), key.begin(), key.end());
      data.push_back ('=');
      data.insert (data.end(), value.begin(), value.end());
      data.push_back (0);
    }
  m_entries.push_back ({ name, std::move (data) });
}

void
TSWriter::append_data (const std::string& name, const std::vector<unsigned char>& data)
{
  m_entries.push_back ({ name, data });
}

// Entries already in the input are copied like its other packets and so precede the new ones; with
// equal names, TSReader::find returns the older.
Error
TSWriter::process (const std::string& in_ts, const std::string& out_ts)
{
  /* The input is opened first, and the output without truncation, so that an
   * output naming the input (or a link to it) is refused before it is emptied.
   */
  StdioFile   in_file;
  Error       in_err = in_file.open (in_ts, "rb");
  struct stat in_stat;
  if (!in_err && fstat (fileno (in_file.get()), &in_stat) != 0)
    in_err = Error (strerror (errno));
  if (in_err)
    {
      error ("quiltone: unable to open %s for reading\n", in_ts.c_str());
      return in_err;
    }

  int out_fd = open (out_ts.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  struct stat out_stat;
  bool out_stat_ok = out_fd >= 0 && fstat (out_fd, &out_stat) == 0;
  if (out_stat_ok && out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino)
    {
      close (out_fd);
      error ("quiltone: input and output are the same file\n");
      return Error ("input and output are the same file");
    }
  StdioFile out_file;
  Error     out_err (Error::Code::NONE);
  // Only a regular file is emptied, since ftruncate fails on a pipe.
  if (out_stat_ok && (!S_ISREG (out_stat.st_mode) || ftruncate (out_fd, 0) == 0))
    {
      out_err = out_file.open (out_fd, "wb");   // owns out_fd from here on
    }
  else
    {
      // Read before close, which may change errno.
      out_err = Error (strerror (errno));
      if (out_fd >= 0)
        close (out_fd);
    }
  if (out_err)
    {
      error ("quiltone: unable to open %s for writing\n", out_ts.c_str());
      return out_err;
    }

  TSPacket packet;
  Error    read_err (Error::Code::NONE);
  while (packet.read (in_file.get(), read_err))
    {
      Error write_err = packet.write (out_file.get());
      if (write_err)
        return write_err;
    }
  if (read_err)
    return read_err;

  for (const auto& entry : m_entries)
    {
      // The next free byte in packet. It carries over between the put calls below, so header text,
      // NUL and data follow each other without gaps.
      size_t pos = TSPacket::HEADER_SIZE;
      packet.clear (TSPacket::ID::FILE);

      // Example: 200 bytes named key have the header 200:key, 7 characters, plus the NUL. The FILE
      // packet has room for 188 - 12 = 176 bytes, so 168 data bytes fit in it; the other 32 go
      // into a DATA packet, followed by 144 zeros.
      auto put = [&] (const unsigned char *bytes, size_t n) -> Error {
        while (n > 0)
          {
            size_t count = std::min (n, packet.size() - pos);
            std::copy (bytes, bytes + count, packet.data() + pos);
            pos += count;
            bytes += count;
            n -= count;
            if (pos == packet.size())
              {
                Error err = packet.write (out_file.get());
                if (err)
                  return err;
                packet.clear (TSPacket::ID::DATA);
                pos = TSPacket::HEADER_SIZE;
              }
          }
        return Error (Error::Code::NONE);
      };
      // the header keeps the text form "%zd:%s" (a name is cut at a NUL, as %s does)
      std::string header = string_printf ("%zu:%s", entry.data.size(), entry.name.c_str());

      const unsigned char nul = 0;
      Error err = put (reinterpret_cast<const unsigned char *> (header.data()), header.size());
      if (!err)
        err = put (&nul, 1);
      if (!err)
        err = put (entry.data.data(), entry.data.size());
      // put has already written any packet that became exactly full and set pos back to 12, so
      // only a partly filled one is left to write.
      if (!err && pos > TSPacket::HEADER_SIZE)
        err = packet.write (out_file.get());
      if (err)
        return err;
    }
  // stdio buffers the writes, so a full disk may show only when the rest is flushed on closing.
  if (out_file.close() != 0)
    return Error (string_printf ("error writing transport stream (.ts) file: %s", strerror (errno)));

  return Error (Error::Code::NONE);
}

Error
TSReader::load (const std::string& filename)
{
  StdioFile file;
  if (file.open (filename, "rb", stdin))
    return Error (string_printf ("error opening input .ts '%s'", filename.c_str()));

  return load (file.get());
}

Error
TSReader::load (FILE *f)
{
  // Entries of an earlier load go at once. If reading fails later, those completed before the
  // failure stay.
  m_entries.clear();

  std::vector<unsigned char> buffer;
  Header header;
  bool   header_valid = false;
  bool   bad_header = false;  // the header text ended but did not parse: ignore the rest of this entry
  size_t nul_search_pos = 0;  // the buffer holds no NUL before this position

  TSPacket packet;
  Error    err (Error::Code::NONE);
  while (packet.read (f, err))
    {
      TSPacket::ID id = packet.get_id();
      if (id == TSPacket::ID::NONE)
        continue;

      // A FILE packet starts afresh whatever came before, so an entry that was cut short is
      // dropped instead of being mixed with the next.
      if (id == TSPacket::ID::FILE)
        {
          header_valid = false;
          bad_header = false;
          buffer.clear();
          nul_search_pos = 0;
        }
      if (bad_header)
        continue;

      buffer.insert (buffer.end(), packet.data() + TSPacket::HEADER_SIZE, packet.data() + packet.size());

      if (!header_valid)
        {
          // search only the new bytes, so a header without NUL costs linear time
          if (std::find (buffer.begin() + nul_search_pos, buffer.end(), 0) == buffer.end())
            {
              nul_search_pos = buffer.size();
              continue;
            }
          if (parse_header (header, buffer))
            {
              header_valid = true;
              // The cap keeps a header that announces gigabytes cheap; data that really are larger
              // just grow the buffer. The extra packet leaves room for padding beyond the
              // announced size.
              buffer.reserve (std::min (header.data_size, MAX_DATA_RESERVE) + packet.size());
            }
          else
            {
              bad_header = true;
              buffer.clear();
              continue;
            }
        }
      // parse_header has removed the header text, so only data count. The 200-byte example reaches
      // 168, then 344 bytes, and resize cuts the 144 of padding. An entry of size 0 is complete
      // with its header.
      if (buffer.size() >= header.data_size)
        {
          buffer.resize (header.data_size);
          m_entries.push_back ({ header.name, std::move (buffer) });
          // A moved-from vector has no specified content, hence the explicit clear.
          buffer.clear();
          header_valid = false;
          nul_search_pos = 0;
        }
    }
  if (err)
    return err;

  return Error (Error::Code::NONE);
}

const TSReader::Entry *
TSReader::find (const std::string& name) const
{
  for (const auto& entry : m_entries)
    if (entry.name == name)
      return &entry;
  return nullptr;
}

/* The header text before the first NUL must be: decimal digits (possibly
 * none, meaning 0), a colon, and a name without line ends.
 */
bool
TSReader::parse_header (Header& header, std::vector<unsigned char>& data) const
{
  auto nul = std::find (data.begin(), data.end(), 0);
  if (nul == data.end())
    return false;

  auto   pos = data.begin();
  size_t data_size = 0;
  bool   too_big = false;
  for (; pos != nul && *pos >= '0' && *pos <= '9'; ++pos)
    {
      size_t digit = *pos - '0';
      // Tests whether data_size * 10 + digit exceeds the limit without computing it, as that could
      // wrap. With a limit of 255, 25 followed by 6 is too big, since (255 - 6) / 10 is 24; 25
      // followed by 5 passes.
      if (data_size > (MAX_DATA_SIZE - digit) / 10)
        too_big = true;
      else
        data_size = data_size * 10 + digit;
    }
  if (pos == nul || *pos != ':')
    return false;

  auto name_start = pos + 1;
  if (std::any_of (name_start, nul, [] (unsigned char c) { return c == '\n' || c == '\r'; }))
    return false;

  // more than any file could hold: not a header we wrote
  if (too_big)
    return false;

  header.data_size = data_size;
  header.name.assign (name_start, nul);
  data.erase (data.begin(), nul + 1);
  return true;
}

std::map<std::string, std::string>
TSReader::parse_vars (const std::string& name) const
{
  std::map<std::string, std::string> vars;

  const Entry *entry = find (name);
  if (!entry)
    return vars;

  std::string key, text;
  bool in_value = false;
  for (unsigned char c : entry->data)
    {
      // Only the first '=' of a pair separates: a=b=c is key a with value b=c.
      if (!in_value && c == '=')
        {
          key = text;
          text.clear();
          in_value = true;
        }
      else if (in_value && c == 0)
        {
          // A pair is stored only at its NUL, so an unterminated last one is left out; a repeated
          // key keeps its last value.
          vars[key] = text;
          text.clear();
          in_value = false;
        }
      else
        {
          text += c;
        }
    }
  return vars;
}
