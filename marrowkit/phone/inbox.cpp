/*
 * Checks entries sent by phones, stores the acceptable ones by id in one JSON document, and works
 * out where each stands. A batch goes through receive, which validates and digests an entry and
 * then adds it, recognises it as a repeat, or files it as a differing version. Setting aside and
 * putting back append to an entry's log through change_log. Both paths edit the document inside
 * with_store, so the check and the change see the same contents. Readers load the document,
 * collect import events from the wheel records with ledger_links, and combine the two in
 * capture_state and changed_at.
 */
#include "marrowkit/phone/inbox.h"

#include <algorithm>
#include <regex>
#include <set>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/phone/inbox_store.h"
#include "marrowkit/phone/photos.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/wheel/record.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; }

namespace marrowkit::phone {

std::optional<ErrorWords> CaptureNotFound::words() const { return ErrorWords{.sentence = std::string(NO_ENTRY_DETAIL)}; }
namespace {

// An entry must hold exactly these twelve keys, so a key added here makes entries without it
// unreadable. Fields that do not apply to an event type are still present, with a null value.
constexpr std::string_view ENTRY_KEYS[] = {"id",         "createdAt", "eventType", "ticker", "date",   "quantity",
                                           "price",      "fees",      "optionType", "strike", "expiry", "note"};
// A fill must carry a price and an ending must hold null there. An event type found in neither
// list is refused.
constexpr std::string_view FILLS[] = {"sell_put", "sell_call", "buy_shares", "buy_to_close"};
constexpr std::string_view ENDINGS[] = {"expired", "assigned", "called_away"};

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&choices)[N]) {
  return std::find(std::begin(choices), std::end(choices), value) != std::end(choices);
}

// Expects text that already matched one of the number patterns below. The patterns cap the length
// and this caps the value: 1000000001 has ten digits and still fails, while 1000000000 passes.
bool within_limit(std::string_view digits) {
  return Decimal::parse(digits) <= Decimal::parse(MAX_AMOUNT);
}

bool is_amount(const JsonObject& o, std::string_view key) {
  // Allows one spelling per amount, so equal amounts also give equal text for the digest: 0.45 and
  // 180 match, while 1.50, 01 and "1." do not. At most ten digits stand on either side of the
  // point.
  static const std::regex form(R"(^(0|[1-9][0-9]{0,9})(\.[0-9]{0,9}[1-9])?$)");
  const auto text = find_string(o, key);
  return text && std::regex_match(text->begin(), text->end(), form) && within_limit(*text);
}

std::optional<platform::Date> calendar_day(std::optional<std::string_view> text) {
  // The pattern guarantees digits at fixed places, so the conversions below cannot throw.
  static const std::regex form(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}$)");
  if (!text || !std::regex_match(text->begin(), text->end(), form)) return std::nullopt;
  const int y = std::stoi(std::string(text->substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(text->substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(text->substr(8, 2))));
  const platform::Date day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // 2026-02-30 fits the pattern but is no day of the calendar, and is refused here.
  if (!day.ok()) return std::nullopt;
  return day;
}

