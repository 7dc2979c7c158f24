#pragma once
// The capture inbox: the entries phones send, kept beside the financial
// records (never in them) until the user deals with them on the desktop.
// The inbox only grows; an entry's content stays as it first arrived; no
// state is stored with an entry: it is derived on every read, first from
// the wheel records (an import event "phone-<id>"), then from its own log.
//
// File: <product>/phone_captures.json {schema_version: 1, captures: {id →
// KeptCapture}} through the versioned store. A file of another version, or
// whose `captures` is not an object, is backed up and isolated with a
// recovery issue and never overwritten; a damaged one is quarantined.
//
// Locks: every change (receive, set_aside, put_back, receive_photo) holds
// the inbox's file lock across read, change and write. The lock is a leaf:
// the wheel records are read without locks while it is held (a plain read:
// no migration, no quarantine; an unreadable file is passed over). Reads
// for views take no lock. Each function reads and writes through the Env it
// is handed.
//
// Usage
//   ReceiveResult ack = receive(entries, device_id, device_name, local_today(*env.clock), env.clock->now(), env);
//   JsonObject views = list_captures();   // id → CaptureView
//   JsonArray for_phone = states_for_phone(env.clock->now(), env);

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::phone {

inline constexpr std::int64_t SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_WAITING = 5000;
inline constexpr std::size_t MAX_CONFLICTS = 5;
inline constexpr std::size_t NOTE_LIMIT = 280;
inline constexpr std::string_view MAX_AMOUNT = "1000000000";
inline constexpr std::string_view EVENT_PREFIX = "phone-";
inline constexpr int PHONE_DAYS = 180;
inline constexpr std::size_t PHONE_LIMIT = 1000;
inline constexpr std::string_view STATES[] = {"waiting", "added", "set_aside", "by_hand", "undone"};
inline constexpr std::string_view REASONS[] = {"recorded_by_hand", "not_needed", "broker_fetch"};

// Refusal codes of an entry.
inline constexpr std::string_view UNREADABLE_CODE = "unreadable";
inline constexpr std::string_view FUTURE_DATE_CODE = "future_date";
inline constexpr std::string_view INBOX_FULL_CODE = "inbox_full";

// An id the inbox does not hold; answered with NO_ENTRY_DETAIL alone.
class CaptureNotFound : public InvalidValueError {
 public:
  explicit CaptureNotFound(std::string_view message) : InvalidValueError(std::string(message)) {}
  const char* kind() const noexcept override { return "CaptureNotFound"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::not_found; }
  std::optional<ErrorWords> words() const override;
};

std::filesystem::path inbox_path(const platform::Env& env);
std::filesystem::path photos_dir(const platform::Env& env);

// Null for an acceptable entry; otherwise "unreadable" or "future_date".
std::optional<std::string> validate_entry(const Json& entry, platform::Date today);
// SHA-256 (lowercase hex) of the entry as JSON with sorted keys, "," and ":"
// and non-ASCII characters kept, in UTF-8.
std::string entry_digest(const Json& entry);

struct EntryRefusal {
  std::optional<std::string> id;
  std::size_t index = 0;
  std::string code;
};
struct ReceiveResult {
  std::vector<std::string> received, already, conflict;
  std::vector<EntryRefusal> refused;
  Json to_json() const;  // {received, already, conflict, refused: [{id, index, code}]}
};
ReceiveResult receive(const JsonArray& entries, std::string_view device_id, std::string_view device_name,
                      platform::Date today, platform::SysTime now, const platform::Env& env);

JsonObject load_inbox(const platform::Env& env);

struct LedgerLink {
  bool undone = false;
  std::string at;
  std::string undone_at;
};
// Capture id → its link, from every wheel record or only the named tickers'.
std::map<std::string, LedgerLink> ledger_links(const std::optional<std::vector<std::string>>& tickers,
                                               const platform::Env& env);
std::string capture_state(const JsonObject& kept, const LedgerLink* link);
std::string changed_at(const JsonObject& kept, const LedgerLink* link);

// Capture id → CaptureView for every kept entry.
JsonObject list_captures(const platform::Env& env);
std::map<std::string, std::string> states_of(const std::vector<std::string>& ids, const platform::Env& env);
// [{id, state}]: every waiting entry and every other changed within 180
// days, newest first, at most 1,000.
JsonArray states_for_phone(platform::SysTime now, const platform::Env& env);
Json set_aside(std::string_view capture_id, std::string_view reason, platform::SysTime now,
               const platform::Env& env);
Json put_back(std::string_view capture_id, platform::SysTime now, const platform::Env& env);

}  // namespace marrowkit::phone
