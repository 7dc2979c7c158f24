/*
 * Keeps the trade journal in one JSON file: trades are added, closed, corrected, archived and
 * listed, and statistics are computed over the closed ones. Calls that take terms or prices check
 * them first, then enter with_journal, which loads the file under its lock, lets settle_loaded
 * bring in an older trades.csv and runs a change on the journal in memory. Refusals, repeated
 * requests and reads skip the write that would follow. Trades leave as copies made by
 * public_record. P&L is computed from the text stored in a record, so new terms have to be in
 * place before calculate_pnl runs.
 */
#include "marrowkit/journal/trades.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include "marrowkit/core/csv.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"

#include "marrowkit/core/outcome.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/float_round.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::journal {

namespace {

namespace fs = std::filesystem;

// close_trade refuses a side outside this list, and migration marks such a row for review.
// calculate_pnl finds the direction by prefix, so a side added here has to agree with that test.
constexpr std::array<std::string_view, 6> kCanonicalSides = {"long_stock", "short_stock", "long_put",
                                                              "long_call",  "short_put",   "short_call"};
constexpr const char* kNotUtf8 = "trades.csv is not valid UTF-8 text.";
constexpr const char* kNulCharacter = "trades.csv contains a NUL character.";
constexpr const char* kUnterminatedQuote = "trades.csv ends inside a quoted cell.";
constexpr const char* kSurplusCellsKey = "_surplus_cells";

// ---------------------------------------------------------------- small text helpers

// The text a caller's value stands for: text as it is, null as empty, any
// other value in its compact JSON form.
std::string text_value(const Json& value) {
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_null()) return {};
  return canonical_text(value);
}

// Missing means null or blank text. A number counts as given even when it is 0, so it goes on to
// be validated and is not treated as absent.
bool given(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !trim(value.get_string()).empty();
  return true;
}


// The statistics' rounding (float_round: round half to even on the exact
// decimal value of the double), without a negative zero.
double round_places(double value, int places) {
  double rounded = float_round(value, places);
  return rounded == 0.0 ? 0.0 : rounded;
}

// A stored decimal (json_fields.h's rule, text of blanks only reading 0 too);
// anything that cannot be read is a MalformedJournalRecord naming the trade.
Decimal stored_decimal(const JsonObject& record, std::string_view key) {
  Decimal out;
  if (read_decimal_value(find_member(record, key), out, /*blank_is_zero=*/true) != FieldProblem::none)
    throw MalformedJournalRecord(unreadable_trade_message(text_view_or_empty(record, "id"), key));
  return out;
}

// ---------------------------------------------------------------- validation shared by add and correct

Decimal checked_quantity(const Json& qty, std::string_view instrument) {
  Decimal quantity = decimal_value(qty, "quantity", DecimalBounds{0, MAX_QUANTITY, false, PRICE_QUANTUM});
  if (instrument == "option" && !quantity.is_integer()) {
    throw FinancialValidationError("quantity", OPTION_QUANTITY_WHOLE);
  }
  return quantity;
}

Decimal checked_price(const Json& value, std::string_view field) {
  return decimal_value(value, field, DecimalBounds{0, MAX_PRICE, true, PRICE_QUANTUM});
}

struct ContractFields {
  std::string strike;
  std::string expiry;
};

// Strike and expiry come as a pair: an option may leave out both, but one without the other is
// refused with the message for the absent one. Other instruments get empty terms whatever was
// passed. A row left without terms yields no key in journal_duplicate_fingerprint, so it cannot be
// flagged as a repeat of a wheel sale.
ContractFields option_contract_fields(std::string_view instrument, const Json& strike, const Json& expiry) {
  if (instrument != "option") return {};
  bool has_strike = given(strike);
  bool has_expiry = given(expiry);
  if (!has_strike && !has_expiry) return {};
  if (!has_strike) throw FinancialValidationError("strike", ENTER_STRIKE);
  if (!has_expiry) throw FinancialValidationError("expiry", ENTER_EXPIRY);
  ContractFields fields;
  fields.strike = decimal_text(decimal_value(strike, "strike"));
  if (!expiry.is_string()) throw FinancialValidationError("expiry", INVALID_EXPIRY);
  std::optional<Date> day = parse_iso_date(trim(expiry.get_string()));
  if (!day) throw FinancialValidationError("expiry", INVALID_EXPIRY);
  // The parsed date is written back in one form, since fingerprints compare the expiry as plain
  // text.
  fields.expiry = iso_date(*day);
  return fields;
}

// The terms a trade is opened on and a correction gives again, checked.
struct TradeTerms {
  std::string ticker;
  std::string strategy;
  std::string side;
  std::string instrument;
  Decimal qty;
  std::int64_t multiplier = 1;
  Decimal open_price;
  ContractFields contract;
};

// Writes the terms in the order they stand in a trade record (keys already
// there keep their place).
void write_terms(JsonObject& record, const TradeTerms& terms) {
  record["ticker"] = terms.ticker;
  record["strategy"] = terms.strategy;
  record["side"] = terms.side;
  record["instrument"] = terms.instrument;
  record["qty"] = decimal_text(terms.qty);
  record["multiplier"] = std::to_string(terms.multiplier);
  record["open_price"] = decimal_text(terms.open_price);
  record["strike"] = terms.contract.strike;
  record["expiry"] = terms.contract.expiry;
}

