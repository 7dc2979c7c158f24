#pragma once
// The snapshot a reader holds already, so that an answer carrying a fresh
// control-room snapshot leaves out the rows the reader has unchanged.
//
// Every snapshot written from the desk's parts is tagged ("X-Snapshot-Tag"
// on its answer). A request that names the tag of the snapshot its reader
// holds ("X-Snapshot-Held") gets each row whose bytes are those of a held row
// written as `null`, and "X-Snapshot-Rows" says which, as "<held tag>;" and
// then, per row of the answer, the index of the held row it stands for, "-"
// where the row is in the answer itself, or "result" where the row's status
// is the write's `result` and only the row's own keys are sent in its place:
//
//   X-Snapshot-Rows: 3f9c…-12;0,1,result,3
//
// Putting the held rows in those places (and the result's members before
// the row's own) gives the reader the whole snapshot, the same value a
// reader holding nothing is sent. An answer without
// "X-Snapshot-Rows" leaves nothing out; a tag this service did not give, or
// no longer keeps, is answered in full.
//
// A request that sends "X-Snapshot-Shape: figures" is sent every row, and
// the write's `result`, in desk::RowShape::figures (each status without its
// events, with the figures drawn over time in their place), and the answer
// says so with the same header. One position's events are asked for on
// their own. Without the header every row is whole.
//
// Keeps the rows of the last snapshot it tagged (their kept texts stay
// alive while kept) in the record cache (storage/record_cache.h), charged
// against the one memory budget: a snapshot the budget let go of is a tag
// no longer kept. What the request's reader
// holds and asks for comes from its headers:
//
//   write_snapshot_for_reader(answer.pieces, answer.headers, parts, extra, snapshot_reader(request));
//
// The snapshot's text is written from the desk's parts by
// write_control_room_text, each row sharing its status's text
// (storage/row_texts.h); the rows' texts of a whole snapshot may be made
// while the parts are read (SnapshotRowTexts).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/core/text_pieces.h"
#include "marrowkit/desk/control_room.h"
#include "marrowkit/storage/row_texts.h"

namespace marrowkit::service {

class RequestContext;

inline constexpr std::string_view SNAPSHOT_TAG_HEADER = "X-Snapshot-Tag";
inline constexpr std::string_view SNAPSHOT_HELD_HEADER = "X-Snapshot-Held";
inline constexpr std::string_view SNAPSHOT_ROWS_HEADER = "X-Snapshot-Rows";
inline constexpr std::string_view SNAPSHOT_SHAPE_HEADER = "X-Snapshot-Shape";
inline constexpr std::string_view SNAPSHOT_FIGURES_SHAPE = "figures";

// How many tagged snapshots keep their rows: the newest only, since the
// window names the last one it was sent (two requests that name the same
// one at once cost the later a whole answer), and a kept row may hold the
// text of a long history no longer current.
inline constexpr std::size_t KEPT_SNAPSHOTS = 1;

// What the reader of a request holds and asks for.
struct SnapshotReader {
  std::optional<std::string> held;  // the tag of the snapshot it holds
  desk::RowShape shape = desk::RowShape::whole;
};
// From the request's "X-Snapshot-Held" and "X-Snapshot-Shape".
SnapshotReader snapshot_reader(const RequestContext& request);

using AnswerHeaders = std::vector<std::pair<std::string, std::string>>;

// The text of a row's status in `shape`: the status's own text, kept with
// its record in the records directory of `env` (wheel::compact_status_text),
// or its figures (desk::status_figures_text).
storage::RowValueText row_status_text(desk::RowShape shape, const platform::Env& env);

// The parts of a control room about to be written whole, their rows' texts
// made while the rest of the parts is read:
//
//   SnapshotRowTexts made(env);
//   auto parts = desk::build_control_room_parts(std::nullopt, sources, env, made.when_rows_known());
//   write_snapshot_for_reader(out, headers, parts, env, extra, reader, {}, made.texts());
class SnapshotRowTexts {
 public:
  // The texts of the statuses kept with the records of `env`.
  explicit SnapshotRowTexts(const platform::Env& env) : env_(env) {}
  desk::RowsKnown when_rows_known();
  const storage::RowTextsMade& texts() const { return made_; }

 private:
  platform::Env env_;
  storage::RowTextsMade made_;
};

// Appends write_json(desk::control_room_json(parts) with `extra` members
// after its own, {sort_keys = false}) to `out`: the same bytes, each row
// sharing its status's text (row_status_text over `env`, the Env the parts
// were read with) instead of copying it. With
// RowShape::figures each row's status is written in that shape; `made`
// (whole rows only) has the rows' texts made already.
void write_control_room_text(core::TextPieces& out, const desk::ControlRoomParts& parts, const platform::Env& env,
                             const JsonObject& extra = {}, desk::RowShape shape = desk::RowShape::whole,
                             const storage::RowTextsMade& made = {}, const storage::RowWriter& write_row = {});

// Appends the snapshot's text (write_control_room_text) to `out` in the
// reader's shape, leaving out the rows the reader holds, and the status of
// `result` (the text of the answer's `result` in that shape less its closing
// brace, when it has one), tags it and adds the headers that say so to
// `headers`. `made` as for write_control_room_text.
void write_snapshot_for_reader(core::TextPieces& out, AnswerHeaders& headers, const desk::ControlRoomParts& parts,
                               const platform::Env& env, const JsonObject& extra, const SnapshotReader& reader,
                               const core::SharedText& result = {}, const storage::RowTextsMade& made = {});

}  // namespace marrowkit::service
