#pragma once
// The connector framework: the table of broker connectors, the switch rule,
// the retry with backoff, the page → history rows conversion, the fetch that
// ends in an ordinary history preview, setting rows aside and putting them
// back, and what the import confirmation does for a fetched stage.
//
// A fetched page never reaches the records by itself: its rows go to the
// import preview as rows it holds (source "<id>-fetch.csv"), and the stage
// is written once with `connector` = {id, next_cursor} in it, naming its
// origin `origin: "connector"`; only the import confirmation records it,
// through connector_import_origin(), and only then
// does the cursor move (advance_after_confirm). A failed fetch records
// `last_fetch` failed with its sentence and leaves the cursor as it was. No
// lock is held during a fetch; every wait goes through `sleep` or
// the transport's `pause`.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/platform/seams.h"
#include "marrowkit/app/credential_store.h"
#include "marrowkit/connectors/connector.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/imports/preview.h"

namespace marrowkit::connectors {

// The transport's pauses as a Sleep (what a fetch's retry waits with).
Sleep pauses_of(Transport& transport);

// The names joined by ", " as the messages list missing fields.
std::string join_fields(const std::vector<std::string>& fields);

// The broker connectors, in table order (made once, shared by every request).
const std::vector<const Connector*>& registry();
// The connector of that id, or null.
const Connector* find_connector(std::string_view connector_id);

// features.connectors and connector_switches[id] both on (settings read
// afresh when none are given).
bool connector_enabled(std::string_view connector_id, const JsonObject* settings,
                       const platform::Env& env);

// A secret the broker rotated during an attempt is handed to `rotated` and
// replaces the one the next attempt sends. Each attempt is handed `env`.
ConnectorPage fetch_with_backoff(const Connector& connector, const Credentials& credentials, const Json& cursor,
                                 Transport& transport, const Sleep& sleep, const platform::Env& env,
                                 int attempts = DEFAULT_ATTEMPTS,
                                 double base_delay = DEFAULT_BASE_DELAY, const RotationSink& rotated = {});

// The rows under the 15 history columns and `currency`, a missing key blank;
// a key outside them: ConnectorError UNEXPECTED_FIELDS_MESSAGE.
imports::HeldRows history_rows(const std::vector<HistoryRowMap>& rows);

// The greatest event_date among the rows, else `cursor` (null when neither).
Json next_cursor_of(const std::vector<HistoryRowMap>& rows, const Json& cursor);

// Fetches into a preview: the staged preview with `broker_positions` added.
// ConnectorOff, ConnectorNotConfigured (nothing fetched), ConnectorError.
// The stage, the cursor file and the set-aside log go through `env`.
Json fetch_preview(std::string_view connector_id, app::CredentialStore& credentials, Transport& transport,
                   const Sleep& sleep, const platform::Env& env);

// `now` stamps the set-aside log's entry.
JsonObject set_aside_row(std::string_view connector_id, std::string_view stage_id, std::int64_t row_number,
                         std::string_view reason, platform::SysTime now, const platform::Env& env);
JsonObject put_back_row(std::string_view connector_id, std::string_view account_id, std::string_view event_id,
                        platform::SysTime now, const platform::Env& env);

// Stores the stage's next_cursor and last_confirmed_at (`now`) when the
// stage belongs to a connector; otherwise nothing.
void advance_after_confirm(const Json& stage, platform::SysTime now,
                           const platform::Env& env);

// The name a fetch's stages give their origin.
inline constexpr std::string_view IMPORT_ORIGIN_NAME = "connector";

// What the import confirmation does for a stage a fetch wrote (named
// IMPORT_ORIGIN_NAME, its `connector` holding an `id`): the set-aside log of that connector, the
// audit's `connector`, and advance_after_confirm at the time of the clock of
// the Env the confirmation hands its hooks.
std::shared_ptr<const imports::ImportOrigin> connector_import_origin();

}  // namespace marrowkit::connectors