// Tests the keys first, then the fields common to all event types, then those that depend on the
// type. Bad input has to end in false and not in an exception: receive turns false into the
// refusal of one entry, while a throw would abandon the whole batch.
bool entry_is_readable(const Json& value) {
  if (!value.is_object()) return false;
  const JsonObject& e = value.get_object();
  // Twelve keys in total, with each expected key found below, leaves no room for an unknown one.
  if (e.size() != std::size(ENTRY_KEYS)) return false;
  for (std::string_view key : ENTRY_KEYS)
    if (e.if_contains(key) == nullptr) return false;
  const auto id = find_string(e, "id");
  if (!id || !is_capture_id(*id)) return false;
  // Takes UTC times ending in Z with up to six fraction digits; an offset such as +00:00 is
  // refused.
  static const std::regex created(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,6})?Z$)");
  const auto created_at = find_string(e, "createdAt");
  if (!created_at || !std::regex_match(created_at->begin(), created_at->end(), created)) return false;
  const auto kind = find_string(e, "eventType");
  if (!kind || !(one_of(*kind, FILLS) || one_of(*kind, ENDINGS))) return false;
  const bool fill = one_of(*kind, FILLS);
  const auto ticker = find_string(e, "ticker");
  if (!ticker) return false;
  try {
    // The ticker has to arrive in normal form, since the entry is stored unchanged: aapl is
    // refused instead of being turned into AAPL. One that cannot be normalised at all throws, and
    // that counts as unreadable too.
    if (app::normalize_ticker(*ticker) != *ticker) return false;
  } catch (const InvalidValueError&) {
    return false;
  }
  const std::optional<platform::Date> date = calendar_day(find_string(e, "date"));
  if (!date) return false;
  // A whole number from 1 up, written without leading zeros; within_limit sets the upper end.
  static const std::regex quantity(R"(^[1-9][0-9]{0,9}$)");
  const auto q = find_string(e, "quantity");
  if (!q || !std::regex_match(q->begin(), q->end(), quantity) || !within_limit(*q)) return false;
  if (fill ? !is_amount(e, "price") : !holds_null(e, "price")) return false;
  if (!is_amount(e, "fees")) return false;
  // Shares have no contract terms, so the three option fields must be null. The other event types
  // have to fill them in.
  if (*kind == "buy_shares") {
    if (!holds_null(e, "optionType") || !holds_null(e, "strike") || !holds_null(e, "expiry")) return false;
  } else {
    const auto type = find_string(e, "optionType");
    if (!type) return false;
    // sell_put and assigned go with puts, sell_call and called_away with calls. The remaining two,
    // buy_to_close and expired, take either.
    if ((*kind == "sell_put" || *kind == "assigned") && *type != "put") return false;
    if ((*kind == "sell_call" || *kind == "called_away") && *type != "call") return false;
    if (*type != "put" && *type != "call") return false;
    // Unlike price and fees, a strike of 0 is refused. is_amount comes first, so the parse meets
    // only text of the right form.
    if (!is_amount(e, "strike") || Decimal::parse(*find_string(e, "strike")) <= Decimal::parse("0")) return false;
    const std::optional<platform::Date> expiry = calendar_day(find_string(e, "expiry"));
    if (!expiry) return false;
    // A fill may fall on the expiry day but not after it. An ending may be dated later: expired
    // with date 2026-03-10 and expiry 2026-03-06 is accepted.
    if (fill && std::chrono::sys_days(*expiry) < std::chrono::sys_days(*date)) return false;
  }
  const auto note = find_string(e, "note");
  // The limit counts code points, not bytes, so 280 letters é fit although they take 560 bytes in
  // UTF-8.
  return note && code_points(*note) <= NOTE_LIMIT;
}

}  // namespace

// The policy is built on first use and lives as long as the program, so callers may hold the
// reference. A new store starts with the current version and no captures. check_shape demands an
// object under captures, which captures_of and the readers rely on when they open it without a
// test of their own.
const storage::StorePolicy& inbox_store_policy() {
  static const storage::StorePolicy policy{
      .version = SCHEMA_VERSION,
      .make_default = [] { return JsonObject{{"schema_version", SCHEMA_VERSION}, {"captures", JsonObject{}}}; },
      .other_version = storage::OtherVersion::quarantine,
      .unsupported_message = [](std::string_view) { return std::string(INBOX_UNSUPPORTED_MESSAGE); },
      .unsupported_backup_label = INBOX_BACKUP_LABEL,
      .check_shape =
          [](const JsonObject& document) {
            const Json* captures = document.if_contains("captures");
            return captures != nullptr && captures->is_object() ? storage::Shape::ok : storage::Shape::unsupported;
          },
  };
  return policy;
}

