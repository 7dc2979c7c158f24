#include "marrowkit/imports/preview.h"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/csv.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/text.h"
#include "marrowkit/imports/current_state.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/imports/packed_rows.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/imports/staged.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::imports {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The text with every byte that does not belong to valid UTF-8 written as
// U+FFFD, as a text decoder that replaces errors reads it.
std::string decoded_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    out.append(REPLACEMENT_CHARACTER);
    bytes.remove_prefix(1);
  }
  return out;
}

// What a text that is no UTF-8 CSV is: a workbook (a zip archive, or the
// compound file of an older .xls, either as sent or after a browser read its
// bytes as UTF-8), UTF-16 text (NULs on every other byte, the ASCII letters
// between them), or some other file holding NULs. Nothing for a text.
std::optional<std::string_view> not_csv_text(std::string_view raw, std::string_view text) {
  constexpr std::string_view zip = "PK\x03\x04";
  constexpr std::string_view compound = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  const std::string compound_read = std::string(REPLACEMENT_CHARACTER) + std::string(REPLACEMENT_CHARACTER) + "\x11";
  if (raw.starts_with(zip) || raw.starts_with(compound) || text.starts_with(compound_read)) {
    return SPREADSHEET_WORKBOOK_MESSAGE;
  }
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  std::string_view body = text;
  while (body.starts_with(REPLACEMENT_CHARACTER)) body.remove_prefix(REPLACEMENT_CHARACTER.size());
  body = body.substr(0, 200);
  std::size_t nul[2] = {0, 0};
  for (std::size_t i = 0; i < body.size(); ++i)
    if (body[i] == '\0') ++nul[i % 2];
  const std::size_t half = body.size() / 2;
  const bool utf16 = half > 0 && ((nul[1] * 10 >= half * 8 && nul[0] * 10 <= half * 2) ||
                                  (nul[0] * 10 >= half * 8 && nul[1] * 10 <= half * 2));
  return utf16 ? UTF16_READ_AS_UTF8 : NOT_TEXT_FILE_MESSAGE;
}

// The last component of a path the caller gave ("C:\\files\\x.csv" → "x.csv").
std::string last_component(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::string cell_text(const Json& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_null()) return {};
  return value_text(value);
}

JsonArray string_list(const std::vector<std::string>& names) {
  JsonArray out;
  for (const auto& name : names) out.emplace_back(name);
  return out;
}

JsonObject new_stage(std::string_view source_name, const ImportAdapter& reader, std::string_view mode,
                     std::string checksum, const std::vector<std::string>& notices, const Env& env) {
  JsonObject stage;
  stage["schema_version"] = IMPORT_SCHEMA_VERSION;
  stage["stage_id"] = new_uuid();
  stage["source_name"] = last_component(source_name);
  stage["adapter"] = reader.name();
  stage["mode"] = mode;
  stage["checksum"] = std::move(checksum);
  stage["created_at"] = utc_now(*env.clock);
  if (!notices.empty()) stage["notices"] = string_list(notices);
  return stage;
}

StagedPreview preview_history(PackedRows& read, std::string_view source_name, const ImportAdapter& reader,
                              const std::string& checksum, std::vector<std::string> notices,
                              const SetAsides& set_aside, bool leave_over, LeftOver& left_over,
                              const RehearsedRows& rehearsed, const Env& env) {
  std::vector<std::size_t> order;
  {
    std::vector<ReplayKey> keys;
    keys.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) keys.push_back(replay_key(read.row(i).second));
    order = replay_positions(keys);
  }
  const bool has_currency = read.any_has(HISTORY_OPTIONAL_COLUMNS[0]);
  std::size_t next = 0;
  const RowSource rows = [&]() -> std::optional<ReaderRow> {
    if (next == order.size()) return std::nullopt;
    return read.take(order[next++]);
  };
  HistoryPreview preview = preview_history_rows(rows, has_currency, reader.offers_unreferenced_legs(), set_aside,
                                                display_currency(env), last_component(source_name), env, leave_over,
                                                rehearsed);
  for (const auto& [ticker, count] : preview.left_over.rows_by_ticker)
    notices.push_back(left_for_next_fetch_notice(ticker, count));
  left_over = preview.left_over;
  JsonObject stage = new_stage(source_name, reader, MODE_TRANSACTION_HISTORY,
                               checksum_with_left_over(checksum_with_set_asides(checksum, preview.set_aside_identities),
                                                       preview.left_over.identities),
                               notices, env);
  stage["appends_to"] = string_list(preview.appends_to);
  stage["enrichments"] = JsonObject{};
  stage["rows"] = nullptr;  // where the rows go
  stage["summary"] = std::move(preview.summary);
  sweep_stages(env.clock->now(), env);
  return {std::move(stage), {}, std::move(preview.rows)};
}