std::string checked_strategy(const Json& value) {
  std::string strategy = trim(text_value(value));
  if (strategy.empty()) throw FinancialValidationError("strategy", ENTER_STRATEGY);
  // The limit counts code points after trimming, so 80 accented letters pass although they take
  // more than 80 bytes in UTF-8.
  if (code_points(strategy) > 80) throw FinancialValidationError("strategy", STRATEGY_TOO_LONG);
  return strategy;
}

std::string checked_notes(const Json& value) {
  std::string notes = trim(text_value(value));
  if (code_points(notes) > 500) throw FinancialValidationError("notes", NOTES_TOO_LONG);
  return notes;
}

// An empty id must count as no id. Records made without one read back as empty text, so a search
// for "" would match an unrelated trade and report it as the repeat.
std::optional<std::string> key_of(const std::optional<std::string>& mutation_id) {
  if (!mutation_id || mutation_id->empty()) return std::nullopt;
  return mutation_id;
}

Json key_json(const std::optional<std::string>& mutation_id) {
  auto key = key_of(mutation_id);
  return key ? Json(*key) : Json(nullptr);
}

// ASCII case is ignored because a migrated row keeps its side as the CSV spelled it: "Short_Put"
// is accepted.
bool canonical_side(std::string_view side) {
  std::string lowered = ascii_lower(side);
  return std::find(kCanonicalSides.begin(), kCanonicalSides.end(), lowered) != kCanonicalSides.end();
}

// ---------------------------------------------------------------- P&L

std::string calculate_pnl(const JsonObject& record) {
  std::string side = ascii_lower(text_view_or_empty(record, "side"));
  // A side beginning with short or sell gains when the price falls; anything else is taken as
  // long. A short_put opened at 0.60 and closed at 0.20, quantity 1, multiplier 100, gives (0.20 -
  // 0.60) * -1 * 1 * 100 = 40, and fees of 1 at opening and 1 at closing leave 38.
  Decimal direction = (side.starts_with("short") || side.starts_with("sell")) ? Decimal(-1) : Decimal(1);
  Decimal gross = (stored_decimal(record, "close_price") - stored_decimal(record, "open_price")) * direction *
                  stored_decimal(record, "qty") * stored_decimal(record, "multiplier");
  return money_text(money(gross - stored_decimal(record, "open_fees") - stored_decimal(record, "close_fees")));
}

// ---------------------------------------------------------------- the file

JsonObject empty_journal() {
  JsonObject journal;
  journal["schema_version"] = SCHEMA_VERSION;
  journal["records"] = JsonArray{};
  journal["migrations"] = JsonArray{};
  return journal;
}

// Takes no lock itself: the caller must already be inside with_journal, as the migration is. The
// version is stamped at each save, so the file carries the one this code writes.
void save_unlocked(const fs::path& directory, JsonObject& journal, const platform::Env& env) {
  journal["schema_version"] = SCHEMA_VERSION;
  atomic_write_json(directory / JOURNAL_FILE, journal, env);
}

// Remembers that trades.csv has been migrated, so that an isolated or lost
// journal.json never brings the same rows in a second time.
void write_migrated_note(const fs::path& directory, const JsonObject& migration, const platform::Env& env) {
  JsonObject note;
  note["schema_version"] = 1;
  note["source"] = LEGACY_CSV_FILE;
  note["migration_id"] = migration.contains("id") ? migration.at("id") : Json(nullptr);
  note["migrated_at"] = migration.contains("migrated_at") ? migration.at("migrated_at") : Json(nullptr);
  note["journal"] = JOURNAL_FILE;
  atomic_write_json(directory / LEGACY_MIGRATED_NOTE_FILE, note, env);
}

// ---------------------------------------------------------------- the older CSV journal

