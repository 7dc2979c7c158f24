#pragma once
// A store's text made from the text written before: for a store (a JSON
// object) with one long list whose items, once written, change only in a
// few named members (a ledger's events, whose days and reversal mark may
// move), a change that appends an item writes only that item and the
// store's other members afresh. The text of every item whose named members
// (and member count) are as they were is taken over from the earlier text
// without being copied. The result is byte for byte store_text of
// core/json_io.h (sorted keys, two-space indent, final newline); builds
// with assertions check every such text against the whole serialiser.
//
// Owns: `StoreText` (the text, held in pieces that may share the memory of
// earlier texts, and where each item of the list stands in it), its making,
// its atomic write and the check that a file holds it. Writes only the file
// it is given, through atomic_write_pieces (primitives.h); takes no lock
// (the caller holds the store's). A long list made without an earlier text
// is written on a few threads at once; a write that has something to do
// beside it runs that on a thread of its own.
//
//   const ListOfItems events{"events", {"id", "date", "reversed_by"}};
//   StoreText first = store_text_of(record, events);
//   write_store_text(path, first, {}, env);
//   StoreText next = store_text_of(changed, events, &first);  // only what changed is written
//   if (store_text_holds(path, next, env)) ...                // the file is exactly this text

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::storage {

// The store's long list: its member's key, and the members of an item that
// may change once it is written (an item's other members never do).
struct ListOfItems {
  std::string_view key;
  std::vector<std::string_view> changing;
};

// What of an item may change once written, with its member count; empty
// for what is not an object (always written afresh).
std::string item_marks(const boost::json::value& item, const ListOfItems& list);

// A store's text in the store form, held as pieces.
struct StoreText {
  struct Piece {
    std::shared_ptr<const std::string> holder;  // the memory the piece is in
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  struct Item {
    std::size_t offset = 0;  // of the item's "{" in the text
    std::size_t length = 0;  // to its "}" included
    std::string marks;       // item_marks when written
  };
  std::vector<Piece> pieces;
  std::vector<std::size_t> starts;  // where each piece starts in the text
  std::size_t size = 0;
  std::vector<Item> items;  // of the long list, in order
  // This text's number in the process, and that of the text it was made
  // from (0: none): a text made from another is the store's next version.
  std::uint64_t serial = 0;
  std::uint64_t previous_serial = 0;
  // For a text made from none (the store was parsed from its file), the
  // SHA-256 digest of the bytes it was parsed from, when the caller noted it.
  std::string previous_digest;

  // The pieces' bytes, in order.
  std::vector<std::string_view> views() const;
  // The whole text in one string.
  std::string flat() const;
  bool equals(std::string_view bytes) const;
};

// The text of `store` (a JSON object) in the store form; the text of an
// item of `list` whose marks are those it had in `previous` (of the same
// store, its item at the same place) is taken from there without a copy.
StoreText store_text_of(const boost::json::object& store, const ListOfItems& list,
                        const StoreText* previous = nullptr);

// Writes `text` to `path` (atomic_write_pieces). `beside`, when given, runs
// once before this returns: for a long text on a thread of its own while
// the text is written (it must not change what the text was made from in
// a way the write would see: the write reads only the text), else after
// the write. A failure of the write is what reaches the caller; one of
// `beside`, only when the write succeeded.
void write_store_text(const std::filesystem::path& path, const StoreText& text,
                      const std::function<void()>& beside, const platform::Env& env);

// Whether the file at `path` holds exactly `text` (store_holds, primitives.h).
bool store_text_holds(const std::filesystem::path& path, const StoreText& text, const platform::Env& env);

}  // namespace marrowkit::storage