// The text a file of the held rows would hold: the header and each row as
// one CSV line.
std::string held_text(const HeldRows& held) {
  std::string text = csv_line(held.columns);
  for (const auto& cells : held.rows) text += csv_line(cells);
  return text;
}

// The held rows as the history reader reads that file: every history column
// required in the header, a row that is an empty line skipped, rows
// numbered from 2, each header column a cell; each rehearsed row listed
// under its number.
void held_reader_rows(const HeldRows& held, PackedRows& rows, RehearsedRows& rehearsed) {
  std::vector<std::string> required(HISTORY_COLUMNS.begin(), HISTORY_COLUMNS.end());
  for (const auto& name : required)
    if (std::find(held.columns.begin(), held.columns.end(), name) == held.columns.end())
      throw FinancialValidationError("import", header_problem(held.columns, required, "history"));
  if (!held.rehearsed.empty() && held.rehearsed.size() != held.rows.size())
    throw std::logic_error("Rehearsed rows come one for each held row.");
  std::int64_t row_number = 1;
  for (std::size_t r = 0; r < held.rows.size(); ++r) {
    const auto& cells = held.rows[r];
    if (cells.empty() || (cells.size() == 1 && cells.front().empty())) {
      if (!held.rehearsed.empty()) throw std::logic_error("A rehearsed row is never blank.");
      continue;
    }
    if (!held.rehearsed.empty()) rehearsed[row_number + 1] = &held.rehearsed[r];
    JsonObject row;
    for (std::size_t i = 0; i < held.columns.size(); ++i)
      row[held.columns[i]] = i < cells.size() ? decoded_text(cells[i]) : std::string();
    ReaderRow read(++row_number, std::move(row));
    rows.push(read);
  }
}

// The text as the intake reads it, and what the intake found in it.
struct Intake {
  std::string text;  // decoded, byte-order mark dropped
  std::vector<std::string> notices;
  std::string checksum;
};

// 1. - 5. of the intake; refusals write nothing.
Intake read_intake(std::string_view raw, const JsonObject* enrichments) {
  Intake intake;
  intake.text = decoded_text(raw);
  std::string& text = intake.text;
  if (trim_view(text).empty()) throw FinancialValidationError("import", std::string(EMPTY_IMPORT_MESSAGE));
  if (std::string_view(text).starts_with(BYTE_ORDER_MARK)) text.erase(0, BYTE_ORDER_MARK.size());
  // A text that held nothing but its byte-order mark is just as empty.
  if (trim_view(text).empty()) throw FinancialValidationError("import", std::string(EMPTY_IMPORT_MESSAGE));
  if (std::optional<std::string_view> what = not_csv_text(raw, text)) {
    throw FinancialValidationError("import", std::string(*what));
  }
  if (text.find(REPLACEMENT_CHARACTER) != std::string::npos) intake.notices.emplace_back(UNREADABLE_LETTERS);
  intake.checksum = intake_checksum(text, enrichments);
  return intake;
}

// One current-state row through the merge, the validation and the records.
class CurrentStatePreview {
 public:
  CurrentStatePreview(const JsonObject* enrichments, std::string display, const Env& env)
      : enrichments_(enrichments), display_(std::move(display)), env_(env) {}