// A whole number as an integer cell writes it: optional sign and digits,
// blanks around and underscores between digits allowed.
std::optional<std::int64_t> whole_number(std::string_view cell) {
  std::string text = trim(cell);
  std::string digits;
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool previous_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      previous_digit = true;
    } else if (c == '_' && previous_digit && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      // An underscore needs a digit on both sides: "1_000" reads as 1000, while "_1", "1_" and
      // "1__0" are refused.
      previous_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  // The sign was set apart above, so the digits are read as a positive number. A value beyond the
  // 64-bit range is an error here, and the cell is then reported as not a whole number.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

using Cells = std::map<std::string, std::optional<std::string>>;

// No value stands for both an unknown column and a row too short to reach it; an empty cell is an
// empty string. cell_json keeps that difference, cell_text drops it.
std::optional<std::string> cell(const Cells& cells, const std::string& column) {
  auto found = cells.find(column);
  return found == cells.end() ? std::nullopt : found->second;
}

Json cell_json(const Cells& cells, const std::string& column) {
  auto value = cell(cells, column);
  return value ? Json(*value) : Json(nullptr);
}

std::string cell_text(const Cells& cells, const std::string& column) { return cell(cells, column).value_or(""); }

// One row of the older journal as a record; a FinancialValidationError or
// InvalidValueError makes the row malformed.
JsonObject migrated_record(const Cells& cells, bool surplus) {
  if (surplus) throw InvalidValueError(CSV_COLUMNS_ERROR);
  std::string ticker = normalize_ticker(cell_json(cells, "ticker"));
  Decimal qty = decimal_value(cell_json(cells, "qty"), "quantity", DecimalBounds{0, MAX_QUANTITY, false, PRICE_QUANTUM});
  Decimal open_price = checked_price(cell_json(cells, "open_price"), "open_price");
  std::string multiplier_cell = cell_text(cells, "multiplier");
  // Zero stands for a blank or absent cell, so that case ends in the same error as a written zero
  // or negative number. A cell such as "100.0" fails earlier, in whole_number.
  std::int64_t multiplier = 0;
  if (!trim(multiplier_cell).empty()) {
    auto whole = whole_number(multiplier_cell);
    if (!whole) throw InvalidValueError(CSV_MULTIPLIER_NOT_WHOLE);
    multiplier = *whole;
  }
  if (multiplier <= 0) throw InvalidValueError(CSV_MULTIPLIER_ERROR);

  // Up to here a problem throws and sends the row to quarantine. From here on a doubt adds a
  // reason instead, and the row is kept but held for review.
  JsonArray reasons;
  std::string side = cell_text(cells, "side");
  std::string side_lower = ascii_lower(side);
  std::string instrument = "unknown";
  // The multiplier must fit the kind the side names, 1 for stock and 100 for an option; otherwise
  // the instrument stays unknown. A side of sell_put with multiplier 100 becomes an option here,
  // yet still gets the side reason below because it is not one of the six directions.
  if (side_lower.find("stock") != std::string::npos) {
    if (multiplier == 1) {
      instrument = "stock";
    } else {
      reasons.emplace_back(LEGACY_STOCK_MULTIPLIER_REASON);
    }
  } else if (side_lower.find("call") != std::string::npos || side_lower.find("put") != std::string::npos) {
    if (multiplier == 100) {
      instrument = "option";
    } else {
      reasons.emplace_back(LEGACY_OPTION_MULTIPLIER_REASON);
    }
  } else {
    reasons.emplace_back(LEGACY_UNKNOWN_INSTRUMENT_REASON);
  }
  // A side outside the six directions would give its P&L an unknown sign.
  if (!canonical_side(side)) reasons.emplace_back(LEGACY_SIDE_REASON);

  std::string status = cell_text(cells, "status");
  if (status.empty()) status = "open";
  if (status != "open" && status != "closed") {
    reasons.emplace_back(LEGACY_STATUS_REASON);
    // An unknown status is stored as open, so the record holds one of the two known values and the
    // checks for closed rows are passed over. The reason keeps the row out of totals. Case
    // matters: "Closed" counts as unknown.
    status = "open";
  }
  std::string close_price = cell_text(cells, "close_price");
  std::string pnl = cell_text(cells, "pnl");
  if (status == "closed") {
    bool valid = true;
    try {
      checked_price(Json(close_price), "close_price");
    } catch (const FinancialValidationError&) {
      valid = false;
    }
    if (!trim(pnl).empty()) {
      // A finite decimal that can also be written in cents (1e30 cannot:
      // it has more digits than a decimal holds).
      Decimal parsed;
      if (Decimal::try_parse(pnl, parsed) != Decimal::ParseStatus::ok) {
        valid = false;
      } else {
        try {
          (void)money(parsed);
        } catch (const ArithmeticError&) {
          valid = false;
        }
      }
    }
    if (!valid) reasons.emplace_back(LEGACY_CLOSE_REASON);
    // Statistics need a P&L for every counted row.
    if (trim(pnl).empty()) reasons.emplace_back(LEGACY_MISSING_PNL_REASON);
  }
  std::string strategy = cell_text(cells, "strategy");
  if (strategy.empty()) strategy = "legacy";

  JsonObject record;
  // A migrated row gets a new id, which later calls use to find it; the id from the CSV is kept as
  // legacy_id.
  record["id"] = new_uuid();
  record["legacy_id"] = trim(cell_text(cells, "id"));
  record["opened_at"] = cell_text(cells, "opened_at");
  record["closed_at"] = cell_text(cells, "closed_at");
  record["ticker"] = ticker;
  record["strategy"] = strategy;
  record["side"] = side;
  record["instrument"] = instrument;
  record["qty"] = decimal_text(qty);
  record["multiplier"] = std::to_string(multiplier);
  record["open_price"] = decimal_text(open_price);
  // No contract terms are taken from the CSV, so a migrated option cannot match a wheel sale until
  // edit_trade supplies them.
  record["strike"] = "";
  record["expiry"] = "";
  record["close_price"] = close_price;
  record["open_fees"] = "0";
  record["close_fees"] = "0";
  // The recorded P&L is taken over as written, not recomputed. A later correction of a closed row
  // replaces it through calculate_pnl.
  record["pnl"] = pnl;
  record["status"] = status;
  record["notes"] = cell_text(cells, "notes");
  record["source"] = "manual";
  record["linked_wheel_event_id"] = "";
  // The status has to be derived before the next line moves the reasons away.
  record["review_status"] = reasons.empty() ? "ok" : "needs_review";
  record["review_reasons"] = std::move(reasons);
  record["archived"] = false;
  record["mutation_id"] = nullptr;
  record["corrections"] = JsonArray{};
  return record;
}

std::string raw_text(const Cells& cells, const std::vector<std::string>& surplus) {
  JsonObject raw;
  for (const auto& [column, value] : cells) raw[column] = value ? Json(*value) : Json(nullptr);
  if (!surplus.empty()) {
    JsonArray extra;
    for (const auto& text : surplus) extra.emplace_back(text);
    raw[kSurplusCellsKey] = std::move(extra);
  }
  JsonWriteOptions options;
  options.item_separator = ", ";
  options.key_separator = ": ";
  return write_json(raw, options);
}

CsvRow malformed_entry(long line, std::string_view error, std::string raw) {
  return CsvRow{{"line", std::to_string(line)}, {"error", std::string(error)}, {"raw", std::move(raw)}};
}

// Turns trades.csv into a new journal and saves it, in the order backup, read, quarantine,
// journal, note. A row that cannot be used is set aside and does not stop the others. The
// journal's lock must already be held, because the files are written directly from here. The
// returned journal is the one the running change goes on to work with.
JsonObject migrate_legacy_csv(const fs::path& directory, const platform::Env& env) {
  const fs::path csv = directory / LEGACY_CSV_FILE;
  std::optional<fs::path> backup = backup_file(csv, "legacy-journal", env);

  JsonArray records;
  std::vector<CsvRow> malformed;
  std::optional<std::string> failure;
  std::string bytes;
  try {
    bytes = env.fs->read_file(csv);
  } catch (const std::system_error& error) {
    failure = fmt::format("trades.csv could not be read: {}.", error.code().message());
  }
  if (!failure) {
    // Only the valid prefix is parsed, so complete rows standing before the first bad byte are
    // still migrated.
    std::size_t valid = valid_utf8_prefix(bytes);
    bool decoded = valid == bytes.size();
    std::string_view text(bytes.data(), valid);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // spreadsheets write a byte-order mark
    CsvReading reading = read_csv(text);
    // A record cut off by the end of the text inside a quoted cell is not a row that was read.
    if (reading.error == CsvError::unterminated_quote) reading.records.pop_back();
    // An unterminated quote already had its record removed above. The test for no parse error
    // inside keeps a second, complete row from being dropped as well.
    if (!decoded) {
      // The record cut by the undecodable byte is not a row that was read.
      if (reading.error == CsvError::none && !reading.records.empty() &&
          !reading.records.back().terminated) {
        reading.records.pop_back();
      }
      failure = kNotUtf8;
    } else if (reading.error == CsvError::nul_character) {
      failure = kNulCharacter;
    } else if (reading.error == CsvError::unterminated_quote) {
      failure = kUnterminatedQuote;
    }

    std::optional<std::vector<std::string>> header;
    long line = 1;
    for (const CsvRecord& row : reading.records) {
      if (row.cells.empty()) continue;  // blank line
      if (!header) {
        header = row.cells;
        continue;
      }
      ++line;
      Cells cells;
      for (std::size_t i = 0; i < header->size(); ++i) {
        // With three header names and a row of two cells, the third column gets no value. With
        // five cells, the last two go to surplus and migrated_record refuses the row.
        cells[(*header)[i]] = i < row.cells.size() ? std::optional<std::string>(row.cells[i]) : std::nullopt;
      }
      std::vector<std::string> surplus;
      for (std::size_t i = header->size(); i < row.cells.size(); ++i) surplus.push_back(row.cells[i]);
      try {
        records.emplace_back(migrated_record(cells, !surplus.empty()));
      } catch (const InvalidValueError& error) {
        malformed.push_back(malformed_entry(line, error.what(), raw_text(cells, surplus)));
      }
    }
  }
  if (failure) malformed.push_back(malformed_entry(0, *failure, ""));

  std::optional<fs::path> quarantine;
  if (!malformed.empty()) {
    quarantine = write_quarantined_csv_rows(LEGACY_CSV_FILE, {"line", "error", "raw"}, malformed, directory, env);
  }
  JsonObject migration;
  migration["id"] = new_uuid();
  migration["source"] = LEGACY_CSV_FILE;
  migration["migrated_at"] = format_audit_timestamp(env.clock->now());
  migration["backup"] = backup ? Json(backup->string()) : Json(nullptr);
  migration["records_migrated"] = static_cast<std::int64_t>(records.size());
  migration["rows_quarantined"] = static_cast<std::int64_t>(malformed.size());
  migration["quarantine"] = quarantine ? Json(quarantine->string()) : Json(nullptr);

  JsonObject journal = empty_journal();
  journal["records"] = std::move(records);
  journal["migrations"].get_array().emplace_back(migration);
  // The journal is saved before the note. If the run stops between the two, settle_loaded finds
  // this migration in the journal and writes the note. The reverse order could leave a note
  // without a journal, and trades.csv would then not be brought in.
  save_unlocked(directory, journal, env);
  write_migrated_note(directory, migration, env);
  return journal;
}

// An absent list passes, because settle_loaded adds it afterwards. Checking here that the entries
// are objects lets find_record and the loops over records call get_object without tests of their
// own.
bool well_formed(const JsonObject& journal) {
  for (const char* key : {"records", "migrations"}) {
    const Json* list = find_member(journal, key);
    if (list == nullptr) continue;
    if (!list->is_array()) return false;
    for (const Json& entry : list->get_array()) {
      if (!entry.is_object()) return false;
    }
  }
  return true;
}

// The journal file: version 2; another version is backed up and isolated;
// a file whose lists are not lists of objects is damaged.
const StorePolicy& journal_policy() {
  static const StorePolicy policy{
      .version = SCHEMA_VERSION,
      .make_default = empty_journal,
      .other_version = OtherVersion::quarantine,
      .unsupported_message = [](std::string_view) { return std::string(UNSUPPORTED_JOURNAL); },
      .unsupported_backup_label = "unsupported-journal",
      .check_shape = [](const JsonObject& journal) { return well_formed(journal) ? Shape::ok : Shape::damaged; }};
  return policy;
}

// What every load does after the store's own rules, under the journal's
// lock: a journal that does not exist yet comes from trades.csv once; the
// lists default to empty; a journal migrated before the note existed gets
// its note now.
void settle_loaded(const fs::path& directory, JsonObject& journal, const platform::Env& env) {
  // A missing journal file and a missing note together mean that trades.csv has not been handled
  // yet. With the note present, the journal stays the one the store supplied and the CSV is left
  // alone.
  if (platform::followed_kind(directory / JOURNAL_FILE, *env.fs) == platform::EntryKind::none) {
    // Only a plain trades.csv is migrated: one that is a link is never read through it.
    if (platform::entry_kind(directory / LEGACY_CSV_FILE, *env.fs) == platform::EntryKind::regular &&
        platform::followed_kind(directory / LEGACY_MIGRATED_NOTE_FILE, *env.fs) == platform::EntryKind::none) {
      journal = migrate_legacy_csv(directory, env);
    }
    return;
  }
  if (!journal.contains("records")) journal["records"] = JsonArray{};
  if (!journal.contains("migrations")) journal["migrations"] = JsonArray{};
  if (platform::followed_kind(directory / LEGACY_MIGRATED_NOTE_FILE, *env.fs) == platform::EntryKind::none) {
    for (const Json& migration : journal["migrations"].get_array()) {
      if (text_view_or_empty(migration.get_object(), "source") == LEGACY_CSV_FILE) {
        write_migrated_note(directory, migration.get_object(), env);
        break;
      }
    }
  }
}

// The journal's locked read–change–write: `change(journal, write)` sees the
// loaded journal; it is written whole afterwards unless the change calls
// write.skip() (a refusal, a repeat, a read). A change that throws writes
// nothing.
template <class Change>
auto with_journal(const platform::Env& env, Change&& change) {
  const fs::path directory = records_dir(env);
  return with_store(
             directory / JOURNAL_FILE, journal_policy(),
             [&](JsonObject& journal, StoreWrite& write) {
               // Settling runs before the change, so a change can rely on both lists being there.
               // A migration saves its own result, which therefore stays on disk even when the
               // change skips the store's write.
               settle_loaded(directory, journal, env);
               return change(journal, write);
             },
             env)
      .result;
}

// A refusal or a repeat leaves the journal file as it is.
Outcome refused(StoreWrite& write, std::string message) {
  write.skip();
  return Outcome::conflict(std::move(message));
}
Outcome unchanged(StoreWrite& write, Json answer) {
  write.skip();
  return answer;
}

JsonArray& records_of(JsonObject& journal) { return journal["records"].get_array(); }

// An archived match is reported as absent unless asked for: close_trade and edit_trade then answer
// that the trade was not found, while delete_trade asks for it to recognise a repeat. The pointer
// refers into the records array and must not be used after that array grows or shrinks.
JsonObject* find_record(JsonObject& journal, std::string_view trade_id, bool include_archived) {
  for (Json& entry : records_of(journal)) {
    JsonObject& record = entry.get_object();
    if (text_view_or_empty(record, "id") != trade_id) continue;
    const bool is_archived = flag_or_false(record, "archived");
    if (is_archived && !include_archived) return nullptr;
    return &record;
  }
  return nullptr;
}

JsonArray& corrections_of(JsonObject& record) {
  Json& corrections = record["corrections"];
  if (!corrections.is_array()) corrections = JsonArray{};
  return corrections.get_array();
}

}  // namespace

