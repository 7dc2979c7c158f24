/*
 * Runs a broker fetch from stored secrets to an import preview, and moves the connector's cursor
 * once that import is confirmed. fetch_preview collects secrets and cursor, calls the connector
 * through fetch_with_backoff, lays the rows out as a table and stages them with the next cursor
 * inside the stage. The stored cursor stays put until ConnectorImportOrigin's after_confirm hook
 * calls advance_after_confirm, so an abandoned preview loses no rows: the next fetch starts from
 * the same place. Rows of a stage can also be set aside or put back by their account and event
 * ids.
 */
#include "marrowkit/connectors/framework.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/brokers.h"
#include "marrowkit/connectors/saxo.h"
#include "marrowkit/connectors/schwab.h"
#include "marrowkit/connectors/tastytrade.h"
#include "marrowkit/connectors/trading212.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/connectors/set_asides.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/logging.h"

namespace marrowkit { using namespace core; using namespace app; }

namespace marrowkit::connectors {

std::string join_fields(const std::vector<std::string>& fields) {
  std::string joined;
  for (const auto& field : fields) {
    if (!joined.empty()) joined += ", ";
    joined += field;
  }
  return joined;
}

namespace {

std::vector<std::string> page_columns() {
  std::vector<std::string> columns(imports::HISTORY_COLUMNS.begin(), imports::HISTORY_COLUMNS.end());
  // Takes the first optional column and no other; a page row with a key outside this list is
  // refused in history_rows.
  columns.emplace_back(imports::HISTORY_OPTIONAL_COLUMNS[0]);
  return columns;
}

// An unknown id and a switched-off connector raise the same ConnectorOff. The settings are loaded
// anew on each call, so a changed switch counts from the next call on.
const Connector& enabled_connector(std::string_view connector_id, const platform::Env& env) {
  const Connector* connector = find_connector(connector_id);
  if (!connector || !connector_enabled(connector_id, nullptr, env)) throw ConnectorOff(connector_id);
  return *connector;
}

// The row's broker ids: its own cells, or its parsed values for a valid row.
std::pair<std::string, std::string> row_identity(const JsonObject& row) {
  std::pair<std::string, std::string> identity{text_or_value_text(row, "account_id"),
                                               text_or_value_text(row, "event_id")};
  const Json* parsed = find_member(row, "parsed");
  // When either id is empty, both are taken from the parsed values, so a pair never mixes the two
  // sources. The result may still hold empty texts, which callers must check.
  if ((identity.first.empty() || identity.second.empty()) && parsed && parsed->is_object()) {
    identity = {text_or_value_text(parsed->as_object(), "account_id"),
                text_or_value_text(parsed->as_object(), "event_id")};
  }
  return identity;
}

}  // namespace

Sleep pauses_of(Transport& transport) {
  // Holds the transport by reference, so the returned function must not be used after the
  // transport is gone.
  return [&transport](double seconds) { transport.pause(seconds); };
}

// The first static owns the connectors and the second lists plain pointers to them. Both are built
// once, on the first call, and the pointers stay valid until the program's statics are destroyed.
// The order here is the order in which callers see the connectors.
const std::vector<const Connector*>& registry() {
  static const std::vector<std::unique_ptr<Connector>> owned = [] {
    std::vector<std::unique_ptr<Connector>> made;
    made.push_back(std::make_unique<IbkrFlexConnector>());
    made.push_back(std::make_unique<TradierConnector>());
    made.push_back(std::make_unique<AlpacaConnector>(false));
    made.push_back(std::make_unique<AlpacaConnector>(true));
    made.push_back(std::make_unique<TastytradeConnector>());
    made.push_back(std::make_unique<Trading212Connector>(false));
    made.push_back(std::make_unique<Trading212Connector>(true));
    made.push_back(std::make_unique<SchwabConnector>());
    made.push_back(std::make_unique<SaxoConnector>(false));
    made.push_back(std::make_unique<SaxoConnector>(true));
    return made;
  }();
  static const std::vector<const Connector*> table = [] {
    std::vector<const Connector*> list;
    for (const auto& connector : owned) list.push_back(connector.get());
    return list;
  }();
  return table;
}

const Connector* find_connector(std::string_view connector_id) {
  for (const Connector* connector : registry())
    if (connector->id() == connector_id) return connector;
  return nullptr;
}

bool connector_enabled(std::string_view connector_id, const JsonObject* settings, const platform::Env& env) {
  // Declared outside the branch because settings may point to it until the function returns.
  JsonObject loaded;
  if (!settings) {
    loaded = app::load_settings(env);
    settings = &loaded;
  }
  const app::SettingsView switches(*settings);
  // Both the general switch and the connector's own must be on.
  return switches.feature_on("connectors") && switches.connector_switch_on(connector_id);
}

// Each attempt runs the whole fetch again from the same cursor. With 4 attempts and a base delay
// of 2 the waits are 2, 4 and 8 seconds, and the fourth failure goes to the caller. Errors other
// than ConnectorError leave at once without another attempt.
ConnectorPage fetch_with_backoff(const Connector& connector, const Credentials& credentials, const Json& cursor,
                                 Transport& transport, const Sleep& sleep, const platform::Env& env, int attempts,
                                 double base_delay, const RotationSink& rotated) {
  // A private copy, because a broker may replace a secret in the middle of a fetch. The next
  // attempt must sign in with the new value, as the old one may be used up.
  Credentials current = credentials;
  const RotationSink keep = [&](const std::vector<std::pair<std::string, std::string>>& secrets,
                                const JsonObject& sign_in_state) {
    // The caller's sink runs first, so new secrets are stored before this copy changes; if storing
    // throws, the copy keeps the old values. The fetch in progress reads the same map and sees the
    // change too.
    if (rotated) rotated(secrets, sign_in_state);
    for (const auto& [field, value] : secrets) current[field] = value;
  };
  double delay = base_delay;
  for (int attempt = 1;; ++attempt) {
    try {
      return connector.fetch_rotating(current, cursor, transport, keep, env);
    } catch (const ConnectorError& error) {
      if (!error.retryable() || attempt >= attempts) throw;
      // A Retry-After takes the place of the computed delay for this wait alone, and both are
      // capped at MAX_DELAY: an answer of 120 waits 60 seconds. The delay doubles either way, so
      // after a first wait of 30 on the broker's word, a second failure without the header waits
      // 4.
      sleep(std::min(error.retry_after().value_or(delay), MAX_DELAY));
      delay *= 2;
    }
  }
}

// Lays each row out in the order of page_columns. A missing key becomes an empty cell, but an
// unknown key fails the whole page, so no value of the broker's is dropped unnoticed.
imports::HeldRows history_rows(const std::vector<HistoryRowMap>& rows) {
  imports::HeldRows held{.columns = page_columns(), .rows = {}};
  const std::set<std::string> known(held.columns.begin(), held.columns.end());
  held.rows.reserve(rows.size());
  for (const auto& row : rows) {
    for (const auto& [key, value] : row)
      if (!known.contains(key)) throw ConnectorError(std::string(UNEXPECTED_FIELDS_MESSAGE));
    std::vector<std::string> cells;
    cells.reserve(held.columns.size());
    for (const auto& column : held.columns) {
      auto it = row.find(column);
      cells.push_back(it == row.end() ? "" : it->second);
    }
    held.rows.push_back(std::move(cells));
  }
  return held;
}

// The newest event_date among the rows becomes the new `through`. Days are compared as text, which
// matches calendar order for YYYY-MM-DD. Rows without a day are passed over, and when none has one
// the old cursor is kept.
Json next_cursor_of(const std::vector<HistoryRowMap>& rows, const Json& cursor) {
  std::optional<std::string> newest;
  for (const auto& row : rows) {
    auto it = row.find("event_date");
    if (it == row.end() || it->second.empty()) continue;
    if (!newest || it->second > *newest) newest = it->second;
  }
  if (newest) return JsonObject{{"through", *newest}};
  return cursor;
}

// Brings the stage's next cursor back to the first row the preview left
// out: its day `through` goes back to that row's day, and a cursor that
// counts the rows of a walk it has delivered (`delivered`) counts only those
// before that row. A cursor of another shape is left as it is.
static void resume_from(JsonObject& stage, const imports::LeftOver& left, const std::vector<HistoryRowMap>& rows) {
  // The pointers lead into the stage itself, so assigning through them below changes the cursor
  // that will be confirmed.
  Json* connector = stage.if_contains("connector");
  if (!connector || !connector->is_object()) return;
  Json* next = connector->as_object().if_contains("next_cursor");
  if (!next || !next->is_object()) return;
  Json* through = next->as_object().if_contains("through");
  // The day moves back only: `through` 2024-03-20 with a first left-out day of 2024-03-15 becomes
  // 2024-03-15, while a later first day leaves it alone.
  if (left.first_day && through && through->is_string() && std::string_view(through->as_string()) > *left.first_day)
    *through = JsonString(*left.first_day);
  Json* delivered = next->as_object().if_contains("delivered");
  if (!delivered || !delivered->is_int64()) return;
  const std::set<std::pair<std::string, std::string>> out(left.identities.begin(), left.identities.end());
  // Ids are trimmed and put in the order (account_id, event_id) to match the identities in the
  // set.
  auto cell = [](const HistoryRowMap& row, const char* key) {
    auto found = row.find(key);
    return found == row.end() ? std::string() : trim(found->second);
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!out.count({cell(rows[i], "account_id"), cell(rows[i], "event_id")})) continue;
    // Takes off the first left-out row and all rows after it. With 50 rows, the first one left out
    // at index 30 and `delivered` at 250, 20 come off and 230 remain. Rows after it that did fit
    // are therefore read again by the next fetch. The count never drops below 0.
    const auto behind = static_cast<std::int64_t>(rows.size() - i);
    *delivered = std::max<std::int64_t>(delivered->as_int64() - behind, 0);
    return;
  }
}

