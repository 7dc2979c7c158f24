#pragma once
// The text of a read model one of whose lists holds rows, each row a long
// value (a record's status, say) followed by a few keys of the row's own:
// the answer shares each value's text instead of copying it into its own.
//
// Each value's text comes from the caller's `RowValueText` (which may keep it
// in the record cache, record_cache.h, so that the next answer shares it
// too). Those of many rows are made on a few threads at once, and they may be
// started on a thread of their own (`RowTextsMade::start`) while the caller
// reads the rest of its model, to be taken when the text is written. A row
// whose own keys are keys of its value too is written whole instead, its
// value's members then its own.
//
// Owns no file and takes no lock of its own; `RowValueText` may take the
// locks it needs and must be safe to run for different rows at once. The
// rows' values are only read, and must outlive what is made from them (the
// started texts keep alive what they are handed).
//
//   storage::RowTextsMade made = storage::RowTextsMade::start(rows, stubs, text_of, kept, values);
//   ... the rest of the model is read ...
//   storage::write_with_rows(out, model, extra, "rows", rows, text_of, made);

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/text_pieces.h"

namespace marrowkit::storage {

// A row: its name (a ticker, say) and its value, an object.
using Row = std::pair<std::string, const Json*>;
using Rows = std::vector<Row>;

// The compact text of a row's value, its closing brace included, in one
// shape of it (write_json(value, {sort_keys = false}), say).
using RowValueText = std::function<core::SharedText(const Row& row)>;

// One row's text: its value's text less the closing brace (`kept`), then the
// row's own keys and the closing brace (`added`).
struct RowText {
  std::string name;
  core::SharedText kept;
  std::string added;
  // The same bytes.
  bool same_as(const RowText& other) const;
};
// Writes the row at `index` of the list into `out`; without one, each row is
// written as its text stands (kept, then added).
using RowWriter = std::function<void(core::TextPieces& out, std::size_t index, RowText&& row)>;

// The texts of rows' values made while the caller goes on.
class RowTextsMade {
 public:
  RowTextsMade() = default;  // nothing made

  // Starts text_of(rows[i]) for every row whose own keys (`stubs[i]`) are
  // none of its value's, on a thread of its own (with helpers for many
  // rows), unless `ready(rows[i])` says every such text is had at once
  // already, or no thread is to be had. `keep_alive` keeps the rows' values
  // alive meanwhile.
  static RowTextsMade start(const Rows& rows, const JsonArray& stubs, RowValueText text_of,
                            const std::function<bool(const Row& row)>& ready, std::shared_ptr<const void> keep_alive);

  // The texts, one per row (none where a row takes none), once made;
  // rethrows the error that stopped them, if one did. Nothing when none were
  // started.
  const std::vector<core::SharedText>* texts() const { return texts_.valid() ? &texts_.get() : nullptr; }

 private:
  std::shared_future<std::vector<core::SharedText>> texts_;
};

// Appends write_json(model, {sort_keys = false}) to `out`, with `extra`'s
// members in place of the model's of the same key and the others after its
// own, and the list at `list_key` (one object of the row's own keys per row)
// written with each row its value followed by those keys: rows[i] is row i's
// name and value, its text text_of(rows[i]) (taken from `made` where it has
// it) shared, never copied.
void write_with_rows(core::TextPieces& out, const JsonObject& model, const JsonObject& extra,
                     std::string_view list_key, const Rows& rows, const RowValueText& text_of,
                     const RowTextsMade& made = {}, const RowWriter& write_row = {});

}  // namespace marrowkit::storage
