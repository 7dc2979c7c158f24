#pragma once
// The set-aside log: `<product data dir>/connector_set_asides.json`,
// {schema_version 1, log: [entry, ...]}, one file for every connector and
// carried in backups. Entries are only ever appended. The state of a row is
// the last entry for its (connector, account id, event id): a set-aside
// entry puts it in force, a put-back entry removes it.
//
// A missing file reads as an empty log. A damaged one (also one whose `log`
// is not a list) is isolated with its recovery issue by the store reader;
// one of another version is backed up and isolated with an
// "unsupported_schema" recovery issue before anything is read or appended,
// so it is never read as set-asides and never overwritten. Reads take no
// lock; appends hold the log's file lock for the read and the write.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/preview.h"

namespace marrowkit::connectors {

inline constexpr std::int64_t SET_ASIDE_SCHEMA_VERSION = 1;
inline constexpr std::string_view SET_ASIDE_FILE_NAME = "connector_set_asides.json";
inline constexpr std::string_view REASON_RECORDED_BY_HAND = "recorded_by_hand";
inline constexpr std::string_view REASON_NOT_NEEDED = "not_needed";

bool is_set_aside_reason(std::string_view reason);

using SetAsideState = std::map<std::pair<std::string, std::string>, JsonObject>;

// (account id, event id) → the set-aside entry in force, read afresh.
SetAsideState current(std::string_view connector_id, const platform::Env& env);
// The same, as the history preview takes it.
imports::SetAsides current_for_preview(std::string_view connector_id,
                                       const platform::Env& env);

// `row` is the stage row (ticker, event_type, event_date copied; null where
// it has none). Reason outside the reasons: FinancialValidationError on
// `reason`. An entry in force with the same reason and repeat flag is
// answered without appending.
// `now` stamps the entry's `at`.
JsonObject set_aside(std::string_view connector_id, const JsonObject& row, std::string_view reason,
                     platform::SysTime now, bool repeat, const platform::Env& env);
// FinancialValidationError on `event_id` when nothing is in force under the key.
JsonObject put_back(std::string_view connector_id, std::string_view account_id, std::string_view event_id,
                    platform::SysTime now, const platform::Env& env);

}  // namespace marrowkit::connectors