namespace {

const storage::StorePolicy& inbox_policy() { return inbox_store_policy(); }

JsonObject& captures_of(JsonObject& document) { return document["captures"].as_object(); }

// Returns the reason of the last log item if that item sets the entry aside, and empty text
// otherwise; earlier items do not count. A set_aside item without a reason reads as not_needed,
// because an empty answer would make the entry look as if it were waiting. has_action tells
// whether the last item is an object.
std::string last_set_aside_reason(const JsonObject& kept, bool& has_action) {
  has_action = false;
  const Json* log = kept.if_contains("log");
  if (log == nullptr || !log->is_array() || log->get_array().empty()) return {};
  const Json& last = log->get_array().back();
  if (!last.is_object()) return {};
  has_action = true;
  if (find_string(last.get_object(), "action") != std::optional<std::string_view>("set_aside")) return {};
  return std::string(find_string(last.get_object(), "reason").value_or("not_needed"));
}

// Leaves the wheel records out, so it also counts entries that are added or undone there. The
// count can come out too high but not too low, which is what receive needs for its first estimate.
bool waiting_by_log(const JsonObject& kept) {
  bool has_action = false;
  return last_set_aside_reason(kept, has_action).empty();
}

std::string ticker_of(const JsonObject& kept) {
  const Json* entry = kept.if_contains("entry");
  if (entry == nullptr || !entry->is_object()) return {};
  return std::string(find_string(entry->get_object(), "ticker").value_or(""));
}

// Lets readers treat a stored value that is not an object as an entry without fields, which is
// waiting unless a record links to it. The empty object is static because a reference to it is
// returned.
const JsonObject& kept_object(const Json& value) {
  static const JsonObject empty;
  return value.is_object() ? value.get_object() : empty;
}

// Builds the view handed to callers, with the same keys for each entry: a missing field becomes
// null, an empty list or a count of 0. Digests are left out. Whether the photo is here is asked on
// each call and not read from the inbox. A null link means that no record mentions the entry.
Json view_of(std::string_view id, const JsonObject& kept, const LedgerLink* link, const platform::Env& env) {
  JsonArray conflicts;
  if (const Json* list = kept.if_contains("conflicts"); list != nullptr && list->is_array()) {
    for (const Json& c : list->get_array()) {
      if (!c.is_object()) continue;
      const JsonObject& o = c.get_object();
      conflicts.push_back(JsonObject{{"entry", o.contains("entry") ? o.at("entry") : Json()},
                                     {"at", o.contains("at") ? o.at("at") : Json()},
                                     {"device_id", o.contains("device_id") ? o.at("device_id") : Json()}});
    }
  }
  Json photo = nullptr;
  if (const Json* p = kept.if_contains("photo"); p != nullptr && p->is_object()) {
    const JsonObject& o = p->get_object();
    const std::string digest(find_string(o, "sha256").value_or(""));
    photo = JsonObject{{"bytes", o.contains("bytes") ? o.at("bytes") : Json()},
                       {"at", o.contains("at") ? o.at("at") : Json()},
                       {"here", photo_present(digest, env)}};
  }
  std::size_t photo_conflicts = 0;
  if (const Json* pc = kept.if_contains("photo_conflicts"); pc != nullptr && pc->is_array())
    photo_conflicts = pc->get_array().size();
  return JsonObject{{"id", id},
                    {"state", capture_state(kept, link)},
                    {"changed_at", changed_at(kept, link)},
                    {"entry", kept.contains("entry") ? kept.at("entry") : Json()},
                    {"received_at", kept.contains("received_at") ? kept.at("received_at") : Json()},
                    {"received_from", kept.contains("received_from") ? kept.at("received_from") : Json(JsonArray{})},
                    {"conflicts", std::move(conflicts)},
                    {"log", kept.contains("log") ? kept.at("log") : Json(JsonArray{})},
                    {"photo", std::move(photo)},
                    {"photo_conflicts", photo_conflicts}};
}

const LedgerLink* link_in(const std::map<std::string, LedgerLink>& links, std::string_view id) {
  auto it = links.find(std::string(id));
  return it == links.end() ? nullptr : &it->second;
}

// Serves set_aside with a reason and put_back without one. Throws for an unknown reason, for an id
// that is not held, and for an entry that the records show as added or undone. Otherwise the log
// gains at most one item, and the view returned already includes it.
Json change_log(std::string_view capture_id, std::optional<std::string_view> reason, platform::SysTime now,
                const platform::Env& env) {
  // Runs before the store is opened, so an unknown reason fails without taking the lock.
  if (reason && !one_of(*reason, REASONS)) throw FinancialValidationError("reason", std::string(SET_ASIDE_REASON_MESSAGE));
  auto stored = storage::with_store(inbox_path(env), inbox_policy(), [&](JsonObject& document, storage::StoreWrite& write) {
    JsonObject& captures = captures_of(document);
    auto it = captures.find(capture_id);
    if (it == captures.end() || !it->value().is_object()) throw CaptureNotFound(CAPTURE_NOT_FOUND_MESSAGE);
    JsonObject& kept = it->value().as_object();
    // Only the record of this entry's ticker is read. link points into this map, which must stay
    // alive until view_of has run.
    const std::map<std::string, LedgerLink> links = ledger_links(std::vector<std::string>{ticker_of(kept)}, env);
    const LedgerLink* link = link_in(links, capture_id);
    const std::string state = capture_state(kept, link);
    if (state == "added") throw FinancialValidationError("capture", std::string(ALREADY_ADDED_MESSAGE));
    if (state == "undone") throw FinancialValidationError("capture", std::string(ALREADY_UNDONE_MESSAGE));
    const std::string wanted = !reason ? "waiting" : *reason == "recorded_by_hand" ? "by_hand" : "set_aside";
    // Compares states, not reasons. Going from not_needed to broker_fetch keeps the state
    // set_aside, so nothing is logged and the first reason stays; going to recorded_by_hand means
    // by_hand and adds an item.
    if (state == wanted) {
      write.skip();
    } else {
      // A log that is missing or not a list is replaced by an empty one, as the append below needs
      // an array.
      if (!kept.contains("log") || !kept["log"].is_array()) kept["log"] = JsonArray{};
      JsonObject action{{"at", platform::format_audit_timestamp(now)}};
      if (reason) {
        action["action"] = "set_aside";
        action["reason"] = *reason;
      } else {
        action["action"] = "put_back";
      }
      kept["log"].as_array().push_back(std::move(action));
    }
    return view_of(capture_id, kept, link, env);
  }, env);
  return stored.result;
}

}  // namespace