std::string trade_not_found(std::string_view trade_id) { return fmt::format("Trade {} was not found.", trade_id); }
std::string trade_already_closed(std::string_view trade_id) {
  return fmt::format("Trade {} is already closed.", trade_id);
}
std::string trade_side_needs_correction(std::string_view trade_id) {
  return fmt::format("Trade {} needs its side corrected before it can be closed.", trade_id);
}
std::string preliminary_warning(std::size_t count) {
  return fmt::format("Only {} reviewed closed trades. Treat the statistics as preliminary.", count);
}

std::string unreadable_trade_message(std::string_view trade_id, std::string_view field) {
  return fmt::format(
      "Trade {} holds a {} that cannot be read as a number. Correct the trade, or restore a "
      "quillmarrow backup that has it.",
      trade_id, field);
}

fs::path journal_path(const platform::Env& env) { return records_dir(env) / JOURNAL_FILE; }

// Copies the members named in FIELDS, in that order, and gives an absent one as empty text, so
// callers see the same keys for a migrated record and a new one. Other members are not passed on.
Json public_record(const JsonObject& record) {
  JsonObject out;
  for (const char* field : FIELDS) {
    const Json* value = find_member(record, field);
    out[field] = value != nullptr ? *value : Json("");
  }
  return out;
}

