#pragma once
// A preview's stage as it is written and answered, without ever being one
// JSON value: a long import's stage would take many times its text as one.
//
// `StagedRows` keeps each stage row as its answer text (answer_form_options:
// keys in their given order, one line, as the service answers), the rows of a few MB
// joined by "," in one block, so that an answer shares the blocks instead of
// copying them. A row is read back by parsing its text; its store form is
// made from that, one row at a time.
//
// `StagedPreview` is the rest of the stage (`head`, every member in its
// order, `rows` standing as null where the rows go), the members written to
// the stage file but left out of the answer (`written_only`, an origin's
// keys), and the rows. Its store text is byte for byte the store form of the
// whole stage (sorted keys at every level); its answer text is the one-line
// form of the stage without the written-only members; `to_json` is that
// stage as one value.
//
// Pure; no file, no lock (the stage file is written through stage.h).
//
//   StagedRows rows;
//   rows.push(row);                       // each row as it gets its status
//   StagedPreview staged{head, {}, std::move(rows)};
//   write_stage_text(id, [&](std::string& out, const TextSink& sink) { staged.store_text(out, sink); }, env);
//   staged.answer_into(pieces);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/text_pieces.h"

namespace marrowkit::imports {

class StagedRows {
 public:
  // Keeps the row's answer text (InvalidValueError for text that is not UTF-8).
  void push(const Json& row);
  // Keeps a row's answer text as it stands (one another list kept).
  void push_text(std::string_view text);
  std::size_t size() const { return spans_.size(); }
  // The row read back from its text.
  Json row(std::size_t i, boost::json::storage_ptr storage = {}) const;
  std::string_view text(std::size_t i) const;
  // Makes the list again from its rows in order: `each` is handed each row's
  // text and the new list to push what stands for it (nothing, to leave it
  // out). Each block of the old list is let go once its rows are done, so
  // that the list is never held twice; when `each` throws, the list is left
  // empty.
  void rewrite(const std::function<void(std::size_t i, std::string_view text, StagedRows& into)>& each);
  // The list in answer form, its blocks shared, not copied.
  void answer_into(core::TextPieces& out) const;
  // The list in store form as the value of a member one level deep, appended
  // to `out`, which is handed to `sink` and emptied whenever it passes
  // `piece_bytes`.
  void store_into(std::string& out, const core::TextSink& sink, std::size_t piece_bytes) const;

 private:
  struct Span {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  std::vector<std::shared_ptr<std::string>> blocks_;
  std::vector<Span> spans_;
};

struct StagedPreview {
  JsonObject head;
  JsonObject written_only;
  StagedRows rows;

  // The stage's store text, appended to `out` and handed to `sink` a few MB
  // at a time (what is left in `out` is the last piece).
  void store_text(std::string& out, const core::TextSink& sink) const;
  // The stage's answer text, without the written-only members.
  void answer_into(core::TextPieces& out) const;
  // The stage as one value, without the written-only members, built in `storage`.
  Json to_json(boost::json::storage_ptr storage = {}) const;
};

}  // namespace marrowkit::imports