std::filesystem::path inbox_path(const platform::Env& env) { return storage::product_dir(env) / "phone_captures.json"; }
std::filesystem::path photos_dir(const platform::Env& env) { return storage::product_dir(env) / "phone-captures" / "photos"; }

// Entries that differ only in key order share a digest, while a changed value gives another.
// receive depends on this to tell a repeat from a conflict.
std::string entry_digest(const Json& entry) { return sha256_hex(canonical_text(entry, false)); }

std::optional<std::string> validate_entry(const Json& entry, platform::Date today) {
  if (!entry_is_readable(entry)) return std::string(UNREADABLE_CODE);
  // Dereferenced without a test because entry_is_readable has just accepted this same date.
  const platform::Date date = *calendar_day(find_string(entry.get_object(), "date"));
  // Leaves one day of leeway: with today at 2026-03-10, an entry for the 11th passes and one for
  // the 12th gets future_date.
  if (std::chrono::sys_days(date) > std::chrono::sys_days(today) + std::chrono::days(1))
    return std::string(FUTURE_DATE_CODE);
  return std::nullopt;
}

Json ReceiveResult::to_json() const {
  const auto list = [](const std::vector<std::string>& ids) {
    JsonArray out;
    for (const std::string& id : ids) out.emplace_back(id);
    return out;
  };
  JsonArray refusals;
  for (const EntryRefusal& r : refused)
    refusals.push_back(JsonObject{{"id", r.id ? Json(*r.id) : Json()}, {"index", r.index}, {"code", r.code}});
  return JsonObject{{"received", list(received)},
                    {"already", list(already)},
                    {"conflict", list(conflict)},
                    {"refused", std::move(refusals)}};
}