bool journal_lists_trades(const Json& journal) {
  const JsonObject& stored = object_or_empty(journal);
  return !find_list_or_empty(stored, "records").empty() || !find_list_or_empty(stored, "trades").empty();
}

// Reads under the same lock as a change but gives up the write at once. Archived rows are left out
// unless asked for, a given status must match exactly, and rows come back in stored order.
JsonArray list_trades(const std::optional<std::string>& status, bool include_archived, const platform::Env& env) {
  return with_journal(env, [&](JsonObject& journal, StoreWrite& write) {
    write.skip();
    JsonArray out;
    for (const Json& entry : records_of(journal)) {
      const JsonObject& record = entry.get_object();
      if (!include_archived && flag_or_false(record, "archived")) continue;
      if (status && text_view_or_empty(record, "status") != *status) continue;
      out.push_back(public_record(record));
    }
    return out;
  });
}

Json add_trade(const NewTrade& trade, const platform::Env& env) {
  if (trade.instrument.is_null()) throw FinancialValidationError("instrument", CHOOSE_INSTRUMENT);
  TradeTerms terms;
  terms.ticker = normalize_ticker(trade.ticker);
  terms.instrument = validate_instrument(trade.instrument);
  // The instrument has to be settled first, because the multiplier, quantity, contract terms and
  // side are judged against it.
  terms.multiplier = validate_multiplier(trade.multiplier, terms.instrument);
  terms.qty = checked_quantity(trade.qty, terms.instrument);
  terms.open_price = checked_price(trade.open_price, "open_price");
  Decimal open_fees = nonnegative_fees(trade.open_fees, "open_fees");
  terms.contract = option_contract_fields(terms.instrument, trade.strike, trade.expiry);
  terms.side = validate_trade_side(trade.side, terms.instrument);
  terms.strategy = checked_strategy(trade.strategy);
  std::string notes = checked_notes(trade.notes);
  std::string source = text_value(trade.source);
  if (source != "manual" && source != "wheel") throw FinancialValidationError("source", INVALID_SOURCE);
  std::string linked = trim(text_value(trade.linked_wheel_event_id));
  // A wheel row must name its event. A manual row may name one too, and eligible_journal_rows then
  // leaves it out of totals just the same.
  if (source == "wheel" && linked.empty()) {
    throw FinancialValidationError("linked_wheel_event_id", WHEEL_ROW_NEEDS_LINK);
  }
  auto mutation_id = key_of(trade.mutation_id);

  return with_journal(env, [&](JsonObject& journal, StoreWrite& write) -> Json {
    if (mutation_id) {
      // A repeated request returns the trade the first one created, as it stands now, and adds
      // nothing. Archived trades are searched as well, so a repeat after archiving does not open a
      // second copy.
      for (const Json& entry : records_of(journal)) {
        if (text_view_or_empty(entry.get_object(), "mutation_id") == *mutation_id) {
          write.skip();
          return public_record(entry.get_object());
        }
      }
    }
    JsonObject record;
    record["id"] = new_uuid();
    record["legacy_id"] = "";
    record["opened_at"] = format_audit_timestamp(env.clock->now());
    record["closed_at"] = "";
    write_terms(record, terms);
    record["close_price"] = "";
    record["open_fees"] = decimal_text(open_fees);
    record["close_fees"] = "0";
    record["pnl"] = "";
    record["status"] = "open";
    record["notes"] = notes;
    record["source"] = source;
    record["linked_wheel_event_id"] = linked;
    record["review_status"] = "ok";
    record["review_reasons"] = JsonArray{};
    record["archived"] = false;
    record["mutation_id"] = key_json(mutation_id);
    record["corrections"] = JsonArray{};
    Json answer = public_record(record);
    records_of(journal).emplace_back(std::move(record));
    return answer;
  });
}

