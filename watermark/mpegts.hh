// Named side data (files, byte blocks, key=value sets) carried inside an
// MPEG transport stream, in null-PID packets appended after the stream's own.
#pragma once

#include "utils.hh"

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// One packet as it stands in the stream: 12 bytes that mark its kind, then 176 bytes of payload.
// ID::NONE stands for each packet that carries neither of our marks.
class TSPacket
{
public:
  enum class ID { FILE = 0, DATA = 1, NONE = 2 };

  static constexpr size_t SIZE = 188;
  static constexpr size_t HEADER_SIZE = 12;
  static constexpr size_t PAYLOAD_SIZE = SIZE - HEADER_SIZE;

  bool  read (FILE *f, Error& err);
  Error write (FILE *f);
  void  clear (ID id);
  ID    get_id() const;

  static std::array<unsigned char, HEADER_SIZE> get_id_bytes (ID id);

  // There is no bounds check: pos + 3 must stay below SIZE.
  bool id_eq (size_t pos, unsigned char a, unsigned char b, unsigned char c, unsigned char d) const;

  unsigned char       *data()       { return m_data.data(); }
  const unsigned char *data() const { return m_data.data(); }
  size_t               size() const { return m_data.size(); }

  unsigned char&       operator[] (size_t n)       { return m_data[n]; }
  const unsigned char& operator[] (size_t n) const { return m_data[n]; }
private:
  std::array<unsigned char, SIZE> m_data {};
};

// Nothing reaches a file until process runs, which writes the entries in the order they were
// added.
class TSWriter
{
public:
  struct Entry
  {
    std::string                name;
    std::vector<unsigned char> data;
  };

  Error append_file (const std::string& name, const std::string& filename);
  void  append_vars (const std::string& name, const std::map<std::string, std::string>& vars);
  void  append_data (const std::string& name, const std::vector<unsigned char>& data);
  Error process (const std::string& in_ts, const std::string& out_ts);
private:
  std::vector<Entry> m_entries;
};

class TSReader
{
public:
  struct Entry
  {
    std::string                name;
    std::vector<unsigned char> data;
  };
  // Parsed from the text before an entry's data; data_size tells load how many bytes to collect.
  struct Header
  {
    std::string name;
    size_t      data_size = 0;
  };

  Error load (const std::string& filename);
  Error load (FILE *f);

  const std::vector<Entry>& entries() const { return m_entries; }
  // Returns the first entry of that name, or null. The pointer leads into m_entries, so the next
  // load invalidates it.
  const Entry *find (const std::string& name) const;

  std::map<std::string, std::string> parse_vars (const std::string& name) const;

  // On success the header text and its NUL are removed from data; on failure both arguments stay
  // unchanged.
  bool parse_header (Header& header, std::vector<unsigned char>& data) const;
private:
  std::vector<Entry> m_entries;
};