// Errors about the switch or missing secrets are raised before the broker is contacted and leave
// last_fetch as it was. From the fetch on, a ConnectorError is recorded in last_fetch and then
// passed to the caller.
Json fetch_preview(std::string_view connector_id, app::CredentialStore& credentials, Transport& transport,
                   const Sleep& sleep, const platform::Env& env) {
  const Connector& connector = enabled_connector(connector_id, env);
  // Reads the clock when called, so the recorded time is that of the outcome and not of the start,
  // which can differ by minutes after paced waits.
  const auto fetched_at = [&transport] { return platform::format_audit_timestamp(transport.clock().now()); };
  Credentials secrets;
  std::vector<std::string> missing;
  for (const auto& field : connector.secret_fields()) {
    auto value = credentials.get_connector_secret(connector.id(), field);
    // An empty stored value counts as missing. The loop goes through every field before anything
    // is thrown, so one message can name them all.
    if (value && !value->empty()) {
      secrets[field] = *value;
    } else {
      missing.push_back(field);
    }
  }
  if (!missing.empty()) {
    // Keys the keystore did not answer for are not known to be missing.
    if (credentials.keystore_unanswered()) throw ConnectorNotConfigured(std::string(app::KEYSTORE_NO_KEEPER_MESSAGE));
    throw ConnectorNotConfigured(replace_placeholder(
        replace_placeholder(NOT_CONFIGURED_MESSAGE, "{name}", connector.name()), "{fields}", join_fields(missing)));
  }
  const CursorStore cursors(connector.id(), env);
  const JsonObject stored = cursors.read();
  // Null stands for no cursor yet, as on a connector's first fetch.
  const Json cursor = stored.contains("cursor") ? stored.at("cursor") : Json(nullptr);

  ConnectorPage page;
  imports::HeldRows rows;
  try {
    const RotationSink store_rotated = [&](const std::vector<std::pair<std::string, std::string>>& rotated,
                                           const JsonObject& sign_in_state) {
      // Registered before storing, so the new values stay registered even when storing them
      // throws. The sign-in state follows the secrets, so it is not written for secrets that could
      // not be stored.
      for (const auto& [field, value] : rotated) platform::register_secret(value);
      if (!rotated.empty()) credentials.set_connector_secrets(connector.id(), rotated);
      if (!sign_in_state.empty()) cursors.write(sign_in_state);
    };
    page = fetch_with_backoff(connector, secrets, cursor, transport, sleep, env, DEFAULT_ATTEMPTS, DEFAULT_BASE_DELAY,
                              store_rotated);
    // Covers secrets and sign-in state that a connector returns with its page instead of handing
    // them to the sink during the fetch.
    if (!page.updated_secrets.empty()) {
      for (const auto& [field, value] : page.updated_secrets) platform::register_secret(value);
      credentials.set_connector_secrets(connector.id(), page.updated_secrets);
    }
    if (!page.sign_in_state.empty()) cursors.write(page.sign_in_state);
    // Inside the try so that a page with an unexpected column is recorded as a failed fetch too.
    rows = history_rows(page.rows);
  } catch (const ConnectorError& error) {
    // Merges last_fetch alone, so the cursor survives a failure and the next fetch starts where
    // this one did. The bare throw keeps the error's own type, such as ConnectorNotConfigured.
    cursors.write(JsonObject{
        {"last_fetch", JsonObject{{"at", fetched_at()}, {"status", "failed"}, {"message", error.what()}}}});
    throw;
  }

  // The next cursor travels in the stage rather than going to the cursor file. The rows moved in
  // here are a separate table; page.rows stays whole because the left_over callback counts
  // positions in it.
  Json preview = imports::preview_import(
      {.content = std::move(rows),
       .origin = IMPORT_ORIGIN_NAME,
       .source_name = connector.id() + "-fetch.csv",
       .set_aside = current_for_preview(connector.id(), env),
       .stage_keys = {{"connector", JsonObject{{"id", connector.id()}, {"next_cursor", page.next_cursor}}}},
       // Rows one confirmation cannot place wait for the next fetch, which
       // starts again on the first day left out.
       .leave_over = true,
       .left_over = [&page](JsonObject& stage, const imports::LeftOver& left) { resume_from(stage, left, page.rows); }},
      env);
  // Written after the preview has returned, so "staged" is never recorded for a stage that failed.
  // The count is of all rows fetched, including those left over for the next fetch.
  cursors.write(JsonObject{{"last_fetch", JsonObject{{"at", fetched_at()},
                                                     {"status", "staged"},
                                                     {"rows", static_cast<std::int64_t>(page.rows.size())}}}});
  JsonArray positions;
  for (const auto& held : page.positions) positions.push_back(held.to_json());
  // Present even when empty, unlike broker_notes, which is added only when there is a note.
  preview.as_object()["broker_positions"] = std::move(positions);
  if (!page.notes.empty()) {
    JsonArray notes;
    for (const auto& note : page.notes) notes.emplace_back(note);
    preview.as_object()["broker_notes"] = std::move(notes);
  }
  return preview;
}