// The closing price and fees are stored before calculate_pnl runs, because it reads them from the
// record; if it throws, nothing is written. A long_call of 2 contracts, multiplier 100, opened at
// 1.50 and closed at 2.25 with fees of 1.30 each way, gives 0.75 * 2 * 100 - 2.60 = 147.40.
Outcome close_trade(std::string_view trade_id, const Json& close_price, const Json& close_fees,
                    const std::optional<std::string>& mutation_id, const platform::Env& env) {
  Decimal price = checked_price(close_price, "close_price");
  Decimal fees = nonnegative_fees(close_fees, "close_fees");
  auto key = key_of(mutation_id);

  return with_journal(env, [&](JsonObject& journal, StoreWrite& write) -> Outcome {
    JsonObject* record = find_record(journal, trade_id, false);
    if (record == nullptr) return refused(write, trade_not_found(trade_id));
    // The repeat test comes before the status test: a retried close finds the trade already closed
    // and would otherwise be answered with a conflict.
    if (key && text_view_or_empty(*record, "close_mutation_id") == *key)
      return unchanged(write, public_record(*record));
    if (text_view_or_empty(*record, "status") != "open") return refused(write, trade_already_closed(trade_id));
    if (!canonical_side(text_view_or_empty(*record, "side"))) {
      return refused(write, trade_side_needs_correction(trade_id));
    }
    (*record)["closed_at"] = format_audit_timestamp(env.clock->now());
    (*record)["close_price"] = decimal_text(price);
    (*record)["close_fees"] = decimal_text(fees);
    (*record)["status"] = "closed";
    (*record)["close_mutation_id"] = key_json(key);
    (*record)["pnl"] = calculate_pnl(*record);
    Json answer = public_record(*record);
    return answer;
  });
}

