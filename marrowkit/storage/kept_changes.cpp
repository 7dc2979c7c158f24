#include "marrowkit/storage/kept_changes.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "marrowkit/core/digest.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/platform/env.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::storage {

bool keeping_records(const EnvironmentReader& environment) {
  const auto value = environment.raw(RECORD_CACHE_ENV);
  return !value || (*value != "off" && *value != "0");
}

void RecordInHand::written(StoreText written_text) {
  if (!text) written_text.previous_digest = std::move(parsed_digest);
  text = std::make_shared<const StoreText>(std::move(written_text));
}

struct KeptChanges::Kept {
  std::shared_ptr<const StoreText> text;
  Json record;
  RecordValues storage;
  SharedText answer_text;  // the text of the answer of the change that kept it
  // What it holds: the text (its pieces may share the memory of earlier
  // texts), the storage of the record, and the answer text when no one
  // else shares it.
  std::size_t held() const {
    const auto alone = [](const SharedText& text) { return text.holder.use_count() == 1 ? text.text.size() : 0; };
    return (text ? text->size : 0) + storage.bytes() + alone(answer_text);
  }
};

namespace {

// The last keep this thread made: the cache it kept in, the text it kept
// its record with, the list of its answer (which a move leaves where it is)
// and the record the answer names (memory freed and taken again by another
// record's answer must not pass for that answer).
struct LastAnswer {
  const void* owner = nullptr;
  std::string path;
  std::weak_ptr<const StoreText> text;
  const Json* items = nullptr;
  std::string identity;
};
thread_local LastAnswer last_answer;

// Where the items of a non-empty list start (what tells one list from
// another), or nullptr.
const Json* first_item(const JsonArray& list) { return list.empty() ? nullptr : list.data(); }

// A copy of `record` (a kept record of text `text`) in `storage`, taking
// the items `earlier` names where they are as they were: where the marks
// `text` has for an item are those the text of the earlier value's
// version had for it.
Json copy_taking(const Json& record, const StoreText& text, const ListOfItems& list,
                 const boost::json::storage_ptr& storage, EarlierItems& earlier) {
  const JsonObject& object = record.get_object();
  const Json* items = object.if_contains(list.key);
  JsonArray& before = *earlier.items;
  // The marks each earlier item had: noted with its text, or read from it.
  std::vector<std::string> read;
  if (!earlier.built_from) {
    read.reserve(before.size());
    for (const Json& item : before) read.push_back(item_marks(item, list));
  }
  const auto marks_before = [&](std::size_t i) -> const std::string& {
    static const std::string none;
    if (!earlier.built_from) return i < read.size() ? read[i] : none;
    return i < earlier.built_from->items.size() ? earlier.built_from->items[i].marks : none;
  };
  JsonObject copy(storage);
  copy.reserve(object.size());
  for (const auto& member : object) {
    if (&member.value() != items) {
      copy.emplace(member.key(), member.value());
      continue;
    }
    const JsonArray& now = items->get_array();
    JsonArray taken(storage);
    taken.reserve(now.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
      const std::string& marks = text.items[i].marks;
      if (i < before.size() && !marks.empty() && marks_before(i) == marks)
        taken.emplace_back(std::move(before[i]));  // the same storage: moved, not copied
      else
        taken.emplace_back(now[i]);
    }
    copy.emplace(member.key(), std::move(taken));
  }
#ifndef NDEBUG
  if (copy != object) throw std::logic_error("a kept record copied with earlier items differs from it");
#endif
  return copy;
}

}  // namespace

KeptChanges::KeptChanges(std::string_view name, ListOfItems list, std::string_view identity_key)
    : list_(std::move(list)),
      identity_key_(identity_key),
      // A record's values go with their storage, whole: let go of at once.
      cache_(std::make_unique<Cache>(name, Cache::Tier::serves_one_request, Release::at_once)) {}

KeptChanges::~KeptChanges() = default;

