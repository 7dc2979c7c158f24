#include "marrowkit/storage/store_text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "marrowkit/platform/in_turn.h"
#include "marrowkit/core/text_pieces.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::storage {

namespace {

// `value` in the store form as it stands `level` levels deep: its text at
// the top with the blanks of those levels after every line break (the store
// form breaks lines only between tokens; a line break in a string is "\n").
void append_at_level(std::string& out, const Json& value, int level, std::string& scratch) {
  scratch.clear();
  store_text_into(scratch, value);
  scratch.pop_back();  // the final newline
  const std::size_t blanks = static_cast<std::size_t>(level) * 2;
  const char* at = scratch.data();
  const char* const end = at + scratch.size();
  while (at < end) {
    const char* line_end = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (!line_end) {
      out.append(at, end);
      break;
    }
    out.append(at, line_end + 1);
    out.append(blanks, ' ');
    at = line_end + 1;
  }
}

// A store text being put together: bytes written afresh go into one string
// of its own, ranges of an earlier text are taken over as its pieces.
class TextBuilder {
 public:
  explicit TextBuilder(StoreText& text) : text_(text), own_(std::make_shared<std::string>()) {}
  std::string& own() { return *own_; }
  std::size_t size() const { return text_.size + own_->size() - own_start_; }
  // Appends bytes [from, to) of `previous` without copying them.
  void take(const StoreText& previous, std::size_t from, std::size_t to) {
    close_own();
    auto at = std::upper_bound(previous.starts.begin(), previous.starts.end(), from);
    std::size_t index = static_cast<std::size_t>(at - previous.starts.begin()) - 1;
    while (from < to) {
      const StoreText::Piece& piece = previous.pieces[index];
      const std::size_t within = from - previous.starts[index];
      const std::size_t length = std::min(piece.length - within, to - from);
      add({piece.holder, piece.offset + within, length});
      from += length;
      ++index;
    }
  }
  // Appends the text of every item of `items` as the store form writes it
  // inside the store's list (each after its line break and blanks, a comma
  // before all but the first), noting each item with its marks: in runs
  // written by a few threads in turn, each run a piece of its own.
  void adopt_runs(const JsonArray& items, std::vector<std::string>& marks) {
    close_own();
    const std::size_t per_run = std::max<std::size_t>(1, items.size() / (3 * 8));
    const std::size_t run_count = (items.size() + per_run - 1) / per_run;
    std::vector<std::shared_ptr<std::string>> runs(run_count);
    std::vector<EventSpans> spans(run_count);
    run_in_turn(run_count, 3, [&](std::size_t r) {
      auto run = std::make_shared<std::string>();
      std::string scratch;
      for (std::size_t i = r * per_run; i < std::min(items.size(), (r + 1) * per_run); ++i) {
        run->append(i == 0 ? "\n    " : ",\n    ");
        const std::size_t offset = run->size();
        append_at_level(*run, items[i], 2, scratch);
        spans[r].emplace_back(offset, run->size() - offset);
      }
      runs[r] = std::move(run);
    });
    std::size_t i = 0;
    for (std::size_t r = 0; r < run_count; ++r) {
      const std::size_t start = size();
      for (const auto& [offset, length] : spans[r]) {
        text_.items.push_back({start + offset, length, std::move(marks[i])});
        ++i;
      }
      const std::size_t length = runs[r]->size();
      add({std::move(runs[r]), 0, length});
    }
  }
  void finish() {
    close_own();
    // A text of many pieces (every change adds one) is put in one string
    // again now and then.
    if (text_.pieces.size() > 64) {
      auto whole = std::make_shared<const std::string>(text_.flat());
      const std::size_t length = whole->size();
      text_.pieces.assign(1, {std::move(whole), 0, length});
      text_.starts.assign(1, 0);
    }
  }

 private:
  void close_own() {
    if (own_->size() > own_start_) add({own_, own_start_, own_->size() - own_start_});
    own_start_ = own_->size();
  }
  void add(StoreText::Piece piece) {
    if (!text_.pieces.empty()) {
      StoreText::Piece& last = text_.pieces.back();
      if (last.holder == piece.holder && last.offset + last.length == piece.offset) {
        last.length += piece.length;
        text_.size += piece.length;
        return;
      }
    }
    text_.starts.push_back(text_.size);
    text_.size += piece.length;
    text_.pieces.push_back(std::move(piece));
  }

  StoreText& text_;
  std::shared_ptr<std::string> own_;
  std::size_t own_start_ = 0;
};

// From this many items to write on, they are written on a few threads.
constexpr std::size_t ITEMS_WRITTEN_APART = 32;

// From this size on, what a write has to do beside it runs on a thread of its own.
constexpr std::size_t BESIDE_THE_WRITE_BYTES = std::size_t{1} << 20;

}  // namespace