// Checks run from the connector to the stage to the row, and nothing is recorded until all have
// passed. The row is looked up in the stored stage by its number, so its content comes from there
// and not from the caller.
JsonObject set_aside_row(std::string_view connector_id, std::string_view stage_id, std::int64_t row_number,
                         std::string_view reason, platform::SysTime now, const platform::Env& env) {
  enabled_connector(connector_id, env);
  if (!is_set_aside_reason(reason)) throw FinancialValidationError("reason", std::string(REASON_MESSAGE));
  const Json stage = imports::read_stage(stage_id, env);
  const JsonObject& staged = stage.as_object();
  const Json* connector = find_member(staged, "connector");
  // A stage of another connector, or one no connector made, is refused; otherwise the row would be
  // filed under the wrong connector id.
  if (!connector || !connector->is_object() ||
      find_string(connector->as_object(), "id").value_or("") != connector_id) {
    throw FinancialValidationError("stage_id", std::string(OTHER_SOURCE_MESSAGE));
  }
  const Json* rows = find_member(staged, "rows");
  const JsonObject* found = nullptr;
  std::size_t found_at = 0;
  if (rows && rows->is_array()) {
    const JsonArray& list = rows->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object()) continue;
      const Json* number = find_member(list[i].as_object(), "row_number");
      if (number && number->is_int64() && number->as_int64() == row_number) {
        found = &list[i].as_object();
        found_at = i;
        break;
      }
    }
  }
  if (!found) throw FinancialValidationError("row_number", std::string(NO_SUCH_ROW_MESSAGE));
  const std::string status = text_or_value_text(*found, "status");
  // A row that is neither invalid nor waiting for input does not block the import and cannot be
  // set aside.
  if (status != "invalid" && status != "needs_input")
    throw FinancialValidationError("row_number", std::string(ONLY_BLOCKED_ROWS_MESSAGE));
  const auto identity = row_identity(*found);
  // Both ids are required because they are what put_back_row later finds the row by.
  if (identity.first.empty() || identity.second.empty())
    throw FinancialValidationError("row_number", std::string(NO_BROKER_ID_MESSAGE));
  // Tells a second copy from the row it repeats. If rows 3 and 7 carry the same account and event
  // id and row 7 is blocked on event_id, the search finds row 3 before it and repeat is true. Rows
  // after the chosen one are not looked at, so a first occurrence is never marked as a repeat.
  bool repeat = false;
  if (text_or_value_text(*found, "field") == "event_id") {
    const JsonArray& list = rows->as_array();
    for (std::size_t i = 0; i < found_at && !repeat; ++i)
      if (list[i].is_object() && row_identity(list[i].as_object()) == identity) repeat = true;
  }
  // A copy with the ids written in, since they may have come from the parsed values while the
  // row's own cells are empty.
  JsonObject row = *found;
  row["account_id"] = identity.first;
  row["event_id"] = identity.second;
  return set_aside(connector_id, row, reason, now, repeat, env);
}