  JsonObject row(std::int64_t row_number, JsonObject row) {
    // 1. The side keys.
    std::optional<JsonObject> number_problem = take_object(row, NUMBER_PROBLEM_KEY);
    JsonObject hints = take_object(row, HINTS_KEY).value_or(JsonObject{});
    std::string isin;
    if (const Json* value = row.if_contains(ISIN_KEY)) isin = trim(cell_text(*value));
    row.erase(ISIN_KEY);
    JsonObject currencies = take_object(row, CURRENCY_KEY).value_or(JsonObject{});
    std::vector<std::string> missing;
    if (const Json* value = row.if_contains(MISSING_FIELDS_KEY); value && value->is_array()) {
      for (const Json& field : value->get_array()) missing.push_back(cell_text(field));
    }
    row.erase(MISSING_FIELDS_KEY);
    JsonObject prefilled = take_object(row, PREFILLED_KEY).value_or(row);

    // 2. Amounts quoted in another currency are asked for.
    for (auto& hint : foreign_currency_hints(prefilled, currencies, display_)) {
      const std::string column(hint.key());
      prefilled[column] = "";
      if (std::find(missing.begin(), missing.end(), column) == missing.end()) missing.push_back(column);
      hints[column] = hint.value();
    }
    // 3. The user's values over the reader's.
    JsonObject merged = prefilled;
    if (enrichments_) {
      if (const Json* values = enrichments_->if_contains(std::to_string(row_number)); values && values->is_object()) {
        for (const auto& value : values->get_object()) merged[value.key()] = cell_text(value.value());
      }
    }
    const std::string ticker_cell = ascii_upper(trim(row_cell(merged, "ticker")));
    JsonObject out;
    out.reserve(6);  // a stage holds one per row: no room to spare
    out["row_number"] = row_number;
    out["ticker"] = ticker_cell.empty() ? Json(nullptr) : Json(ticker_cell);
    if (!isin.empty()) out["isin"] = isin;
    // 4. Values still missing.
    std::vector<std::string> remaining;
    for (const auto& field : missing) {
      if (trim(row_cell(merged, field)).empty()) remaining.push_back(field);
    }
    // A row whose ticker the records already hold can never be imported
    // as new: say whether it is already recorded before asking anything.
    if (!remaining.empty() && !ticker_cell.empty() &&
        std::find(remaining.begin(), remaining.end(), "ticker") == remaining.end()) {
      if (std::optional<JsonObject> known = against_records(out, merged, remaining)) return std::move(*known);
    }
    if (!remaining.empty()) {
      std::string message(NEEDS_VALUES_MESSAGE);
      JsonObject kept;
      for (const auto& field : remaining) {
        const Json* hint = hints.if_contains(field);
        if (!hint || !hint->is_object()) continue;
        kept[field] = *hint;
        if (const Json* text = hint->get_object().if_contains("message"); text && text->is_string()) {
          const std::string sentence = trim(text->get_string());
          if (!sentence.empty()) message += " " + sentence;
        }
      }
      out["status"] = "needs_input";
      out["message"] = message;
      out["missing_fields"] = string_list(remaining);
      out["prefilled"] = merged;
      if (!kept.empty()) out["hints"] = std::move(kept);
      out["parsed"] = nullptr;
      return out;
    }
    // 5. The row's own values.
    CurrentStatePosition position;
    try {
      if (number_problem) {
        throw FinancialValidationError(row_cell(*number_problem, "field"), row_cell(*number_problem, "message"));
      }
      position = parse_current_state_row(merged, row_number);
    } catch (const FinancialValidationError& error) {
      out["status"] = "invalid";
      out["message"] = error.message();
      out["field"] = error.field();
      out["parsed"] = nullptr;
      // A row that asked for values keeps its questions, with what the user
      // typed, so a refused value can be corrected where it was entered.
      if (!missing.empty()) {
        JsonObject kept;
        for (const auto& field : missing)
          if (const Json* hint = hints.if_contains(field); hint && hint->is_object()) kept[field] = *hint;
        out["missing_fields"] = string_list(missing);
        out["prefilled"] = merged;
        if (!kept.empty()) out["hints"] = std::move(kept);
      }
      return out;
    }
    out["ticker"] = position.ticker;
    out["parsed"] = position.to_json();
    // 6. Against the file and the records.
    if (!seen_.insert(position.ticker).second) return status(out, "duplicate", SAME_TICKER_IN_FILE_MESSAGE);
    std::optional<Json> record;
    try {
      record = existing_context(position.ticker, env_);
    } catch (const wheel::MalformedWheelRecord&) {
      out["field"] = "ticker";
      return status(out, "invalid", wheel::record_not_loaded_message(position.ticker));
    }
    if (!record) {
      // An option that expired before today is imported as open only when
      // the user means it, as the manual form asks.
      if (position.option) {
        const auto expiry = app::parse_iso_date(position.option->expiry);
        if (expiry && *expiry < app::local_today(*env_.clock))
          return status(out, "valid", past_expiry_valid_message(position.option->expiry));
      }
      return status(out, "valid", CURRENT_STATE_VALID_MESSAGE);
    }
    return against_record(out, position, *record);
  }