// Handles the batch in order and gives each entry exactly one outcome, so a bad one does not stop
// the others. Entries stored earlier in the batch are in the document when later ones are looked
// up: the same entry sent twice in one call comes back once as received and once as already.
ReceiveResult receive(const JsonArray& entries, std::string_view device_id, std::string_view device_name,
                      platform::Date today, platform::SysTime now, const platform::Env& env) {
  ReceiveResult result;
  const std::string at = platform::format_audit_timestamp(now);
  (void)storage::with_store(inbox_path(env), inbox_policy(), [&](JsonObject& document, storage::StoreWrite& write) {
    JsonObject& captures = captures_of(document);
    std::size_t waiting = 0;
    for (const auto& item : captures)
      if (waiting_by_log(kept_object(item.value()))) ++waiting;
    // The count by log needs no records and is enough while it stays below the limit. At the limit
    // the records are read for an exact count: if one of 5000 entries has been added there, 4999
    // are waiting and one new id still fits.
    if (waiting >= MAX_WAITING) {
      const std::map<std::string, LedgerLink> links = ledger_links(std::nullopt, env);
      waiting = 0;
      for (const auto& item : captures)
        if (capture_state(kept_object(item.value()), link_in(links, item.key())) == "waiting") ++waiting;
    }
    bool changed = false;
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const Json& entry = entries[index];
      if (const std::optional<std::string> code = validate_entry(entry, today)) {
        std::optional<std::string> id;
        // The id is echoed only when it is well formed. Otherwise it stays null, and the index
        // alone tells the sender which entry is meant.
        if (entry.is_object()) {
          const auto text = find_string(entry.get_object(), "id");
          if (text && is_capture_id(*text)) id = std::string(*text);
        }
        result.refused.push_back(EntryRefusal{id, index, *code});
        continue;
      }
      const std::string id(*find_string(entry.get_object(), "id"));
      const std::string digest = entry_digest(entry);
      auto it = captures.find(id);
      if (it == captures.end()) {
        // Fullness matters only for ids not yet held. Repeats and conflicts of known ids are still
        // answered when the inbox is full.
        if (waiting >= MAX_WAITING) {
          result.refused.push_back(EntryRefusal{id, index, std::string(INBOX_FULL_CODE)});
          continue;
        }
        captures[id] = JsonObject{
            {"entry", entry},
            {"digest", digest},
            {"received_at", at},
            {"received_from", JsonArray{JsonObject{{"device_id", device_id}, {"name", device_name}, {"at", at}}}},
            {"conflicts", JsonArray{}},
            {"log", JsonArray{}}};
        // Keeps the limit exact within the batch, since the count is not taken again.
        ++waiting;
        changed = true;
        result.received.push_back(id);
        continue;
      }
      JsonObject& kept = it->value().as_object();
      // The comparison is with the version that arrived first, so a resend of a stored conflicting
      // version is again a conflict and not a repeat.
      if (find_string(kept, "digest") == std::optional<std::string_view>(digest)) {
        result.already.push_back(id);
        continue;
      }
      if (!kept.contains("conflicts") || !kept["conflicts"].is_array()) kept["conflicts"] = JsonArray{};
      JsonArray& conflicts = kept["conflicts"].as_array();
      const bool known = std::any_of(conflicts.begin(), conflicts.end(), [&](const Json& c) {
        return c.is_object() && find_string(c.get_object(), "digest") == std::optional<std::string_view>(digest);
      });
      // A differing version is stored once, and at most MAX_CONFLICTS of them, so resends cannot
      // make an entry grow without end. The id is reported as a conflict whether or not the
      // version was stored.
      if (!known && conflicts.size() < MAX_CONFLICTS) {
        conflicts.push_back(JsonObject{{"entry", entry}, {"digest", digest}, {"at", at}, {"device_id", device_id}});
        changed = true;
      }
      result.conflict.push_back(id);
    }
    // A batch of repeats and refusals leaves the document as it was, so the file is not rewritten.
    if (!changed) write.skip();
  }, env);
  return result;
}