JsonObject put_back_row(std::string_view connector_id, std::string_view account_id, std::string_view event_id,
                        platform::SysTime now, const platform::Env& env) {
  // Called for its exception alone: putting back is refused while the connector is off.
  enabled_connector(connector_id, env);
  return put_back(connector_id, account_id, event_id, now, env);
}

// Moves the stored cursor to the one the stage carries. A stage without a usable connector entry
// is passed over in silence, as imports from other sources have no cursor to move.
void advance_after_confirm(const Json& stage, platform::SysTime now, const platform::Env& env) {
  if (!stage.is_object()) return;
  const Json* connector = find_member(stage.as_object(), "connector");
  if (!connector || !connector->is_object()) return;
  auto id = find_string(connector->as_object(), "id");
  // Checked here because the CursorStore constructor throws for an invalid id, which would raise
  // an error after the import was already confirmed.
  if (!id || !is_connector_id(*id)) return;
  const Json* next = find_member(connector->as_object(), "next_cursor");
  // Cursor and confirmation time go into one write, so the file never shows one without the other.
  // A stage without next_cursor stores null, and the next fetch then begins without a cursor.
  CursorStore(*id, env).write(JsonObject{{"cursor", next ? *next : Json(nullptr)},
                                    {"last_confirmed_at", platform::format_audit_timestamp(now)}});
}