// Replaces the full set of terms, not single fields, so the caller has to send the unchanged ones
// as well. The status is kept: a closed trade stays closed and needs a closing price, while one
// sent for an open trade is checked but not stored.
Outcome edit_trade(std::string_view trade_id, const TradeCorrection& correction, const platform::Env& env) {
  TradeTerms terms;
  terms.ticker = normalize_ticker(correction.ticker);
  terms.instrument = validate_instrument(correction.instrument);
  terms.multiplier = validate_multiplier(correction.multiplier, terms.instrument);
  terms.side = validate_trade_side(correction.side, terms.instrument);
  terms.qty = checked_quantity(correction.qty, terms.instrument);
  terms.open_price = checked_price(correction.open_price, "open_price");
  Decimal open_fees = nonnegative_fees(correction.open_fees, "open_fees");
  Decimal close_fees = nonnegative_fees(correction.close_fees, "close_fees");
  terms.contract = option_contract_fields(terms.instrument, correction.strike, correction.expiry);
  std::string reason = trim(text_value(correction.reason));
  if (code_points(reason) < 3) throw FinancialValidationError("reason", EXPLAIN_CORRECTION);
  terms.strategy = checked_strategy(correction.strategy);
  std::string notes = checked_notes(correction.notes);
  std::optional<Decimal> close_price;
  if (!correction.close_price.is_null()) close_price = checked_price(correction.close_price, "close_price");
  auto key = key_of(correction.mutation_id);

  return with_journal(env, [&](JsonObject& journal, StoreWrite& write) -> Outcome {
    JsonObject* record = find_record(journal, trade_id, false);
    if (record == nullptr) return refused(write, trade_not_found(trade_id));
    if (key) {
      // A repeat is recognised from the corrections already stored, before the closing price rule
      // is applied, so a retry returns the trade without a second correction entry.
      for (const Json& entry : corrections_of(*record)) {
        if (entry.is_object() && text_view_or_empty(entry.get_object(), "mutation_id") == *key) {
          return unchanged(write, public_record(*record));
        }
      }
    }
    bool closed = text_view_or_empty(*record, "status") == "closed";
    if (closed && !close_price) throw FinancialValidationError("close_price", CLOSED_NEEDS_CLOSE_PRICE);

    // The snapshot must be taken before write_terms overwrites the record; it becomes the before
    // half of the correction entry.
    Json before = public_record(*record);
    JsonObject& r = *record;
    write_terms(r, terms);
    r["open_fees"] = decimal_text(open_fees);
    r["close_fees"] = decimal_text(close_fees);
    r["notes"] = notes;
    if (closed) {
      r["close_price"] = decimal_text(*close_price);
      r["pnl"] = calculate_pnl(r);
    }
    // The correction gives one of the six directions, so a migrated row held
    // back only for its side may count from now on.
    if (const Json* reasons = find_member(r, "review_reasons"); reasons != nullptr && reasons->is_array()) {
      // Only the side reason is removed. A row held for its side alone becomes ok; one that also
      // has an invalid closing price keeps that reason and its needs_review status.
      JsonArray kept;
      bool dropped = false;
      for (const Json& entry : reasons->get_array()) {
        if (entry.is_string() && entry.get_string() == LEGACY_SIDE_REASON) {
          dropped = true;
        } else {
          kept.push_back(entry);
        }
      }
      if (dropped) {
        if (kept.empty()) r["review_status"] = "ok";
        r["review_reasons"] = std::move(kept);
      }
    }
    JsonObject entry;
    entry["id"] = new_uuid();
    entry["timestamp"] = format_audit_timestamp(env.clock->now());
    entry["reason"] = reason;
    entry["mutation_id"] = key_json(key);
    entry["before"] = std::move(before);
    entry["after"] = public_record(r);
    corrections_of(r).emplace_back(std::move(entry));
    Json answer = public_record(r);
    return answer;
  });
}

// Archives instead of erasing: the record stays in the file with a flag and a correction entry
// holding the reason as given. The flag also identifies a repeat, which returns the same answer
// and adds no second entry; the mutation id is recorded but not compared.
Outcome delete_trade(std::string_view trade_id, std::string_view reason, const std::optional<std::string>& mutation_id,
                     const platform::Env& env) {
  return with_journal(env, [&](JsonObject& journal, StoreWrite& write) -> Outcome {
    JsonObject* record = find_record(journal, trade_id, true);
    if (record == nullptr) return refused(write, trade_not_found(trade_id));
    JsonObject answer;
    answer["archived"] = (*record)["id"];
    if (flag_or_false(*record, "archived")) return unchanged(write, Json(std::move(answer)));
    (*record)["archived"] = true;
    JsonObject entry;
    entry["id"] = new_uuid();
    entry["timestamp"] = format_audit_timestamp(env.clock->now());
    entry["reason"] = std::string(reason);
    entry["mutation_id"] = key_json(mutation_id);
    entry["action"] = "archive";
    corrections_of(*record).emplace_back(std::move(entry));
    return Json(std::move(answer));
  });
}