 private:
  // The status of a position whose ticker has a record.
  static JsonObject against_record(JsonObject& out, const CurrentStatePosition& position, const Json& record) {
    if (wheel::WheelRecordView(record).archived()) {
      // An import never replaces an archived record's file: say so here
      // instead of letting the confirmation refuse the whole stage.
      out["field"] = "ticker";
      return status(out, "invalid", archived_current_state_message(position.ticker));
    }
    if (matches_existing(position, record)) return status(out, "duplicate", MATCHES_RECORD_MESSAGE);
    return status(out, "invalid", DIFFERENT_STATE_MESSAGE);
  }

  // A row still asking for values, against the record of its ticker: the
  // record's own values stand in for the missing ones; nothing when there is
  // no record (the row asks).
  std::optional<JsonObject> against_records(JsonObject& out, const JsonObject& merged,
                                            const std::vector<std::string>& remaining) {
    std::optional<Json> record;
    std::string ticker;
    try {
      ticker = normalize_ticker(row_cell(merged, "ticker"));
      record = existing_context(ticker, env_);
    } catch (const InvalidValueError&) {
      return std::nullopt;  // no usable ticker, or a record that cannot be read: the row asks as before
    }
    if (!record) return std::nullopt;
    if (!seen_.insert(ticker).second) return status(out, "duplicate", SAME_TICKER_IN_FILE_MESSAGE);
    out["ticker"] = ticker;
    out["parsed"] = nullptr;
    CurrentStatePosition position;
    try {
      position = parse_current_state_row(filled_from_record(merged, remaining, *record), out.at("row_number").as_int64());
    } catch (const FinancialValidationError&) {
      out["field"] = "ticker";
      if (wheel::WheelRecordView(*record).archived()) return status(out, "invalid", archived_current_state_message(ticker));
      return status(out, "invalid", DIFFERENT_STATE_MESSAGE);
    }
    out["parsed"] = position.to_json();
    return against_record(out, position, *record);
  }

  static std::optional<JsonObject> take_object(JsonObject& row, std::string_view key) {
    std::optional<JsonObject> taken;
    if (Json* value = row.if_contains(key); value && value->is_object()) taken = value->get_object();
    row.erase(key);
    return taken;
  }

  static JsonObject status(JsonObject& out, std::string_view status, std::string_view message) {
    out["status"] = status;
    out["message"] = message;
    return std::move(out);
  }

  const JsonObject* enrichments_;
  std::string display_;
  const Env& env_;
  std::set<std::string> seen_;
};

