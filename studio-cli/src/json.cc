/*
 * Takes JSON values apart without needing more memory, and reads members leniently. A finished
 * value goes through retire, which parks it in one process-wide slot under a mutex and dismantles
 * the one parked before. The readers are layered: find_member locates, the as_ functions check and
 * convert the type, the find_ functions join the two, and the member_ functions add the fallback.
 */
#include "json.hh"

#include <cmath>
#include <limits>
#include <mutex>
#include <new>

namespace json {

// ---------------------------------------------------------------- disposal

void
dismantle (Value& value) noexcept
{
  // Replies nest at most MAX_DEPTH deep, and the values the program builds
  // itself far less, so the recursion stays shallow.
  if (value.is_array())
    {
      auto& elements = value.get_ref<Value::array_t&>();
      for (auto& element : elements)
        if (element.is_structured())
          dismantle (element);
      // By now the nested containers are empty, so destroying the elements needs no stack of
      // pending values.
      elements.clear();
    }
  else if (value.is_object())
    {
      auto& members = value.get_ref<Value::object_t&>();
      for (auto& member : members)
        if (member.second.is_structured())
          dismantle (member.second);
      members.clear();
    }
}

void
set_member (Value& object, const std::string& key, Value&& value)
{
  // Indexing makes a null member when the key is new. If that throws, value still belongs to the
  // caller, who can dismantle it.
  Value& member = object[key];
  dismantle (member);
  member = std::move (value);
}

namespace {

std::mutex retired_mutex;  // the tests run the fake application in a thread of their own
Value     *retired = nullptr;  // made once, never freed

// The caller must hold retired_mutex, which is not recursive; hence this variant for retire, which
// has locked it already.
void
release_retired_locked() noexcept
{
  if (retired)
    {
      dismantle (*retired);
      *retired = nullptr;
    }
}

}  // namespace

void
retire (Value& value) noexcept
{
  if (!value.is_structured())
    return;  // its destructor is cheap
  std::lock_guard lock (retired_mutex);
  // The old value goes first, so the slot never holds two.
  release_retired_locked();
  if (!retired)
    retired = new (std::nothrow) Value();
  // The move leaves the caller's value null, so its destructor has nothing to do. Without a slot
  // the value is dismantled at once.
  if (retired)
    *retired = std::move (value);
  else
    dismantle (value);
}

void
release_retired() noexcept
{
  std::lock_guard lock (retired_mutex);
  release_retired_locked();
}

// ---------------------------------------------------------------- lenient member readers

std::optional<int64_t>
as_int (const Value& value)
{
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and
  // reading those as int64_t would wrap: 9223372036854775808 must give nothing, not a negative
  // number.
  if (value.is_number_unsigned())
    {
      uint64_t u = value.get<uint64_t>();
      if (u <= uint64_t (std::numeric_limits<int64_t>::max()))
        return int64_t (u);
      return std::nullopt;
    }
  if (value.is_number_integer())
    return value.get<int64_t>();
  return std::nullopt;
}

std::optional<double>
as_number (const Value& value)
{
  // The order matters as in as_int: 18446744073709551615 read as signed would become -1.
  if (value.is_number_unsigned())
    return double (value.get<uint64_t>());
  if (value.is_number_integer())
    return double (value.get<int64_t>());
  if (value.is_number_float())
    return value.get<double>();
  return std::nullopt;
}

std::optional<std::string>
as_string (const Value& value)
{
  if (value.is_string())
    return value.get<std::string>();
  return std::nullopt;
}

const Value *
find_member (const Value& object, std::string_view key)
{
  if (!object.is_object())
    return nullptr;
  auto it = object.find (std::string (key));
  // The pointer leads into object and holds only until that member is removed or the object ends.
  return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t>
find_int (const Value& object, std::string_view key)
{
  const Value *member = find_member (object, key);
  return member ? as_int (*member) : std::nullopt;
}

std::optional<double>
find_number (const Value& object, std::string_view key)
{
  const Value *member = find_member (object, key);
  return member ? as_number (*member) : std::nullopt;
}

std::optional<std::string>
find_string (const Value& object, std::string_view key)
{
  const Value *member = find_member (object, key);
  return member ? as_string (*member) : std::nullopt;
}

std::optional<bool>
find_bool (const Value& object, std::string_view key)
{
  const Value *member = find_member (object, key);
  if (member && member->is_boolean())
    return member->get<bool>();
  return std::nullopt;
}

const Value *
find_array (const Value& object, std::string_view key)
{
  const Value *member = find_member (object, key);
  return member && member->is_array() ? member : nullptr;
}

int64_t
member_int (const Value& object, std::string_view key, int64_t fallback)
{
  return find_int (object, key).value_or (fallback);
}

double
member_number (const Value& object, std::string_view key, double fallback)
{
  return find_number (object, key).value_or (fallback);
}

std::string
member_string (const Value& object, std::string_view key, std::string_view fallback)
{
  auto member = find_string (object, key);
  return member ? std::move (*member) : std::string (fallback);
}

bool
member_bool (const Value& object, std::string_view key, bool fallback)
{
  return find_bool (object, key).value_or (fallback);
}

int32_t
low_i32 (int64_t value)
{
  // Going through unsigned drops the high bits: 4294967295 gives -1, and 4294967296 gives 0.
  return int32_t (uint32_t (uint64_t (value)));
}

int64_t
clamp_to_i64 (double value)
{
  if (std::isnan (value))
    return 0;
  // The largest int64_t has no exact double, so the test is against 2^63, the first value too
  // large. -2^63 does fit, hence the strict comparison below. Casting anything outside would be
  // undefined; inside, the fraction is cut off, so -2.7 gives -2.
  if (value >= 9223372036854775808.0)
    return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0)
    return std::numeric_limits<int64_t>::min();
  return int64_t (value);
}


}  // namespace json