Json stats(const std::optional<std::string>& strategy, const platform::Env& env) {
  return stats(list_trades("closed", false, env), strategy);
}

// Keeps the reviewed, closed rows that do not come from the wheel and have a finite P&L, then
// computes the figures in one pass. The order of the rows matters for the drawdown, which follows
// them as given.
Json stats(const JsonArray& rows, const std::optional<std::string>& strategy) {
  std::vector<double> pnls;
  for (const Json& row : rows) {
    if (!row.is_object()) continue;
    const JsonObject& r = row.get_object();
    if (text_view_or_empty(r, "status") != "closed" || text_view_or_empty(r, "review_status") != "ok") continue;
    if (!text_view_or_empty(r, "linked_wheel_event_id").empty() || text_view_or_empty(r, "source") == "wheel") continue;
    if (strategy && text_view_or_empty(r, "strategy") != *strategy) continue;
    const Json* pnl = find_member(r, "pnl");
    if (pnl == nullptr) continue;
    std::optional<double> value;
    if (pnl->is_string()) {
      Decimal parsed;
      if (Decimal::try_parse(pnl->get_string(), parsed) == Decimal::ParseStatus::ok) value = parsed.to_double();
    } else if (pnl->is_number() && !pnl->is_bool()) {
      value = pnl->to_number<double>();
    }
    // A row without a readable P&L cannot be counted.
    if (!value || !std::isfinite(*value)) continue;
    pnls.push_back(*value);
  }

  JsonObject answer;
  // With nothing counted, averages and ratios are null rather than zero, which tells missing data
  // from a zero result. The early return also keeps the divisions below from meeting a count of 0.
  if (pnls.empty()) {
    answer["trades_closed"] = 0;
    answer["eligible_trades"] = 0;
    answer["total_pnl"] = 0.0;
    for (const char* key : {"win_rate", "avg_win", "avg_loss", "expectancy_per_trade", "profit_factor",
                            "max_drawdown_$", "largest_loss", "largest_win"}) {
      answer[key] = nullptr;
    }
    answer["message"] = NO_TRADES_MESSAGE;
    return answer;
  }
  double total = 0.0, win_sum = 0.0, loss_sum = 0.0;
  std::size_t wins = 0, losses = 0;
  // Equity and its peak start at 0, so a losing first trade already counts as drawdown. For P&Ls
  // of 100, -30, -50 and 20, equity runs 100, 70, 20, 40, the peak stays 100 and the drawdown is
  // 80.
  double equity = 0.0, peak = 0.0, drawdown = 0.0;
  double smallest = pnls.front(), largest = pnls.front();
  for (double pnl : pnls) {
    total += pnl;
    if (pnl > 0) {
      win_sum += pnl;
      ++wins;
    } else {
      // A P&L of exactly 0 lands here, so a break-even trade counts as a loss in the win rate and
      // in the average loss.
      loss_sum += pnl;
      ++losses;
    }
    equity += pnl;
    peak = std::max(peak, equity);
    drawdown = std::max(drawdown, peak - equity);
    smallest = std::min(smallest, pnl);
    largest = std::max(largest, pnl);
  }
  const auto count = static_cast<double>(pnls.size());
  double win_rate = static_cast<double>(wins) / count;
  double avg_win = wins > 0 ? win_sum / static_cast<double>(wins) : 0.0;
  double avg_loss = losses > 0 ? std::fabs(loss_sum / static_cast<double>(losses)) : 0.0;
  // For P&Ls of 100, -30, -50 and 20 the win rate is 0.5, the average win 60 and the average loss
  // 40, so the expectancy is 0.5 * 60 - 0.5 * 40 = 10, the total of 40 spread over 4 trades.
  double expectancy = win_rate * avg_win - (1.0 - win_rate) * avg_loss;

  const auto counted = static_cast<std::int64_t>(pnls.size());
  answer["trades_closed"] = counted;
  answer["eligible_trades"] = counted;
  answer["total_pnl"] = round_places(total, 2);
  answer["win_rate"] = round_places(win_rate, 3);
  answer["avg_win"] = round_places(avg_win, 2);
  answer["avg_loss"] = round_places(avg_loss, 2);
  answer["expectancy_per_trade"] = round_places(expectancy, 2);
  // Tests the sum, not the number of losses: when the only non-wins are break-even trades, the sum
  // is 0 and cannot be a divisor. The answer is then the text "inf", as JSON has no infinite
  // number. Wins of 120 against losses of 80 give 1.5.
  if (loss_sum < 0) {
    answer["profit_factor"] = round_places(win_sum / std::fabs(loss_sum), 2);
  } else {
    answer["profit_factor"] = "inf";
  }
  answer["max_drawdown_$"] = round_places(drawdown, 2);
  answer["largest_loss"] = round_places(smallest, 2);
  answer["largest_win"] = round_places(largest, 2);
  if (pnls.size() < 30) answer["warning"] = preliminary_warning(pnls.size());
  return answer;
}

}  // namespace marrowkit::journal