JsonObject load_inbox(const platform::Env& env) { return storage::load_store(inbox_path(env), inbox_policy(), env).document; }

// Without tickers this scans the whole records folder. With tickers it goes straight to their
// files and does not list the folder; names that cannot be normalised are skipped.
std::map<std::string, LedgerLink> ledger_links(const std::optional<std::vector<std::string>>& tickers,
                                               const platform::Env& env) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path records = storage::records_dir(env);
  if (tickers) {
    // A set, so that several captures of one ticker cause a single read of its file.
    std::set<std::string> names;
    for (const std::string& ticker : *tickers) {
      try {
        names.insert(wheel::record_file_name(app::normalize_ticker(ticker)));
      } catch (const InvalidValueError&) {
      }
    }
    for (const std::string& name : names) files.push_back(records / name);
  } else {
    // A records folder that cannot be listed fails the reading: taken for an
    // empty one, it would show entries already added as waiting.
    for (const platform::FolderEntry& item : env.fs->list_folder(records))
      if (wheel::ticker_of_file_name(item.name)) files.push_back(records / item.name);
  }
  std::map<std::string, LedgerLink> links;
  for (const std::filesystem::path& file : files) {
    std::optional<std::string> bytes;
    try {
      // A file that cannot be read is passed over, and so is one that holds no JSON object, so one
      // bad record does not block the states of entries in the others.
      bytes = storage::read_store_bytes(file, env);
    } catch (const std::exception&) {
      continue;
    }
    if (!bytes) continue;
    const std::optional<Json> parsed = parse_json(*bytes);
    if (!parsed || !parsed->is_object()) continue;
    const JsonArray& events = wheel::WheelRecordView(parsed->get_object()).events_or_empty();
    std::map<std::string, std::string> stamps;  // event `id` → its timestamp
    // A first pass gathers the timestamps, because an event names its reversal by id and the
    // reversing event may come later in the list.
    for (const Json& item : events) {
      if (!item.is_object()) continue;
      const wheel::WheelEventView event(item.get_object());
      if (const auto id = event.id_if_text()) stamps[std::string(*id)] = std::string(event.timestamp_or_empty());
    }
    for (const Json& item : events) {
      if (!item.is_object()) continue;
      const wheel::WheelEventView event(item.get_object());
      const JsonObject* details = event.details_or_nothing();
      const JsonObject* provenance = details ? object_or_nothing(*details, "provenance") : nullptr;
      if (provenance == nullptr) continue;
      const auto event_id = find_string(*provenance, "event_id");
      // An import is recognised by its provenance: phone-n0123456789abcdef yields the capture id
      // n0123456789abcdef. Another prefix or a malformed id means the event has nothing to do with
      // the inbox.
      if (!event_id || event_id->substr(0, EVENT_PREFIX.size()) != EVENT_PREFIX) continue;
      const std::string capture(event_id->substr(EVENT_PREFIX.size()));
      if (!is_capture_id(capture)) continue;
      LedgerLink link;
      link.undone = event.is_reversed();
      link.at = std::string(event.timestamp_or_empty());
      // undone_at stays empty when the reversing event is not in this record; changed_at then
      // falls back to the time of the import.
      if (const auto reversed = event.reversed_by_if_text()) {
        auto found = stamps.find(std::string(*reversed));
        if (found != stamps.end()) link.undone_at = found->second;
      }
      // A standing import outweighs a reversed one in whichever order they are met. Without this,
      // an entry imported, undone and imported again would still show as undone. Between two of
      // the same kind the first one met stays.
      auto existing = links.find(capture);
      if (existing == links.end()) links.emplace(capture, link);
      else if (existing->second.undone && !link.undone) existing->second = link;
    }
  }
  return links;
}

// A link outranks the log, so an entry that was set aside and later imported counts as added.
std::string capture_state(const JsonObject& kept, const LedgerLink* link) {
  if (link) return link->undone ? "undone" : "added";
  bool has_action = false;
  const std::string reason = last_set_aside_reason(kept, has_action);
  if (reason.empty()) return "waiting";
  return reason == "recorded_by_hand" ? "by_hand" : "set_aside";
}