StagedPreview preview_current_state(std::string_view text, std::string_view source_name, const ImportAdapter& reader,
                                    const std::string& checksum, const std::vector<std::string>& notices,
                                    const JsonObject* enrichments, const Env& env) {
  const std::string display = display_currency(env);
  JsonObject copy = enrichments ? *enrichments : JsonObject{};
  PackedRows rows;
  reader.for_each_row(text, reader.accepts_enrichments() ? &copy : nullptr, [&rows](ReaderRow& row) { rows.push(row); });
  CurrentStatePreview preview(enrichments, display, env);
  // Each row is kept as its text once it has its status; the reader's cells
  // done so far are given back now and then.
  StagedRows stage_rows;
  JsonObject summary{{"valid", 0}, {"duplicate", 0}, {"invalid", 0}, {"needs_input", 0}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto [row_number, row] = rows.take(i);
    const Json out = preview.row(row_number, std::move(row));
    const std::string status(out.at("status").get_string());
    summary[status] = summary[status].as_int64() + 1;
    stage_rows.push(out);
    if (stage_rows.size() % 16384 == 0) give_back_free_memory();
  }
  JsonObject stage = new_stage(source_name, reader, MODE_CURRENT_STATE, checksum, notices, env);
  stage["enrichments"] = enrichments ? *enrichments : JsonObject{};
  stage["rows"] = nullptr;  // where the rows go
  stage["summary"] = std::move(summary);
  return {std::move(stage), {}, std::move(stage_rows)};
}

}  // namespace

std::string intake_checksum(std::string_view text, const JsonObject* enrichments) {
  std::string bytes(text);
  bytes += canonical_text(enrichments ? Json(*enrichments) : Json(JsonObject{}));
  return sha256_hex(bytes);
}

std::string display_currency(const Env& env) {
  const JsonObject settings = load_settings(env);
  const Json* currency = settings.if_contains("currency");
  std::string code = currency && currency->is_string() ? ascii_upper(trim(currency->get_string())) : std::string();
  return code.empty() ? std::string("USD") : code;
}

namespace {

// The origin's keys, none of which the stage holds already.
void check_origin_keys(const JsonObject& stage, const JsonObject& keys) {
  for (const auto& member : keys) {
    if (stage.contains(member.key()))
      throw std::logic_error("A stage key of the preview cannot come from its origin: " + std::string(member.key()) + ".");
  }
}

// What the origin adds to its stage: its keys, then the name of the origin
// (a file's when a file names none; rows an origin holds name theirs).
JsonObject origin_keys_of(const ImportIntake& intake) {
  if (intake.stage_keys.contains(ORIGIN_KEY))
    throw std::logic_error("An origin is named by the intake's origin, not by a stage key.");
  std::string_view name = intake.origin;
  if (name.empty() && std::holds_alternative<FileText>(intake.content)) name = FILE_ORIGIN_NAME;
  if (name.empty()) throw std::logic_error("Rows an origin hands in name their origin.");
  JsonObject keys = intake.stage_keys;
  keys[ORIGIN_KEY] = name;
  return keys;
}

// Rows with their statuses: the stage made of the origin's members and
// written once in the origin's store.
StagedPreview stage_ledger_rows(const LedgerRows& given, const JsonObject& origin_keys) {
  if (!given.store) throw std::logic_error("Ledger rows name the store of their stage.");
  given.store->sweep(given.at);
  StagedPreview staged;
  staged.head["stage_id"] = given.store->new_id();
  staged.head["created_at"] = platform::format_audit_timestamp(given.at);
  for (const auto& member : given.members) {
    if (staged.head.contains(member.key()))
      throw std::logic_error("The preview names a stage's id and moment: " + std::string(member.key()) + ".");
    staged.head[member.key()] = member.value();
  }
  check_origin_keys(staged.head, origin_keys);
  JsonObject stored = staged.head;
  for (const auto& member : origin_keys) {
    stored[member.key()] = member.value();
    staged.written_only[member.key()] = member.value();
  }
  given.store->write(Json(std::move(stored)));
  return staged;
}

}  // namespace

