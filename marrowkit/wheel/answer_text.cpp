// The text of a change's answer written from the text of the answer before:
// every event the change left as it was (its marks, store.h, as they were)
// is the text it had there, so a change that appends one event to a long
// history writes that event and the status's other members, and copies the
// rest. The first answer of a record kept in this process is written whole
// (status_text, which says where each event stands when it writes a long
// list in runs); where it does not say, the next answer finds the places
// in that text once.

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/platform/large_blocks.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::wheel {

namespace {

constexpr std::size_t NOT_FOUND = std::string_view::npos;

// As status_text writes: compact, members in their order.
const JsonWriteOptions UNSORTED{.sort_keys = false};

// The end of the string that starts at `at` (its opening quote).
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      return i + 1;
    }
  }
  return NOT_FOUND;
}

// The end of the value that starts at `at` in a compact text (no blanks).
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return NOT_FOUND;
  const char first = text[at];
  if (first == '"') return string_end(text, at);
  if (first != '{' && first != '[') {
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i == at ? NOT_FOUND : i;
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == NOT_FOUND) return NOT_FOUND;
      --i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return NOT_FOUND;
}

// Where each item of the status text's "events" list stands; empty when the
// text is not a status whose list has `count` items.
EventSpans find_event_spans(std::string_view text, std::size_t count) {
  if (text.empty() || text.front() != '{') return {};
  std::size_t at = 1;
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = string_end(text, at);
    if (key_end == NOT_FOUND || key_end >= text.size() || text[key_end] != ':') return {};
    const std::string_view key = text.substr(at, key_end - at);
    const std::size_t value = key_end + 1;
    if (key == "\"events\"") {
      if (value >= text.size() || text[value] != '[') return {};
      EventSpans spans;
      spans.reserve(count);
      std::size_t item = value + 1;
      if (item < text.size() && text[item] == ']') return count == 0 ? spans : EventSpans{};
      while (item < text.size()) {
        const std::size_t end = value_end(text, item);
        if (end == NOT_FOUND || end >= text.size()) return {};
        spans.emplace_back(item, end - item);
        if (text[end] == ']') return spans.size() == count ? spans : EventSpans{};
        if (text[end] != ',') return {};
        item = end + 1;
      }
      return {};
    }
    const std::size_t end = value_end(text, value);
    if (end == NOT_FOUND || end >= text.size() || text[end] != ',') return {};
    at = end + 1;
  }
  return {};
}

// The whole text as pieces: runs of the text before, and what is written
// afresh in one scratch buffer; put together once, in its place.
class Assembly {
 public:
  explicit Assembly(std::string_view old_text) : old_(old_text) {}
  std::string& fresh() { return scratch_.text(); }
  // What was appended to fresh() since the last piece.
  void take_fresh() {
    const std::size_t from = fresh_end_, to = scratch_.text().size();
    fresh_end_ = to;
    if (to == from) return;
    if (!pieces_.empty() && !pieces_.back().old && pieces_.back().offset + pieces_.back().length == from)
      pieces_.back().length += to - from;
    else
      pieces_.push_back({false, from, to - from});
    size_ += to - from;
  }
  void take_old(std::size_t offset, std::size_t length) {
    take_fresh();
    if (!pieces_.empty() && pieces_.back().old && pieces_.back().offset + pieces_.back().length == offset)
      pieces_.back().length += length;
    else
      pieces_.push_back({true, offset, length});
    size_ += length;
  }
  std::size_t size() { take_fresh(); return size_; }
  SharedText text() {
    take_fresh();
    TextRoom room = text_room_in_large_blocks(size_);
    const std::string& scratch = scratch_.text();
    std::size_t at = 0;
    for (const Piece& piece : pieces_) {
      std::memcpy(room.data + at, (piece.old ? old_.data() : scratch.data()) + piece.offset, piece.length);
      at += piece.length;
    }
    return room.text();
  }

 private:
  struct Piece {
    bool old;
    std::size_t offset, length;
  };
  std::string_view old_;
  LentBuffer scratch_;  // memory used before
  std::size_t fresh_end_ = 0;
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

// `answer` written with the texts of `previous`'s events where `record`
// (the text of the record `answer` is the status of) marks them as they
// were; `spans` set to where each event stands. Nothing when the answer is
// not so written (no holder).
SharedText written_from(const Json& answer, const RecordText& record, const AnswerText& previous,
                        const EventSpans& earlier, EventSpans& spans) {
  const JsonObject& status = answer.get_object();
  const Json* events = status.if_contains("events");
  if (!events || !events->is_array()) return {};
  const JsonArray& list = events->get_array();
  const RecordText* before = previous.record.get();
  if (!before || record.events.size() != list.size() || before->events.size() != earlier.size()) return {};
  const std::string_view old_text = previous.text.text;
  for (const auto& [offset, length] : earlier)
    if (offset > old_text.size() || length > old_text.size() - offset) return {};
  Assembly text(old_text);
  std::string& out = text.fresh();
  spans.clear();
  spans.reserve(list.size());
  out.push_back('{');
  bool first = true;
  for (const auto& member : status) {
    if (!first) out.push_back(',');
    first = false;
    write_json_into(out, Json(member.key()), UNSORTED);
    out.push_back(':');
    if (&member.value() != events) {
      write_json_into(out, member.value(), UNSORTED);
      continue;
    }
    out.push_back('[');
    bool taken_before = false;  // the event before was taken from the text before
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& marks = record.events[i].marks;
      const bool take = i < earlier.size() && !marks.empty() && before->events[i].marks == marks;
      // Between two events taken in a row the text before has the comma.
      const bool with_comma = take && taken_before && earlier[i].first == earlier[i - 1].first + earlier[i - 1].second + 1;
      if (i > 0 && !with_comma) out.push_back(',');
      if (take) {
        if (with_comma) text.take_old(earlier[i].first - 1, 1);
        const std::size_t at = text.size();
        text.take_old(earlier[i].first, earlier[i].second);
        spans.emplace_back(at, earlier[i].second);
      } else {
        const std::size_t at = text.size();
        write_json_into(out, list[i], UNSORTED);
        spans.emplace_back(at, text.size() - at);
      }
      taken_before = take;
    }
    out.push_back(']');
  }
  out.push_back('}');
  return text.text();
}

}  // namespace

SharedText change_answer_text(const Json& answer) {
  if (answer.is_object()) {
    if (std::optional<AnswerSources> sources = last_answer_sources(answer);
        sources && sources->record && sources->previous && sources->previous->text.holder) {
      const AnswerText& previous = *sources->previous;
      const EventSpans found = previous.events.empty() && previous.record
                              ? find_event_spans(previous.text.text, previous.record->events.size())
                              : EventSpans();
      const EventSpans& earlier = previous.events.empty() ? found : previous.events;
      EventSpans spans;
      if (SharedText text = written_from(answer, *sources->record, previous, earlier, spans); text.holder) {
#ifndef NDEBUG
        if (text.text != write_json(answer, UNSORTED))
          throw std::logic_error("an answer written from the answer before differs from its text written whole");
#endif
        note_answer_text(answer, text, std::move(spans));
        return text;
      }
    }
  }
  EventSpans spans;
  SharedText text = status_text(answer, &spans);
  note_answer_text(answer, text, std::move(spans));
  return text;
}

}  // namespace marrowkit::wheel