// Follows the same order as capture_state, so the time belongs to the state shown: first the link,
// then the last log item, then the arrival. The result is empty when the chosen source has no
// time.
std::string changed_at(const JsonObject& kept, const LedgerLink* link) {
  if (link) return link->undone ? (link->undone_at.empty() ? link->at : link->undone_at) : link->at;
  const Json* log = kept.if_contains("log");
  if (log != nullptr && log->is_array() && !log->get_array().empty() && log->get_array().back().is_object())
    return std::string(find_string(log->get_array().back().get_object(), "at").value_or(""));
  return std::string(find_string(kept, "received_at").value_or(""));
}

JsonObject list_captures(const platform::Env& env) {
  const JsonObject document = load_inbox(env);
  // Scanned once and shared by all views, instead of being read again for each entry.
  const std::map<std::string, LedgerLink> links = ledger_links(std::nullopt, env);
  JsonObject views;
  for (const auto& item : document.at("captures").get_object())
    views[item.key()] = view_of(item.key(), kept_object(item.value()), link_in(links, item.key()), env);
  return views;
}

// Ids the inbox does not hold are missing from the result, so a caller has to expect fewer states
// than ids.
std::map<std::string, std::string> states_of(const std::vector<std::string>& ids, const platform::Env& env) {
  const JsonObject document = load_inbox(env);
  const JsonObject& captures = document.at("captures").get_object();
  std::vector<std::string> tickers;
  for (const std::string& id : ids)
    if (const Json* kept = captures.if_contains(id)) tickers.push_back(ticker_of(kept_object(*kept)));
  const std::map<std::string, LedgerLink> links = ledger_links(tickers, env);
  std::map<std::string, std::string> states;
  for (const std::string& id : ids)
    if (const Json* kept = captures.if_contains(id)) states[id] = capture_state(kept_object(*kept), link_in(links, id));
  return states;
}

JsonArray states_for_phone(platform::SysTime now, const platform::Env& env) {
  const JsonObject document = load_inbox(env);
  const std::map<std::string, LedgerLink> links = ledger_links(std::nullopt, env);
  const platform::SysTime horizon = now - std::chrono::hours(24 * PHONE_DAYS);
  struct Row {
    platform::SysTime when;
    std::string id, state;
  };
  std::vector<Row> rows;
  for (const auto& item : document.at("captures").get_object()) {
    const JsonObject& kept = kept_object(item.value());
    const LedgerLink* link = link_in(links, item.key());
    const std::string state = capture_state(kept, link);
    const std::optional<platform::SysTime> parsed = platform::parse_timestamp(changed_at(kept, link));
    // An entry whose time cannot be parsed sorts last, and is sent only while it is waiting, since
    // its age cannot be judged.
    const platform::SysTime when = parsed.value_or(platform::SysTime::min());
    if (state != "waiting" && !(parsed && when >= horizon)) continue;
    rows.push_back(Row{when, std::string(item.key()), state});
  }
  // Ids are unique within the inbox, so comparing them settles equal times and the order does not
  // depend on how the file is laid out.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.when != b.when) return a.when > b.when;
    return a.id > b.id;
  });
  JsonArray out;
  // The cut comes after the sort, so the oldest rows drop out first, waiting ones included.
  for (std::size_t i = 0; i < rows.size() && i < PHONE_LIMIT; ++i)
    out.push_back(JsonObject{{"id", rows[i].id}, {"state", rows[i].state}});
  return out;
}

Json set_aside(std::string_view capture_id, std::string_view reason, platform::SysTime now, const platform::Env& env) {
  return change_log(capture_id, reason, now, env);
}

// The missing reason is what makes change_log put the entry back. For an entry that is already
// waiting it logs nothing.
Json put_back(std::string_view capture_id, platform::SysTime now, const platform::Env& env) {
  return change_log(capture_id, std::nullopt, now, env);
}

}  // namespace marrowkit::phone