RecordInHand KeptChanges::load(const std::filesystem::path& path, const OnKept& on_kept, const Parse& parse,
                               const Env& env) {
  RecordInHand hand;
  last_answer = LastAnswer();
  const bool keeping = keeping_records(*env.environment);
  // Taken out of the cache (a change that fails leaves nothing kept);
  // nothing when another holder still reads it.
  std::shared_ptr<Kept> kept;
  if (keeping) {
    kept = cache_->take_if(path.string(), [](const std::shared_ptr<const StoreText>& text) { return bool(text); });
    if (kept && (kept.use_count() != 1 || !kept->text)) kept.reset();
  }
  if (kept && !store_text_holds(path, *kept->text, env)) kept.reset();
  if (kept) {
    hand.text = std::move(kept->text);
    hand.storage = std::move(kept->storage);
    hand.record = std::move(kept->record);
    kept.reset();
    on_kept(*hand.record, *hand.text);
    return hand;
  }
  RecordBytes held;  // the bytes read
  std::string& bytes = held.text();
  const bool present = read_store_bytes_into(path, bytes, env);
  // Changed only under the record's lock, one thread at a time; a kept
  // record is only copied from.
  hand.storage = values_for_record();
  const auto load = [&] {
    hand.record = parse(present ? &bytes : nullptr, hand.storage.storage);
    return true;
  };
  // The digest lets the value a reading keeps of these bytes give its items
  // to the copy of the record this change keeps (copy).
  if (present && keeping)
    hand.parsed_digest = sha256_bytes_during(bytes, load).value_or(std::string());
  else
    load();
  return hand;
}

void KeptChanges::keep(const std::filesystem::path& path, RecordInHand&& hand, const Json* answer, const Env& env) {
  last_answer = LastAnswer();
  if (!hand.record || !hand.text || !keeping_records(*env.environment)) return;
  if (answer)
    last_answer = {this, path.string(), hand.text, first_item(list_or_empty(member_of(*answer, list_.key))),
                   text_or_empty(object_or_empty(*answer), identity_key_)};
  Kept entry{std::move(hand.text), std::move(*hand.record), std::move(hand.storage), {}};
  hand.record.reset();
  const std::size_t size = entry.text->size;
  if (entry.storage.bytes() > 4 * size + (std::size_t{64} << 20)) return;
  // Put in by moving it (a Json moved onto another value is copied into
  // that value's storage: the whole record again).
  std::shared_ptr<const StoreText> text = entry.text;
  const std::size_t held = entry.held();
  (void)cache_->insert(path.string(), std::move(text), std::move(entry), held);
}

std::optional<Json> KeptChanges::copy(const std::filesystem::path& path, std::string_view bytes,
                                      const boost::json::storage_ptr& values, const Env& env,
                                      std::shared_ptr<const StoreText>* text, EarlierItems* earlier) {
  if (!keeping_records(*env.environment)) return std::nullopt;
  // Read under the record's lock, which every change of it holds too.
  const std::shared_ptr<Kept> found = cache_->lookup_if(
      path.string(), [&](const std::shared_ptr<const StoreText>& kept) { return kept && kept->equals(bytes); });
  if (!found) return std::nullopt;
  const StoreText& kept_text = *found->text;
  if (text) *text = found->text;
  const Json& record = found->record;
  // Only from the value of the version this one was made from, whose items
  // a change leaves as they were unless it marks them.
  const Json* items = record.is_object() ? record.get_object().if_contains(list_.key) : nullptr;
  const bool made_from_built =
      earlier && (earlier->built_from ? kept_text.previous_serial != 0 &&
                                            earlier->built_from->serial == kept_text.previous_serial
                                      : !earlier->built_from_digest.empty() && kept_text.previous_serial == 0 &&
                                            kept_text.previous_digest == earlier->built_from_digest);
  if (made_from_built && earlier->items && earlier->items->storage() == values && items && items->is_array() &&
      kept_text.items.size() == items->get_array().size())
    return copy_taking(record, kept_text, list_, values, *earlier);
  return Json(record, values);
}

void KeptChanges::note_answer_text(const Json& answer, const SharedText& text) {
  const LastAnswer last = std::exchange(last_answer, LastAnswer());
  const Json* items = first_item(list_or_empty(member_of(answer, list_.key)));
  if (last.owner != this || !items || items != last.items || last.identity.empty() ||
      text_view_or_empty(object_or_empty(answer), identity_key_) != last.identity)
    return;
  // The record kept by this thread's last change, when `answer` is its answer.
  const std::shared_ptr<const StoreText> kept_text = last.text.lock();
  if (!kept_text) return;
  cache_->visit_if(
      last.path, [&](const std::shared_ptr<const StoreText>& kept) { return kept == kept_text; },
      [&](Kept& entry) -> std::optional<std::size_t> {
        entry.answer_text = text;
        return entry.held();
      });
}

SharedText KeptChanges::answer_text(const std::filesystem::path& path, const StoreText* text) {
  if (!text) return {};
  SharedText answer;
  cache_->visit_if(
      path.string(), [&](const std::shared_ptr<const StoreText>& kept) { return kept.get() == text; },
      [&](const Kept& entry) { answer = entry.answer_text; });
  return answer;
}

void KeptChanges::clear() { cache_->erase_all(); }

}  // namespace marrowkit::storage
