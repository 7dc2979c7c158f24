#pragma once
// Reader rows held packed while a preview waits to walk them: a long file's
// rows are read at once (the history is put in replay order before any row
// is looked at), and as objects they would take many times the text.
//
// A row whose members are all text is kept as one string: its keys named by
// a shared list of the key lists met (a file's rows share one), then each
// value's length and bytes. A row with any other member (a reader's side
// keys) is kept as the object it is. Unpacking gives back the same object,
// members in the same order.
//
// Pure; no file, no lock.
//
//   PackedRows packed;
//   adapter.for_each_row(text, nullptr, [&](ReaderRow& row) { packed.push(row); });
//   for (std::size_t i = 0; i < packed.size(); ++i) walk(packed.take(i));

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/template_cells.h"

namespace marrowkit::imports {

class PackedRows {
 public:
  // Keeps the row (its object is left empty).
  void push(ReaderRow& row);
  std::size_t size() const { return rows_.size(); }
  // The row as it was pushed, without letting it go.
  ReaderRow row(std::size_t i) const;
  // The row as it was pushed; what held it is given back. A row is taken once.
  ReaderRow take(std::size_t i);
  // Whether some row has a member `key`.
  bool any_has(std::string_view key) const;

 private:
  struct Packed {
    std::int64_t number = 0;
    std::uint32_t keys = 0;  // index into key_lists_
    std::string values;      // per key: its length (7 bits a byte, low first), then its bytes
    std::unique_ptr<JsonObject> whole;  // a row with members that are not text
  };
  ReaderRow unpack(const Packed& packed) const;

  std::vector<std::vector<std::string>> key_lists_;
  std::map<std::vector<std::string>, std::uint32_t, std::less<>> key_list_index_;
  std::vector<Packed> rows_;
};

}  // namespace marrowkit::imports
