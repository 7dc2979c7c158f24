#include "marrowkit/storage/row_texts.h"

#include "marrowkit/platform/in_turn.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::storage {

namespace {

using core::SharedText;
using core::TextPieces;

void write_key(std::string& out, std::string_view key) {
  write_json_into(out, Json(JsonString(key)), answer_form_options());
  out += ':';
}

// Whether a row's own keys are none of its value's keys: then the row is the
// value's text with them after it.
bool plain_row(const JsonObject& stub, const Json& value) {
  for (const auto& member : stub)
    if (value.as_object().contains(member.key())) return false;
  return true;
}

std::vector<bool> plain_rows(const Rows& rows, const JsonArray& stubs) {
  std::vector<bool> plain(stubs.size());
  for (std::size_t i = 0; i < stubs.size() && i < rows.size(); ++i)
    plain[i] = plain_row(stubs[i].as_object(), *rows[i].second);
  return plain;
}

// Helpers for a list of rows: none for a few, where a thread costs more than
// it saves.
std::size_t helpers_for(std::size_t rows) { return rows < 16 ? 0 : 3; }

// The texts of the rows' values where `wanted` (taken from `made` where it
// has them). The others are written on a few threads at once: each text is
// its own, and the values are only read.
std::vector<SharedText> texts_of(const Rows& rows, const std::vector<bool>& wanted, const RowValueText& text_of,
                                 const std::vector<SharedText>* made = nullptr) {
  std::vector<SharedText> texts(wanted.size());
  platform::run_in_turn(wanted.size(), helpers_for(wanted.size()), [&](std::size_t i) {
    if (!wanted[i]) return;
    if (made && i < made->size() && (*made)[i].holder)
      texts[i] = (*made)[i];
    else
      texts[i] = text_of(rows[i]);
  });
  return texts;
}

// The text of a row whose value's text is `text` (its closing brace
// included) and whose own keys are `stub`.
RowText row_text(std::string name, const SharedText& text, const JsonObject& stub) {
  RowText row{std::move(name), SharedText{text.holder, text.text.substr(0, text.text.size() - 1)}, {}};
  bool first = text.text.size() <= 2;  // "{}"
  for (const auto& member : stub) {
    if (!first) row.added += ',';
    first = false;
    write_key(row.added, member.key());
    write_json_into(row.added, member.value(), answer_form_options());
  }
  row.added += '}';
  return row;
}

void write_rows(TextPieces& out, const JsonArray& stubs, const Rows& rows, const RowValueText& text_of,
                const RowTextsMade& made, const RowWriter& write_row) {
  const std::vector<bool> plain = plain_rows(rows, stubs);
  const std::vector<SharedText> texts = texts_of(rows, plain, text_of, made.texts());
  out.append('[');
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    if (i > 0) out.append(',');
    const JsonObject& stub = stubs[i].as_object();
    RowText row;
    if (texts[i].holder) {
      row = row_text(rows[i].first, texts[i], stub);
    } else {
      // A row whose own keys are its value's too: the two merged, written whole.
      JsonObject merged = parse_json_or_throw(text_of(rows[i]).text).as_object();
      for (const auto& member : stub) merged[member.key()] = member.value();
      row = row_text(rows[i].first, core::shared_text(write_json(merged, answer_form_options())), {});
    }
    if (write_row) {
      write_row(out, i, std::move(row));
    } else {
      out.share(row.kept);
      out.append(row.added);
    }
  }
  out.append(']');
}

}  // namespace

bool RowText::same_as(const RowText& other) const {
  return name == other.name && added == other.added && core::same_text(kept.text, other.kept.text);
}

RowTextsMade RowTextsMade::start(const Rows& rows, const JsonArray& stubs, RowValueText text_of,
                                 const std::function<bool(const Row& row)>& ready,
                                 std::shared_ptr<const void> keep_alive) {
  std::vector<bool> wanted = plain_rows(rows, stubs);
  bool any = false;
  for (std::size_t i = 0; i < wanted.size() && !any; ++i) any = wanted[i] && !ready(rows[i]);
  RowTextsMade made;
  if (!any) return made;
  // Without a thread, the texts are made when the text is written.
  auto started = platform::run_beside([rows, wanted = std::move(wanted), text_of = std::move(text_of),
                                       keep_alive = std::move(keep_alive)] { return texts_of(rows, wanted, text_of); });
  if (started.valid()) made.texts_ = started.share();
  return made;
}

void write_with_rows(TextPieces& out, const JsonObject& model, const JsonObject& extra, std::string_view list_key,
                     const Rows& rows, const RowValueText& text_of, const RowTextsMade& made,
                     const RowWriter& write_row) {
  out.append('{');
  bool first = true;
  auto member = [&](std::string_view key, const Json& value) {
    if (!first) out.append(',');
    first = false;
    write_key(out.own(), key);
    if (key == list_key && value.is_array())
      write_rows(out, value.as_array(), rows, text_of, made, write_row);
    else
      write_json_into(out.own(), value, answer_form_options());
  };
  for (const auto& entry : model) {
    const Json* replaced = extra.if_contains(entry.key());
    member(entry.key(), replaced ? *replaced : entry.value());
  }
  for (const auto& entry : extra)
    if (!model.contains(entry.key())) member(entry.key(), entry.value());
  out.append('}');
}

}  // namespace marrowkit::storage