StagedPreview preview_import_staged(const ImportIntake& intake, const Env& env) {
  if (const LedgerRows* ledger = std::get_if<LedgerRows>(&intake.content))
    return stage_ledger_rows(*ledger, origin_keys_of(intake));
  const HeldRows* held = std::get_if<HeldRows>(&intake.content);
  const FileText* file = std::get_if<FileText>(&intake.content);
  const JsonObject* enrichments = file ? file->enrichments : nullptr;
  const std::string held_file = held ? held_text(*held) : std::string();
  const Intake read = read_intake(held ? std::string_view(held_file) : file->text, enrichments);
  // 6. The reader.
  const ImportAdapter* adapter = intake.adapter;
  std::unique_ptr<ImportAdapter> own;
  if (!adapter) {
    own = held ? std::make_unique<HistoryTemplateAdapter>() : detect_adapter(read.text);
    adapter = own.get();
  }
  // 7. The preview of the reader's mode.
  StagedPreview staged;
  LeftOver left_over;
  if (adapter->mode() == MODE_TRANSACTION_HISTORY) {
    if (enrichments && !enrichments->empty()) {
      throw FinancialValidationError("enrichments", std::string(HISTORY_ENRICHMENTS_MESSAGE));
    }
    PackedRows rows;
    RehearsedRows rehearsed;
    if (held) {
      held_reader_rows(*held, rows, rehearsed);
    } else {
      adapter->for_each_row(read.text, nullptr, [&rows](ReaderRow& row) { rows.push(row); });
    }
    staged = preview_history(rows, intake.source_name, *adapter, read.checksum, read.notices, intake.set_aside,
                             intake.leave_over, left_over, rehearsed, env);
  } else {
    if (held) throw std::logic_error("Held rows are read only by a history reader.");
    staged = preview_current_state(read.text, intake.source_name, *adapter, read.checksum, read.notices, enrichments,
                                   env);
  }
  // 8. The stage, with what the origin adds, written once.
  JsonObject& stage = staged.head;
  const JsonObject origin_keys = origin_keys_of(intake);
  check_origin_keys(stage, origin_keys);
  for (const auto& member : origin_keys) stage[member.key()] = member.value();
  if (left_over.first_day && intake.left_over) intake.left_over(stage, left_over);
  // The origin's keys are written with the stage and left out of the
  // answer. Last first: each is then the object's last member, and the
  // others keep their places.
  std::vector<std::string> added;
  for (const auto& member : origin_keys) added.emplace_back(member.key());
  for (auto key = added.rbegin(); key != added.rend(); ++key) {
    staged.written_only[*key] = std::move(stage.at(*key));
    stage.erase(*key);
  }
  write_stage_text(std::string(stage.at("stage_id").as_string()),
                   [&staged](std::string& out, const TextSink& sink) { staged.store_text(out, sink); }, env);
  return staged;
}

Json preview_import(const ImportIntake& intake, const Env& env) {
  return preview_import_staged(intake, env).to_json(intake.storage);
}

Json preview_csv_import(std::string_view csv_text, std::string_view source_name, const ImportAdapter* adapter,
                        const JsonObject* enrichments, const SetAsides& set_aside, const Env& env,
                        boost::json::storage_ptr storage) {
  return preview_import({.content = FileText{csv_text, enrichments},
                         .source_name = source_name,
                         .adapter = adapter,
                         .set_aside = set_aside,
                         .storage = std::move(storage)},
                        env);
}

namespace {
template <std::size_t N>
std::string template_text(const std::array<std::string_view, N>& columns,
                          std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) text += ",";
    text += columns[i];
  }
  text += "\n";
  for (std::string_view line : lines) {
    text += line;
    text += "\n";
  }
  return text;
}
}  // namespace

std::string history_import_template() {
  return template_text(HISTORY_COLUMNS,
                       {"event-001,account-1,IBKR,AAPL,buy_shares,2026-01-05,100,185.50,1.00,,,,1,,",
                        "event-002,account-1,IBKR,AAPL,sell_call,2026-01-12,1,2.25,0.65,call,195,2026-08-21,"
                        "100,aapl-call-001,covered-001"});
}

std::string import_template() {
  return template_text(IMPORT_COLUMNS, {"AAPL,100,185.50,0,call,195,1.25,1,2026-08-21,0",
                                        "MSFT,0,0,0,put,400,3.50,1,2026-08-21,0"});
}

}  // namespace marrowkit::imports
