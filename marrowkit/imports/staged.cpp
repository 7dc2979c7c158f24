/*
 * Keeps the rows of a stage as compact JSON text, packed into large blocks, and writes the whole
 * stage from them in two forms. The answer form passes the blocks on as they stand, while the
 * store form reads back and indents one row at a time, emptying its buffer into a sink as it
 * fills. In a StagedPreview the "rows" member only marks the place: its own value is ignored and
 * the kept rows are put there. Without that member no rows are written.
 */
#include "marrowkit/imports/staged.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "marrowkit/core/errors.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::imports {

namespace {

// Rows are joined into blocks of about this many bytes.
constexpr std::size_t BLOCK_BYTES = std::size_t{4} << 20;
// A stage's store text is handed on in pieces of about this many bytes.
constexpr std::size_t PIECE_BYTES = std::size_t{4} << 20;

constexpr std::string_view ROWS_KEY = "rows";

void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(store_form_options().indent), ' ');
}

void key_text(std::string& out, std::string_view key, const JsonWriteOptions& options) {
  write_json_at(out, Json(key), options, 0);
  out.append(options.key_separator);
}

// Does nothing below the piece size, so a remainder can still be in `out` when the writers return,
// and their caller has to pass it on.
void hand_on(std::string& out, const TextSink& sink, std::size_t piece_bytes) {
  if (out.size() < piece_bytes) return;
  sink(out);
  out.clear();
}

}  // namespace

// The row must be in the answer form here, because `answer_into` sends the blocks out unchanged.
void StagedRows::push(const Json& row) {
  std::string text;
  write_json_at(text, row, answer_form_options(), 0);
  push_text(text);
}

// The text is not checked to be JSON; a bad one only shows when `row` parses it. Lengths are kept
// in 32 bits, hence the limit.
void StagedRows::push_text(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - 1)
    throw std::length_error("A stage row is too long to keep.");
  std::string* block = blocks_.empty() ? nullptr : blocks_.back().get();
  const bool joins = block && !block->empty();
  // The 1 counts the joining comma. With 4,194,000 bytes in the block, a row of 303 fills it to
  // exactly 4 MiB and joins, while one of 304 opens a new block. A row longer than a block gets
  // one to itself.
  if (!block || (joins && block->size() + 1 + text.size() > BLOCK_BYTES)) {
    blocks_.push_back(std::make_shared<std::string>());
    block = blocks_.back().get();
    block->reserve(std::min(BLOCK_BYTES, std::max<std::size_t>(text.size(), 4096)));
  } else if (joins) {
    block->push_back(',');
  }
  // The offset is taken after the comma was added, so a span covers the row alone: after a first
  // row of 10 bytes, the second starts at 11.
  Span span;
  span.block = static_cast<std::uint32_t>(blocks_.size() - 1);
  span.offset = static_cast<std::uint32_t>(block->size());
  span.length = static_cast<std::uint32_t>(text.size());
  block->append(text);
  spans_.push_back(span);
}

// The view points into the block, so it must not be used once that block has grown or been
// released.
std::string_view StagedRows::text(std::size_t i) const {
  const Span& span = spans_.at(i);
  return std::string_view(*blocks_[span.block]).substr(span.offset, span.length);
}

// `each` may push no row, one or several into the new list. The view it receives is valid only
// during its call.
void StagedRows::rewrite(const std::function<void(std::size_t, std::string_view, StagedRows&)>& each) {
  StagedRows out;
  try {
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      each(i, text(i), out);
      // Spans follow block order, so a change of block number means no later row needs this one.
      // Releasing it now avoids holding the old and new rows in full together.
      const std::uint32_t block = spans_[i].block;
      if (i + 1 == spans_.size() || spans_[i + 1].block != block) blocks_[block].reset();
    }
  } catch (...) {
    *this = StagedRows();  // some blocks are gone: nothing half is left
    throw;
  }
  *this = std::move(out);
}

Json StagedRows::row(std::size_t i, boost::json::storage_ptr storage) const {
  std::string error;
  std::optional<Json> parsed = parse_json(text(i), &error, std::move(storage));
  if (!parsed) throw std::logic_error("A kept stage row cannot be read back: " + error);
  return std::move(*parsed);
}

// Commas between rows are already inside the blocks, so only those between blocks are added.
void StagedRows::answer_into(TextPieces& out) const {
  out.append('[');
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    if (b) out.append(',');
    out.share(blocks_[b], *blocks_[b]);
  }
  out.append(']');
}

// The fixed levels assume the list is a direct member of the stage object: rows at level 2, the
// closing bracket at 1.
void StagedRows::store_into(std::string& out, const TextSink& sink, std::size_t piece_bytes) const {
  if (spans_.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    if (i) out.push_back(',');
    newline(out, 2);
    // Each row is read back and written in the store form on its own: the
    // rows are never all values at once.
    write_json_at(out, row(i), store_form_options(), 2);
    hand_on(out, sink, piece_bytes);
  }
  newline(out, 1);
  out.push_back(']');
}

// `written_only` members reach this form alone, not the answer or `to_json`. A key in both objects
// throws before any text is written.
void StagedPreview::store_text(std::string& out, const TextSink& sink) const {
  std::vector<const boost::json::key_value_pair*> members;
  for (const auto& member : head) members.push_back(&member);
  for (const auto& member : written_only) {
    if (head.contains(member.key()))
      throw std::logic_error("A written-only stage key is already in the stage: " + std::string(member.key()) + ".");
    members.push_back(&member);
  }
  // Byte order of UTF-8 is code point order, as the store form sorts.
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
  });
  const JsonWriteOptions& form = store_form_options();
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out.append(form.item_separator);
    newline(out, 1);
    const std::string_view key(members[i]->key().data(), members[i]->key().size());
    key_text(out, key, form);
    if (key == ROWS_KEY) {
      rows.store_into(out, sink, PIECE_BYTES);
    } else {
      write_json_at(out, members[i]->value(), form, 1);
    }
    hand_on(out, sink, PIECE_BYTES);
  }
  newline(out, 0);
  out.push_back('}');
  if (form.final_newline) out.push_back('\n');
}

// Members keep the order of `head` here; nothing is sorted.
void StagedPreview::answer_into(TextPieces& out) const {
  const JsonWriteOptions& form = answer_form_options();
  out.append('{');
  bool first = true;
  for (const auto& member : head) {
    if (!first) out.append(form.item_separator);
    first = false;
    const std::string_view key(member.key().data(), member.key().size());
    key_text(out.own(), key, form);
    if (key == ROWS_KEY) {
      rows.answer_into(out);
    } else {
      write_json_at(out.own(), member.value(), form, 0);
    }
  }
  out.append('}');
}

// Unlike the two writers, this holds all rows as values at once. The list uses the same storage as
// the stage, so moving it in copies no rows.
Json StagedPreview::to_json(boost::json::storage_ptr storage) const {
  JsonObject stage(head, storage);
  if (Json* place = stage.if_contains(ROWS_KEY)) {
    JsonArray list(storage);
    list.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) list.push_back(rows.row(i, storage));
    *place = std::move(list);
  }
  return stage;
}

}  // namespace marrowkit::imports
