// The watermark key and the keyed AES-128 generator that drives every
// pseudo-random choice of the mark.
#pragma once

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Key
{
  std::vector<unsigned char> m_aes_key;
  std::string                m_name;
public:
  static constexpr size_t SIZE = 16;

  Key();
  Key (const Key& other);
  Key& operator= (const Key& other);
  bool operator== (const Key& other) const;
  ~Key();

  const unsigned char *aes_key() const;
  const std::string&   name() const;

  void set_test_key (unsigned long long n);
  void load_key (const std::string& filename);
};

/* Whether path ("-" never) names a key file that load_key() read, by device
 * and inode, so through any link: an output there would destroy the key. */
bool key_file_read (const std::string& path);

// Owns one libgcrypt cipher handle.
class CipherHandle
{
  gcry_cipher_hd_t m_handle = nullptr;
public:
  CipherHandle() = default;
  ~CipherHandle();
  CipherHandle (const CipherHandle&) = delete;
  CipherHandle& operator= (const CipherHandle&) = delete;

  gcry_cipher_hd_t* out() { return &m_handle; }
  gcry_cipher_hd_t  get() const { return m_handle; }
};

class Random
{
public:
  // Only the low 8 bits enter the seed block; 0 is never used.
  enum class Stream {
    data_up_down   = 1,
    sync_up_down   = 2,
    speed_clip     = 3,
    mix_entries    = 4,
    bit_order      = 5,
    frame_position = 6
  };
  typedef uint64_t result_type;

  Random (const Key& key, uint64_t seed, Stream stream);
  ~Random();
  Random (const Random&) = delete;
  Random& operator= (const Random&) = delete;

  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return UINT64_MAX; }

  void     seed (uint64_t seed, Stream stream);
  uint64_t operator()();
  double   random_double();

  // Keyed in-place permutation: one draw per element, the last included,
  // so embedder and detector stay in step whatever the vector holds.
  template<class T> void
  shuffle (std::vector<T>& v)
  {
    const uint64_t n = v.size();
    for (uint64_t i = 0; i < n; i++)
      {
        uint64_t j = i + (*this)() % (n - i);
        std::swap (v[i], v[j]);
      }
  }

  static std::string gen_key();
  static uint64_t    seed_from_hash (const std::vector<float>& samples);
private:
  // declared in this order so that the CTR handle is closed first
  CipherHandle          m_ecb_handle;
  CipherHandle          m_ctr_handle;
  std::vector<uint64_t> m_buffer;
  size_t                m_buffer_pos = 0;

  void        refill_buffer();
  static void die_on_error (const char *call_name, gcry_error_t err);
};

void     gcrypt_init();
void     uint64_to_buffer (uint64_t value, unsigned char *out);
uint64_t uint64_from_buffer (unsigned char *in);

// key-file tokenizer and its character classes
bool string_chars (char c);
bool white_space (char c);
bool tokenize (const std::string& line, std::vector<std::string>& tokens);
