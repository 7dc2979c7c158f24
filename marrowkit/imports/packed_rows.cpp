/*
 * Packs a text-only row by writing its values into one string and its keys into a list shared with
 * rows of the same columns. push picks the form of a row, and unpack reads the values back in the
 * order of that list, for both row and take. Packed rows name their list by index, so key_lists_
 * must not be reordered or shortened.
 */
#include "marrowkit/imports/packed_rows.h"

#include <algorithm>
#include <stdexcept>

namespace marrowkit::imports {

namespace {

// A length of 300 becomes 0xAC (its low 7 bits, 44, with the high bit for "more follows"), then
// 0x02. The body runs before the test, so 0 still takes one byte.
void append_length(std::string& out, std::size_t length) {
  do {
    const unsigned char low = length & 0x7F;
    length >>= 7;
    out.push_back(static_cast<char>(length ? low | 0x80 : low));
  } while (length);
}

std::size_t read_length(std::string_view bytes, std::size_t& at) {
  std::size_t length = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(bytes.at(at++));
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return length;
  }
}

}  // namespace

void PackedRows::push(ReaderRow& row) {
  Packed packed;
  packed.number = row.first;
  JsonObject& object = row.second;
  // Also true for an object with no members, which is packed with an empty key list.
  const bool all_text =
      std::all_of(object.begin(), object.end(), [](const auto& member) { return member.value().is_string(); });
  if (!all_text) {
    packed.whole = std::make_unique<JsonObject>(std::move(object));
    rows_.push_back(std::move(packed));
    return;
  }
  std::vector<std::string> keys;
  keys.reserve(object.size());
  std::size_t bytes = 0;
  for (const auto& member : object) {
    keys.emplace_back(member.key());
    // The two extra bytes hold the length of a value up to 16383 bytes; beyond that the string
    // just grows.
    bytes += member.value().get_string().size() + 2;
  }
  // Order counts: "ticker, shares" and "shares, ticker" are two lists, which keeps each row's
  // member order.
  auto known = key_list_index_.find(keys);
  if (known == key_list_index_.end()) {
    key_lists_.push_back(keys);
    known = key_list_index_.emplace(std::move(keys), static_cast<std::uint32_t>(key_lists_.size() - 1)).first;
  }
  packed.keys = known->second;
  packed.values.reserve(bytes);
  for (const auto& member : object) {
    const JsonString& value = member.value().get_string();
    append_length(packed.values, value.size());
    packed.values.append(value.data(), value.size());
  }
  JsonObject().swap(object);
  rows_.push_back(std::move(packed));
}

ReaderRow PackedRows::unpack(const Packed& packed) const {
  if (packed.whole) return {packed.number, *packed.whole};
  const std::vector<std::string>& keys = key_lists_.at(packed.keys);
  JsonObject object;
  object.reserve(keys.size());
  std::size_t at = 0;
  const std::string_view bytes = packed.values;
  for (const std::string& key : keys) {
    const std::size_t length = read_length(bytes, at);
    // Compared with what remains, because at + length could overflow.
    if (length > bytes.size() - at) throw std::logic_error("A packed row is shorter than its keys.");
    object.emplace(key, bytes.substr(at, length));
    at += length;
  }
  return {packed.number, std::move(object)};
}

ReaderRow PackedRows::row(std::size_t i) const { return unpack(rows_.at(i)); }

ReaderRow PackedRows::take(std::size_t i) {
  // The slot stays in rows_, so size() and the other indices hold while rows are taken.
  Packed& packed = rows_.at(i);
  ReaderRow out;
  if (packed.whole) {
    out = {packed.number, std::move(*packed.whole)};
    packed.whole.reset();
  } else {
    out = unpack(packed);
    std::string().swap(packed.values);
  }
  return out;
}

// Key lists outlast take(), so a packed row's columns still count afterwards; a key found only in
// a whole row stops counting once that row is taken.
bool PackedRows::any_has(std::string_view key) const {
  for (const auto& keys : key_lists_)
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
  return std::any_of(rows_.begin(), rows_.end(),
                     [&](const Packed& packed) { return packed.whole && packed.whole->contains(key); });
}

}  // namespace marrowkit::imports