namespace {

// The id of the connector whose fetch wrote the stage, or nothing.
std::optional<std::string> fetched_by(const Json& stage) {
  if (!stage.is_object()) return std::nullopt;
  const Json* connector = find_member(stage.as_object(), "connector");
  if (!connector || !connector->is_object()) return std::nullopt;
  auto id = find_string(connector->as_object(), "id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

// Ties the import code to the connectors without it knowing them: the hooks find the connector
// from the stage and do nothing for a stage that names none. The object holds no state, so one
// instance can serve every import.
class ConnectorImportOrigin : public imports::ImportOrigin {
 public:
  // The same name that fetch_preview gives as the stage's origin; the two must stay equal.
  std::string_view name() const override { return IMPORT_ORIGIN_NAME; }
  std::optional<imports::SetAsides> set_asides_in_force(const Json& stage, const platform::Env& env) const override {
    const auto id = fetched_by(stage);
    if (!id) return std::nullopt;
    // Read again at the time of the call, by the same function the preview used, so rows set aside
    // or put back since the preview are taken into account.
    return current_for_preview(*id, env);
  }
  JsonObject audit_keys(const Json& stage) const override {
    const auto id = fetched_by(stage);
    if (!id) return {};
    return JsonObject{{"connector", *id}};
  }
  void after_confirm(const Json& stage, const platform::Env& env) const override {
    advance_after_confirm(stage, env.clock->now(), env);
  }
};

}  // namespace

std::shared_ptr<const imports::ImportOrigin> connector_import_origin() {
  return std::make_shared<const ConnectorImportOrigin>();
}

}  // namespace marrowkit::connectors