std::string item_marks(const Json& item, const ListOfItems& list) {
  if (!item.is_object()) return {};
  const JsonObject& object = item.get_object();
  std::string marks = std::to_string(object.size());
  static const JsonWriteOptions compact;
  for (std::string_view key : list.changing) {
    marks.push_back('\x1f');
    if (const Json* value = object.if_contains(key))
      write_json_into(marks, *value, compact);
    else
      marks.push_back('\x1e');
  }
  return marks;
}

std::vector<std::string_view> StoreText::views() const {
  std::vector<std::string_view> out;
  out.reserve(pieces.size());
  for (const Piece& piece : pieces) out.push_back(std::string_view(*piece.holder).substr(piece.offset, piece.length));
  return out;
}

std::string StoreText::flat() const {
  std::string out;
  out.reserve(size);
  for (std::string_view view : views()) out.append(view);
  return out;
}

bool StoreText::equals(std::string_view bytes) const {
  if (bytes.size() != size) return false;
  std::size_t at = 0;
  for (std::string_view view : views()) {
    if (bytes.compare(at, view.size(), view) != 0) return false;
    at += view.size();
  }
  return true;
}

StoreText store_text_of(const JsonObject& object, const ListOfItems& list, const StoreText* previous) {
  static std::atomic<std::uint64_t> serials{0};
  StoreText text;
  text.serial = ++serials;
  text.previous_serial = previous ? previous->serial : 0;
  TextBuilder builder(text);
  std::string& out = builder.own();
  if (object.empty()) {
    out = "{}\n";
    builder.finish();
    return text;
  }
  // Members in the order the store form writes them: by the bytes of their keys.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
  });
  std::string scratch;
  out.push_back('{');
  bool first = true;
  for (const auto* member : members) {
    out.append(first ? "\n  " : ",\n  ");
    first = false;
    append_at_level(out, Json(member->key()), 0, scratch);
    out.append(": ");
    const Json& value = member->value();
    if (member->key() != list.key || !value.is_array() || value.get_array().empty()) {
      append_at_level(out, value, 1, scratch);
      continue;
    }
    const JsonArray& items = value.get_array();
    text.items.reserve(items.size());
    // Marks first: an item whose marks are as they were takes its text
    // from `previous`; the others are written afresh.
    std::vector<std::string> marks(items.size());
    bool any_taken = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      marks[i] = item_marks(items[i], list);
      const StoreText::Item* before = previous && i < previous->items.size() ? &previous->items[i] : nullptr;
      any_taken = any_taken || (before && !marks[i].empty() && before->marks == marks[i]);
    }
    if (!any_taken && items.size() >= ITEMS_WRITTEN_APART) {
      // Nothing to take (a store's first change in this process): the
      // list is written in runs on a few threads, each run a piece.
      out.push_back('[');
      builder.adopt_runs(items, marks);
      builder.own().append("\n  ]");
      continue;
    }
    out.push_back('[');
    // The end, in `previous`, of the item taken over last when it was the
    // item just before: the next one is then taken with what stands between.
    std::optional<std::size_t> taken_until;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const StoreText::Item* before = previous && i < previous->items.size() ? &previous->items[i] : nullptr;
      if (before && !marks[i].empty() && before->marks == marks[i]) {
        const std::size_t end = before->offset + before->length;
        if (taken_until) {
          builder.take(*previous, *taken_until, end);
        } else {
          out.append(i == 0 ? "\n    " : ",\n    ");
          builder.take(*previous, before->offset, end);
        }
        text.items.push_back({builder.size() - before->length, before->length, std::move(marks[i])});
        taken_until = end;
        continue;
      }
      taken_until.reset();
      out.append(i == 0 ? "\n    " : ",\n    ");
      const std::size_t offset = builder.size();
      append_at_level(out, items[i], 2, scratch);
      text.items.push_back({offset, builder.size() - offset, std::move(marks[i])});
    }
    out.append("\n  ]");
  }
  out.append("\n}\n");
  builder.finish();
#ifndef NDEBUG
  if ((previous || text.items.size() >= ITEMS_WRITTEN_APART) && text.flat() != store_text(Json(object)))
    throw std::logic_error("a store's text put together from its kept or separately written item texts differs from its store form");
#endif
  return text;
}

void write_store_text(const std::filesystem::path& path, const StoreText& text, const std::function<void()>& beside,
                      const Env& env) {
  // What runs beside the write may read the store meanwhile (its text is
  // made), on a thread of its own that is waited for however the write
  // ends; without a thread to be had, it follows the write.
  std::future<void> running;
  if (beside && text.size >= BESIDE_THE_WRITE_BYTES) running = run_beside(beside);
  atomic_write_pieces(path, text.views(), env);
  if (running.valid())
    running.get();
  else if (beside)
    beside();
}

bool store_text_holds(const std::filesystem::path& path, const StoreText& text, const Env& env) {
  return store_holds(path, text.views(), env);
}

}  // namespace marrowkit::storage
