#include "random.hh"
#include "stdiofile.hh"
#include "utils.hh"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <sys/types.h>

static_assert (sizeof (QUILTONE_DEFAULT_KEY) == 2 * Key::SIZE + 1,
               "QUILTONE_DEFAULT_KEY must be 32 hex digits");

// Clears key material; the volatile stores cannot be dropped as dead writes.
static void
wipe (void *data, size_t size)
{
  volatile unsigned char *p = static_cast<unsigned char *> (data);
  while (size--)
    *p++ = 0;
}

/* The library ends the process on failures it cannot return to the caller,
 * among them no memory for its own setup. Out of memory is reported as
 * anywhere else; on anything else the library goes on to its own report and
 * abort. */
static void
gcrypt_fatal_error (void *, int code, const char *)
{
  if (gcry_err_code (code) != GPG_ERR_ENOMEM)
    return;

  report_out_of_memory();
  // it may be called on any thread: only the quick exit handlers run (unfinished outputs are removed)
  fflush (stdout);
  quick_exit (1);
}

void
gcrypt_init()
{
  // generators may be created on several detection threads at once
  static std::once_flag once;
  std::call_once (once, [] {
    gcry_set_fatalerror_handler (gcrypt_fatal_error, nullptr);
    if (!gcry_check_version (GCRYPT_VERSION))
      {
        error ("quiltone: libgcrypt version mismatch\n");
        exit (1);
      }
    gcry_control (GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control (GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

void
uint64_to_buffer (uint64_t value, unsigned char *out)
{
  for (int i = 7; i >= 0; i--)
    {
      out[i] = value & 0xff;
      value >>= 8;
    }
}

uint64_t
uint64_from_buffer (unsigned char *in)
{
  uint64_t value = 0;
  for (int i = 0; i < 8; i++)
    value = (value << 8) | in[i];
  return value;
}

/* ---------------------------------------------------------------- Key */

Key::Key() :
  m_aes_key (hex_str_to_vec (QUILTONE_DEFAULT_KEY))
{
  assert (m_aes_key.size() == SIZE);
}

Key::Key (const Key& other) = default;

Key&
Key::operator= (const Key& other)
{
  // same size on both sides, so the bytes are copied in place and no
  // unwiped old storage is released
  m_aes_key = other.m_aes_key;
  m_name    = other.m_name;
  return *this;
}

bool
Key::operator== (const Key& other) const
{
  return m_aes_key == other.m_aes_key && m_name == other.m_name;
}

Key::~Key()
{
  wipe (m_aes_key.data(), m_aes_key.size());
}

const unsigned char *
Key::aes_key() const
{
  assert (m_aes_key.size() == SIZE);
  return m_aes_key.data();
}

const std::string&
Key::name() const
{
  return m_name;
}

void
Key::set_test_key (unsigned long long n)
{
  uint64_to_buffer (n, m_aes_key.data());
  m_name = string_printf ("test-key-%lld", static_cast<long long> (n));
}

bool
string_chars (char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == ':' || c == '=' || c == '/' || c == '-' || c == '_';
}

bool
white_space (char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool
tokenize (const std::string& line, std::vector<std::string>& tokens)
{
  enum class State { IDLE, WORD, QUOTED, ESCAPE, COMMENT };

  tokens.clear();

  // the extra line feed ends a word that runs up to the end of the text
  std::string text = line + "\n";
  std::string word;
  State       state = State::IDLE;
  for (char c : text)
    {
      if (state == State::IDLE && string_chars (c))
        {
          word = c;
          state = State::WORD;
        }
      else if (state == State::IDLE && c == '"')
        {
          word.clear();
          state = State::QUOTED;
        }
      else if (state == State::IDLE && white_space (c))
        {
        }
      else if (state == State::WORD && string_chars (c))
        {
          word += c;
        }
      else if (state == State::WORD && white_space (c))
        {
          tokens.push_back (word);
          state = State::IDLE;
        }
      else if (state == State::QUOTED && c == '"')
        {
          tokens.push_back (word);
          state = State::IDLE;
        }
      else if (state == State::QUOTED && c == '\\')
        {
          state = State::ESCAPE;
        }
      else if (state == State::QUOTED)
        {
          word += c;
        }
      else if (state == State::ESCAPE)
        {
          word += c;
          state = State::QUOTED;
        }
      else if ((state == State::IDLE || state == State::WORD) && c == '#')
        {
          state = State::COMMENT;
        }
      else if (state == State::COMMENT)
        {
        }
      else
        {
          return false;
        }
    }
  return state == State::IDLE || state == State::COMMENT;
}

// Reads one line, or the first 1023 bytes of a longer one (the rest comes as
// the next piece). NUL bytes are kept, so they cannot hide the rest of a line.
static bool
read_line_piece (FILE *file, std::string& piece)
{
  constexpr size_t max_piece = 1023;

  piece.clear();
  while (piece.size() < max_piece)
    {
      int c = getc (file);
      if (c == EOF)
        break;
      piece += char (c);
      if (c == '\n')
        break;
    }
  return !piece.empty();
}

namespace {
// the key files read so far, as device and inode
std::vector<std::pair<dev_t, ino_t>> key_files;
}

bool
key_file_read (const std::string& path)
{
  struct stat st;
  if (path == "-" || stat (path.c_str(), &st) != 0)
    return false;
  return std::find (key_files.begin(), key_files.end(), std::make_pair (st.st_dev, st.st_ino)) != key_files.end();
}

void
Key::load_key (const std::string& filename)
{
  StdioFile file;
  if (file.open (filename, "r"))
    {
      error ("quiltone: error opening key file: '%s'\n", filename.c_str());
      exit (1);
    }
  struct stat st;
  if (fstat (fileno (file.get()), &st) == 0)
    key_files.emplace_back (st.st_dev, st.st_ino);

  size_t slash = filename.find_last_of ("/\\");
  m_name = slash == std::string::npos ? filename : filename.substr (slash + 1);

  int                      line_number = 1;
  int                      key_count = 0;
  std::string              line;
  std::vector<std::string> tokens;
  while (read_line_piece (file.get(), line))
    {
      bool accepted = false;
      if (tokenize (line, tokens))
        {
          if (tokens.size() == 2 && tokens[0] == "key")
            {
              std::vector<unsigned char> bytes = hex_str_to_vec (tokens[1]);
              if (bytes.size() != SIZE)
                {
                  error ("quiltone: wrong key length in key file '%s', line %d\n"
                         " => required key length is %zd bits\n",
                         filename.c_str(), line_number, ssize_t (SIZE * 8));
                  exit (1);
                }
              m_aes_key = bytes;
              key_count++;
              accepted = true;
            }
          else if (tokens.size() == 2 && tokens[0] == "name")
            {
              m_name = tokens[1];
              accepted = true;
            }
          else if (tokens.empty())
            {
              accepted = true;
            }
        }
      if (!accepted)
        {
          error ("quiltone: parse error in key file '%s', line %d\n", filename.c_str(), line_number);
          exit (1);
        }
      line_number++;
    }
  // a read failure (a directory, an I/O error) must not pass for the end of a valid file
  bool read_failed = ferror (file.get());
  file.close();
  if (read_failed)
    {
      error ("quiltone: error reading key file: '%s'\n", filename.c_str());
      exit (1);
    }
  if (key_count > 1)
    {
      error ("quiltone: key file '%s' contains more than one key\n", filename.c_str());
      exit (1);
    }
  if (key_count == 0)
    {
      error ("quiltone: key file '%s' contains no key\n", filename.c_str());
      exit (1);
    }
}

/* ------------------------------------------------------------- Random */

CipherHandle::~CipherHandle()
{
  if (m_handle)
    gcry_cipher_close (m_handle);
}

Random::Random (const Key& key, uint64_t seed, Stream stream)
{
  gcrypt_init();

  die_on_error ("gcry_cipher_open", gcry_cipher_open (m_ctr_handle.out(), GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CTR, 0));
  die_on_error ("gcry_cipher_setkey", gcry_cipher_setkey (m_ctr_handle.get(), key.aes_key(), Key::SIZE));

  die_on_error ("gcry_cipher_open", gcry_cipher_open (m_ecb_handle.out(), GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_ECB, 0));
  die_on_error ("gcry_cipher_setkey", gcry_cipher_setkey (m_ecb_handle.get(), key.aes_key(), Key::SIZE));

  this->seed (seed, stream);
}

Random::~Random() = default;

void
Random::seed (uint64_t seed, Stream stream)
{
  m_buffer_pos = 0;
  m_buffer.clear();

  unsigned char block[16] = { 0, };
  uint64_to_buffer (seed, block);
  block[8] = static_cast<int> (stream) & 0xff;

  unsigned char counter[16];
  die_on_error ("gcry_cipher_encrypt", gcry_cipher_encrypt (m_ecb_handle.get(), counter, sizeof counter, block, sizeof block));
  die_on_error ("gcry_cipher_setctr", gcry_cipher_setctr (m_ctr_handle.get(), counter, sizeof counter));
}

void
Random::refill_buffer()
{
  // 16 counter blocks per call; the library carries the 128-bit counter on
  constexpr size_t n_bytes = 256;

  unsigned char zeros[n_bytes] = { 0, };
  unsigned char stream[n_bytes];
  die_on_error ("gcry_cipher_encrypt", gcry_cipher_encrypt (m_ctr_handle.get(), stream, n_bytes, zeros, n_bytes));

  m_buffer.resize (n_bytes / 8);
  for (size_t i = 0; i < m_buffer.size(); i++)
    m_buffer[i] = uint64_from_buffer (stream + 8 * i);
  m_buffer_pos = 0;
}

uint64_t
Random::operator()()
{
  if (m_buffer_pos == m_buffer.size())
    refill_buffer();
  return m_buffer[m_buffer_pos++];
}

double
Random::random_double()
{
  // value * 2^-64: values from 2^64 - 1024 on round up to exactly 1.0
  return static_cast<double> ((*this)()) * 0x1p-64;
}

std::string
Random::gen_key()
{
  gcrypt_init();

  std::vector<unsigned char> bytes (Key::SIZE);
  gcry_randomize (bytes.data(), bytes.size(), GCRY_VERY_STRONG_RANDOM);
  std::string hex = vec_to_hex_str (bytes);
  wipe (bytes.data(), bytes.size());
  return hex;
}

uint64_t
Random::seed_from_hash (const std::vector<float>& samples)
{
  // harmless when a generator already did it, and keeps the library from
  // being used uninitialised by any future caller
  gcrypt_init();

  // little-endian IEEE single precision on every host, so the seed is portable
  std::vector<unsigned char> bytes (samples.size() * 4);
  for (size_t i = 0; i < samples.size(); i++)
    {
      uint32_t bits;
      static_assert (sizeof bits == sizeof samples[i]);
      memcpy (&bits, &samples[i], sizeof bits);
      for (size_t b = 0; b < 4; b++)
        bytes[4 * i + b] = (bits >> (8 * b)) & 0xff;
    }
  unsigned char digest[20];
  gcry_md_hash_buffer (GCRY_MD_SHA1, digest, bytes.data(), bytes.size());
  return uint64_from_buffer (digest);
}

void
Random::die_on_error (const char *call_name, gcry_error_t err)
{
  /* Generators are made in detection jobs too: out of memory goes to the
   * caller (as any allocation's would), not out of the process from there. */
  if (gcry_err_code (err) == GPG_ERR_ENOMEM)
    throw std::bad_alloc();
  if (err)
    {
      error ("%s failed: %s/%s\n", call_name, gcry_strsource (err), gcry_strerror (err));
      exit (1);
    }
}
