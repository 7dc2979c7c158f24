/*
 * Turns rows of broker trade history into a staged preview in which each row has a status and,
 * when refused, a reason. Rows are first put in replay order by replay_key and replay_positions,
 * because the preview tracks open option references and depends on seeing an opening before its
 * closing. preview_history_rows then pulls the rows one at a time, parses each with
 * parse_history_row and checks it against the ticker's record and the rows accepted so far. When
 * the source is used up, size_valid_rows measures what the valid rows would add to each record and
 * turns away or leaves over those beyond the limits. Refusals travel as FinancialValidationError,
 * whose field "needs_input" selects a status of its own. The two checksum functions tie a stage to
 * the identities set aside or left over.
 */
#include "marrowkit/imports/history.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/digest.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/imports/current_state.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/record_size.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/wheel/history.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace app; }

namespace marrowkit::imports {

namespace {

// A cell of spaces becomes empty text, so the tests for a blank cell in this file are tests for
// empty().
std::string trimmed_cell(const JsonObject& row, std::string_view column) {
  return trim(row_cell(row, column));
}

// The field does more than name a column: preview_history_rows stages a refusal with "needs_input"
// under that status and any other field as invalid.
[[noreturn]] void refuse(std::string_view field, std::string message) {
  throw FinancialValidationError(std::string(field), message);
}

// Compares exactly, so the caller has to lower the case first.
bool is_event_type(std::string_view type) {
  return std::find(HISTORY_EVENT_TYPES.begin(), HISTORY_EVENT_TYPES.end(), type) != HISTORY_EVENT_TYPES.end();
}

// The option type an event implies, or nothing when either will do.
std::optional<std::string_view> implied_option_type(std::string_view event_type) {
  // An expiry, for one, fits a put as well as a call and yields nothing, which leaves the row's
  // own option type unchecked against the event.
  if (event_type == "sell_put" || event_type == "assigned") return "put";
  if (event_type == "sell_call" || event_type == "called_away") return "call";
  return std::nullopt;
}

// Keeps optional text cells uniform in the parsed row: null for absent, never empty text.
Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The day a row is ordered and compared by: its date as YYYY-MM-DD, or the
// trimmed cell when it is not a date.
std::string day_key(const JsonObject& row, std::string_view column) {
  // A bad date does not throw here. The row still gets a place in the order, and parse_history_row
  // refuses it later with a proper message.
  const std::string cell = trimmed_cell(row, column);
  return read_iso_day(cell).value_or(cell);
}

using RefKey = std::tuple<std::string, std::string, std::string>;  // ticker, account, reference

// What a ticker's record already holds, looked up once.
struct TickerContext {
  // Stays false for a ticker without a record, and size_valid_rows then measures from a new
  // record.
  bool exists = false;
  bool archived = false;
  std::optional<std::string> unreadable;  // the refusal for a record that cannot be read
  // The record as loaded without its events (null without one): the state
  // the sizing replays on. Of the events only what the walk asks is kept.
  Json record;
  std::set<std::pair<std::string, std::string>> recorded;  // (account id, broker event id) of its events
  // The latest day among the recorded events, as YYYY-MM-DD text, for which text order is date
  // order. Rows before it are refused, since events can only be added at the end.
  std::optional<std::string> last_day;
};

// The account a row's events are kept under: trimmed, "default" when empty.
std::string recorded_account(std::string_view account_id) {
  std::string account = trim(account_id);
  return account.empty() ? std::string(DEFAULT_ACCOUNT_ID) : account;
}

// A valid stage row turned `invalid` by its record's size.
JsonObject refused_for_size(const JsonObject& row, std::string message) {
  // The row must still have its parsed object, so this may only be called on a row that was valid.
  // The identifying fields are copied out of it because the refused row carries a null there.
  const JsonObject& parsed = row.at("parsed").as_object();
  JsonObject out;
  out["row_number"] = row.at("row_number");
  out["ticker"] = row.at("ticker");
  out["status"] = "invalid";
  out["message"] = std::move(message);
  out["field"] = "import";
  for (std::string_view key : {"account_id", "event_id", "event_type", "event_date"})
    out[key] = parsed.contains(key) ? parsed.at(key) : Json("");
  out["parsed"] = nullptr;
  return out;
}

// The sizes of the valid rows' records (preview_history_rows). Each
// ticker's rows are replayed on their own, one ticker's state held at a time
// and each new event let go once measured; then the rows are walked in the
// confirmation's order for what all records hold together.
void size_valid_rows(HistoryPreview& preview, const std::map<std::string, TickerContext>& contexts,
                     std::string_view source_name, bool leave_over, std::int64_t& valid, std::int64_t& invalid,
                     const RehearsedRows& rehearsed, const Env& env) {
  const ImportLimits limits = import_limits(*env.environment);
  // Why a row is cut: `record` means its own ticker's record would grow too large, `memory` means
  // all records of the import together would.
  enum class Cut { none, record, memory };
  const std::size_t count = preview.rows.size();
  std::vector<Cut> cuts(count, Cut::none);
  std::vector<std::uint64_t> grown(count, 0);
  // Holds row indices per ticker in ascending order, which is the order in which the confirmation
  // applies them.
  std::map<std::string, std::vector<std::size_t>> by_ticker;
  // What the origin's rehearsal measured for each valid row it rehearsed.
  std::vector<const RehearsedRow*> measured(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    const Json row = preview.rows.row(i);
    const JsonObject& fields = row.as_object();
    if (fields.at("status").as_string() != "valid") continue;
    by_ticker[std::string(fields.at("ticker").as_string())].push_back(i);
    if (auto found = rehearsed.find(fields.at("row_number").as_int64()); found != rehearsed.end())
      measured[i] = found->second;
  }
  // The ticker of each valid row (null for the others).
  std::vector<const std::string*> valid_ticker(count, nullptr);
  // Points at the map's keys. That holds because std::map does not move its nodes and by_ticker is
  // not changed after this.
  for (const auto& [ticker, indices] : by_ticker)
    for (std::size_t i : indices) valid_ticker[i] = &ticker;
  std::map<std::string, std::uint64_t> on_disk;
  for (const auto& [ticker, indices] : by_ticker) {
    Json state;
    std::uint64_t bytes = 0;
    const auto context = contexts.find(ticker);
    // With a record on disk the starting size is that of its file, or 0 if the path is no regular
    // file. Without one the measuring starts from a fresh record.
    if (context != contexts.end() && context->second.exists && context->second.record.is_object()) {
      // The record's state without its events: they are on disk already.
      state = context->second.record;
      const EntryInfo info = env.fs->entry_info(wheel::record_path(ticker, env), false);
      if (info.kind == EntryKind::regular) bytes = info.size;
    } else {
      state = wheel::new_record(ticker);
    }
    RecordGrowth growth(bytes, state);
    on_disk[ticker] = growth.bytes();
    // The rehearsed measures are used only if every valid row of the ticker has one. A single gap
    // means a full replay, as each step builds on the state left by the one before.
    if (std::all_of(indices.begin(), indices.end(), [&measured](std::size_t i) { return measured[i] != nullptr; })) {
      // Rehearsed already: the measures stand for a replay.
      std::uint64_t grows_to = on_disk[ticker];
      for (std::size_t k = 0; k < indices.size(); ++k) {
        grown[indices[k]] = measured[indices[k]]->replayed_bytes;
        grows_to += grown[indices[k]];
        // With a limit of 1000 bytes, 700 on disk and rows of 200, 150 and 10, the second row
        // reaches 1050. It is cut, and so is the third, although that one is small.
        if (grows_to > limits.record_bytes) {
          // Runs on the outer loop's index up to the end, so that all later rows of the ticker are
          // cut too. A later event may rest on an earlier one and cannot be kept without it.
          for (; k < indices.size(); ++k) cuts[indices[k]] = Cut::record;
          break;
        }
      }
      continue;
    }
    // Replays the ticker's events on a local copy of its state. Nothing is saved; only the growth
    // is read off.
    for (std::size_t k = 0; k < indices.size(); ++k) {
      const std::size_t i = indices[k];
      try {
        wheel::ImportedHistoryEvent event =
            wheel::ImportedHistoryEvent::from_json(preview.rows.row(i).as_object().at("parsed"));
        // The parsed row does not contain the source name, so it has to be set before the event is
        // applied.
        event.source_name = std::string(source_name);
        wheel::apply_imported_history_event(state, event, MEASURING_IMPORT_ID, env);
      } catch (const FinancialValidationError&) {
        // The rows from here on keep a growth of 0 and no cut, so they remain valid in the stage.
        break;  // the confirmation refuses this row; later ones are not measured
      }
      const std::uint64_t before = growth.bytes();
      // Letting the new events go after counting keeps the state small, however many rows the
      // ticker has.
      growth.count_new_events(state, /*let_go=*/true);
      grown[i] = growth.bytes() - before;
      if (growth.bytes() > limits.record_bytes) {
        for (; k < indices.size(); ++k) cuts[indices[k]] = Cut::record;
        break;
      }
    }
  }
  // Together, in the order the confirmation replays them.
  struct Placed {
    // Marks that the ticker's size on disk has been added to the total, which must happen once and
    // not per row.
    bool seen = false;
    // Counts the ticker's rows that were kept. The rewrite below needs the final figure, so the
    // whole walk has to end first.
    std::size_t rows = 0;
  };
  std::map<std::string, Placed> placed_of;
  std::uint64_t held = 0;
  std::size_t placed = 0;
  bool memory_passed = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!valid_ticker[i]) continue;
    Placed& ticker = placed_of[*valid_ticker[i]];
    // The existing record is charged at the ticker's first valid row, even if that row is then
    // cut.
    if (!ticker.seen) {
      ticker.seen = true;
      held += on_disk[*valid_ticker[i]];
    }
    // These rows are not going to be applied, so they take up none of the shared limit and do not
    // close it for others.
    if (cuts[i] == Cut::record) continue;
    // Once one row does not fit, every later one is cut as well. With a limit of 100 and 90 held,
    // a row of 20 is cut, and a following row of 5 is cut too although it would fit. What is kept
    // is thus an unbroken beginning of the replay.
    if (memory_passed || held + grown[i] > limits.confirmation_bytes) {
      memory_passed = true;
      cuts[i] = Cut::memory;
      continue;
    }
    held += grown[i];
    ++ticker.rows;
    ++placed;
  }
  // Without any cut the stage is already right, and the costly rewrite is skipped.
  if (std::none_of(cuts.begin(), cuts.end(), [](Cut cut) { return cut != Cut::none; })) return;

  // The list is made again in order, each old block let go once its rows
  // are done, so that the stage is never held twice.
  preview.rows.rewrite([&](std::size_t i, std::string_view text, StagedRows& kept) {
    if (cuts[i] == Cut::none) {
      // The stored text is passed on as it is, so only the cut rows have to be parsed again.
      kept.push_text(text);
      return;
    }
    const Json whole = parse_json_or_throw(text);
    const JsonObject& row = whole.as_object();
    const std::string ticker(row.at("ticker").as_string());
    // Every cut row was counted as valid before. It is now counted as invalid or moved to
    // left_over, which is outside the summary counters.
    --valid;
    // Without leave_over each cut row is listed as invalid. With it, a row is left for a later
    // import as long as something was kept: at least one row of its ticker for a record cut, at
    // least one row in all for a memory cut. If nothing was kept, another import would meet the
    // same limit, so the row stays visible as refused.
    const bool stays = !leave_over || (cuts[i] == Cut::record ? placed_of[ticker].rows == 0 : placed == 0);
    if (stays) {
      ++invalid;
      kept.push(refused_for_size(row, cuts[i] == Cut::record
                                          ? record_too_large_row_message(ticker, limits.record_bytes)
                                          : import_memory_row_message(limits.confirmation_bytes)));
      return;
    }
    const JsonObject& parsed = row.at("parsed").as_object();
    const std::string day(parsed.at("event_date").as_string());
    ++preview.left_over.rows_by_ticker[ticker];
    // Comparing text is enough, because parsed dates have the form YYYY-MM-DD. The rows need not
    // come in date order for this.
    if (!preview.left_over.first_day || day < *preview.left_over.first_day) preview.left_over.first_day = day;
    // Pairs of account and event id, the form that checksum_with_left_over takes.
    preview.left_over.identities.emplace_back(std::string(parsed.at("account_id").as_string()),
                                              std::string(parsed.at("event_id").as_string()));
  });
}

}  // namespace

// Checks one row in numbered steps and throws at the first step that fails, so the order decides
// which message the user sees. It looks at the row alone; records and other rows are the caller's
// concern. On success it returns the normalised values that the stage keeps.
Json parse_history_row(const JsonObject& row, std::int64_t row_number) {
  // 1. The event type.
  const std::string event_type = ascii_lower(trimmed_cell(row, "event_type"));
  // A blank type passes here on purpose of the next step, where it is listed together with the
  // other blank cells.
  if (!event_type.empty() && !is_event_type(event_type)) {
    if (event_type.starts_with("unsupported_")) {
      // The rest of the type becomes readable words: "unsupported_stock_split" gives "stock
      // split". If only underscores follow the prefix, nothing is left after trimming and the
      // message says "trade".
      std::string kind = event_type.substr(std::string_view("unsupported_").size());
      std::replace(kind.begin(), kind.end(), '_', ' ');
      kind = trim(kind);
      refuse("event_type", unrecorded_trade_message(kind.empty() ? "trade" : kind));
    }
    refuse("event_type", std::string(UNSUPPORTED_EVENT_TYPE_MESSAGE));
  }
  const bool shares_event = event_type == "buy_shares";

  // 2. Required cells.
  std::vector<std::string> blank;
  // Blank columns are collected instead of refused one at a time, so a single message names them
  // all.
  for (std::string_view column : {"event_id", "account_id", "broker", "ticker", "event_type", "event_date",
                                  "quantity", "price", "fees"}) {
    if (trimmed_cell(row, column).empty()) blank.emplace_back(column);
  }
  // A purchase of shares has no option terms, so these columns may be blank for it.
  if (!shares_event) {
    for (std::string_view column : {"option_type", "strike", "expiry", "multiplier", "option_ref"}) {
      if (trimmed_cell(row, column).empty()) blank.emplace_back(column);
    }
  }
  if (!blank.empty()) refuse("needs_input", explicit_values_message(blank));

  // 3. Ticker, day, quantity and amounts.
  const std::string ticker = normalize_ticker(row_cell(row, "ticker"));
  const std::optional<std::string> event_date = read_iso_day(row_cell(row, "event_date"));
  if (!event_date) refuse("event_date", std::string(EVENT_DATE_MESSAGE));
  const std::int64_t quantity = read_whole_number(row_cell(row, "quantity"), "quantity");
  const Decimal price = read_amount(row_cell(row, "price"), "price");
  const Decimal fees = read_amount(row_cell(row, "fees"), "fees");

  JsonObject parsed;
  // Both branches below fill the same set of sixteen members, so readers of a parsed row can ask
  // for any of them without testing the event type.
  parsed.reserve(16);
  parsed["row_number"] = row_number;
  parsed["event_id"] = trimmed_cell(row, "event_id");
  parsed["account_id"] = trimmed_cell(row, "account_id");
  parsed["broker"] = trimmed_cell(row, "broker");
  parsed["ticker"] = ticker;
  parsed["event_type"] = event_type;
  parsed["event_date"] = *event_date;
  parsed["quantity"] = quantity;
  // Amounts are stored as decimal text, which keeps them exact when the row is written to JSON and
  // read back.
  parsed["price"] = decimal_text(price);
  parsed["fees"] = decimal_text(fees);
  const std::string option_type = ascii_lower(trimmed_cell(row, "option_type"));
  // The option terms are set to null whatever the cells contain, and the multiplier is 1, so that
  // price times quantity times multiplier also holds for shares. The option type is kept as given
  // and not checked.
  if (shares_event) {
    parsed["option_type"] = text_or_null(option_type);
    parsed["strike"] = nullptr;
    parsed["expiry"] = nullptr;
    parsed["multiplier"] = 1;
    parsed["option_ref"] = nullptr;
  } else {
    // 4. The option's terms.
    if (option_type != "call" && option_type != "put") {
      // Uses "needs_input" where the next check uses "option_type": an unknown type is a value to
      // supply, a contradictory one is an error.
      refuse("needs_input", std::string(OPTION_TYPE_CALL_OR_PUT_MESSAGE));
    }
    // A sell_put row marked "call" is refused here, while an expired row may carry either type.
    if (auto implied = implied_option_type(event_type); implied && *implied != option_type) {
      refuse("option_type", implied_option_type_message(event_type, *implied));
    }
    const Decimal strike = read_amount(row_cell(row, "strike"), "strike");
    if (strike.sign() <= 0) refuse("strike", std::string(OPTION_STRIKE_MESSAGE));
    const std::optional<std::string> expiry = read_iso_day(row_cell(row, "expiry"));
    if (!expiry) refuse("expiry", std::string(OPTION_EXPIRY_MESSAGE));
    parsed["option_type"] = option_type;
    parsed["strike"] = decimal_text(strike);
    parsed["expiry"] = *expiry;
    parsed["multiplier"] = read_whole_number(row_cell(row, "multiplier"), "multiplier");
    parsed["option_ref"] = trimmed_cell(row, "option_ref");
  }
  // This column is optional and was left out of the blank check above.
  parsed["leg_group_id"] = text_or_null(trimmed_cell(row, "leg_group_id"));
  return parsed;
}

// Reads the raw cells without validating them, so rows that will be refused later can be ordered
// as well. Case and padding are evened out, because the keys are compared as text.
ReplayKey replay_key(const JsonObject& row) {
  ReplayKey key;
  key.day = day_key(row, "event_date");
  const std::string type = ascii_lower(trimmed_cell(row, "event_type"));
  key.sells_call = type == "sell_call";
  // Both events bring shares into the account, a purchase directly and an assigned put by
  // delivery, so either can cover a call sold that day.
  key.covers = type == "buy_shares" || type == "assigned";
  key.ticker = ascii_upper(trimmed_cell(row, "ticker"));
  key.account = trimmed_cell(row, "account_id");
  key.reference = trimmed_cell(row, "option_ref");
  return key;
}

// Returns indices into `keys` in the order of replay: the first entry is the row to replay first.
// Rows go by day, and a call sold ahead of a same-day purchase that covers it is moved behind that
// purchase.
std::vector<std::size_t> replay_positions(const std::vector<ReplayKey>& keys) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort has to be stable, since rows of one day carry no time and their order in the file is
  // the only hint of their sequence.
  std::stable_sort(order.begin(), order.end(),
                   [&keys](std::size_t a, std::size_t b) { return keys[a].day < keys[b].day; });
  std::size_t i = 0;
  while (i < order.size()) {
    // Refers to an element of `keys`, not of `order`, so it stays valid while `order` is changed
    // below.
    const ReplayKey& call = keys[order[i]];
    if (!call.sells_call) {
      ++i;
      continue;
    }
    // The last same-day buy of the same ticker and account before a row
    // of the call's own reference covers it.
    std::optional<std::size_t> cover;
    for (std::size_t j = i + 1; j < order.size() && keys[order[j]].day == call.day; ++j) {
      const ReplayKey& other = keys[order[j]];
      if (other.ticker != call.ticker || other.account != call.account) continue;
      // Stops at the first later row with the call's reference, such as its closing. Moving the
      // call past that row would close it before it was opened.
      if (!call.reference.empty() && other.reference == call.reference) break;
      // Overwritten at each match, so the last covering row wins and shares bought in several lots
      // are all in before the call.
      if (other.covers) cover = j;
    }
    if (!cover) {
      ++i;
      continue;
    }
    const std::size_t moved = order[i];
    // The erase shifts later rows one place to the left, so inserting at the old index of the
    // purchase lands right behind it. From [call, x, buy] with the purchase at 2, the erase gives
    // [x, buy] and the insert gives [x, buy, call]. The index i stays, because another row now
    // stands there.
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(*cover), moved);
  }
  return order;
}

// The keys are all read before any row is moved. Each index occurs once in the order, so no row is
// taken twice.
std::vector<ReaderRow> replay_order(std::vector<ReaderRow> rows) {
  std::vector<ReplayKey> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) keys.push_back(replay_key(row.second));
  std::vector<ReaderRow> ordered;
  ordered.reserve(rows.size());
  for (std::size_t i : replay_positions(keys)) ordered.push_back(std::move(rows[i]));
  return ordered;
}

// Returns the message to show, or nothing when the amounts can be taken as they are. The display
// currency is expected in capitals, since only the row's code is converted.
std::optional<std::string> history_currency_problem(const JsonObject& row, std::string_view display) {
  auto is_zero = [&](std::string_view column) {
    Decimal value;
    // A blank or unreadable cell does not count as zero, so it cannot excuse a row from the
    // currency check.
    return Decimal::try_parse(trimmed_cell(row, column), value) == Decimal::ParseStatus::ok && value.is_zero();
  };
  // Zero is the same in every currency. An option that expired at price 0 with fees 0 passes even
  // if its currency is missing or foreign.
  if (is_zero("price") && is_zero("fees")) return std::nullopt;
  const std::string code = ascii_upper(trimmed_cell(row, "currency"));
  if (code == display) return std::nullopt;
  const std::string broker_cell = trimmed_cell(row, "broker");
  const std::string broker = broker_cell.empty() ? "The broker" : broker_cell;
  const std::string display_text(display);
  const std::string record = "quillmarrow shows every amount in " + display_text +
                             " and converts nothing: record this trade by hand in " + display_text +
                             " and set this row aside as recorded by hand.";
  if (code.empty()) {
    const std::string said = broker + " did not say which currency this trade is in. ";
    // For this broker the missing currency can be cured by exporting another field, so the text
    // gives that hint instead of advising an entry by hand.
    if (ascii_upper(broker_cell) == "IBKR") return said + std::string(CURRENCY_FIELD_HINTS);
    return said + record;
  }
  // A code such as "EUR/USD" stands for amounts in several currencies and is shown as "EUR, USD".
  if (code.find('/') != std::string::npos) {
    std::string codes;
    for (char c : code) {
      if (c == '/') {
        codes += ", ";
      } else {
        codes.push_back(c);
      }
    }
    return broker + " gives this trade's amounts in more than one currency (" + codes + "). " + record;
  }
  return broker + " gives this trade in " + code + (code == "GBX" ? " (GBX is pence)" : "") + ". " + record;
}

// Gives each row one status, decided by the first numbered check that applies. The rows must
// arrive in replay order, because accepted rows change which references are open for those after
// them. The numbering matters: a row already set aside or recorded should not be asked about its
// currency or its date.
HistoryPreview preview_history_rows(const RowSource& rows, bool has_currency, bool offers_unreferenced_legs,
                                    const SetAsides& set_aside, std::string_view display,
                                    std::string_view source_name, const Env& env, bool leave_over,
                                    const RehearsedRows& rehearsed) {
  HistoryPreview preview;
  // Filled by valid rows only, so a refused row does not block a later one with the same event id.
  std::set<std::string> valid_ids;
  // Contracts still open under each reference. Seeded from the ticker's record when it is first
  // looked up, then raised by sales and lowered by closings in this file.
  std::map<RefKey, std::int64_t> open_refs;
  std::map<RefKey, std::string> open_expiries;
  // Unlike open_refs, an entry here stays after its leg is closed, so a reference cannot be used
  // for a second sale later in the file.
  std::set<RefKey> seen_refs;
  std::map<std::string, TickerContext> contexts;
  std::set<std::string> appends_to;
  // Identities logged as repeats of which one row has already been let through.
  std::set<std::pair<std::string, std::string>> repeats_met;
  std::int64_t counts_valid = 0, counts_duplicate = 0, counts_invalid = 0, counts_needs = 0, counts_aside = 0;
  const std::string today = iso_date(local_today(*env.clock));

  // Loads a ticker's record at the first row that needs it and keeps the result, found or not. The
  // same call seeds the open references, so it has to run before checks 8, 11 and 12.
  auto look_up = [&](const std::string& ticker) -> TickerContext& {
    auto found = contexts.find(ticker);
    if (found != contexts.end()) return found->second;
    TickerContext context;
    try {
      if (std::optional<Json> record = existing_context(ticker, env)) {
        context.exists = true;
        const wheel::WheelRecordView view(*record);
        context.archived = view.archived();
        for (const Json& event : view.events()) {
          std::optional<std::string> day = wheel::WheelEventView(event).day();
          if (day && (!context.last_day || *day > *context.last_day)) context.last_day = day;
          // Events without details, account or broker id still count for the last day above; they
          // only cannot be recognised as duplicates.
          const JsonObject* details = wheel::WheelEventView(event).details_or_nothing();
          if (!details) continue;
          auto account = find_string(*details, "account_id");
          const JsonObject* provenance = object_or_nothing(*details, "provenance");
          if (!account || !provenance) continue;
          if (auto id = find_string(*provenance, "event_id"))
            context.recorded.emplace(std::string(*account), std::string(*id));
        }
        // References that legs carry themselves are gathered in a pass of their own, so that a
        // reference derived for a leg without one is offered only if no other leg uses it already.
        std::set<std::string> taken;
        for (const Json& leg : view.open_options()) {
          if (auto reference = wheel::OpenOptionLegView(leg).source_reference()) taken.insert(*reference);
        }
        for (const Json& leg_json : view.open_options()) {
          const wheel::OpenOptionLegView leg(leg_json);
          std::optional<std::string> reference = leg.source_reference();
          if (!reference && offers_unreferenced_legs) {
            std::string linked = wheel::linked_option_reference(leg.id());
            if (!taken.contains(linked)) reference = linked;
          }
          if (!reference) continue;
          RefKey key{ticker, leg.account_id(), *reference};
          open_refs[key] = leg.contracts();
          if (auto expiry = leg.expiry()) open_expiries[key] = *expiry;
          seen_refs.insert(key);
        }
        // The events go: a long history is held no longer than it is read.
        JsonObject state;
        // Moves the members out of the record, so neither the record nor the view on it may be
        // used after this loop. The empty event list put back keeps the state in the shape that
        // replaying expects.
        for (auto& member : record->as_object())
          if (member.key() != wheel::EVENTS_KEY) state[member.key()] = std::move(member.value());
        state[wheel::EVENTS_KEY] = JsonArray{};
        context.record = std::move(state);
      }
    } catch (const wheel::MalformedWheelRecord&) {
      // Drops whatever was filled in before the error. The text set next makes check 4 refuse
      // every row of this ticker, so open references already seeded from it are not consulted.
      context = TickerContext{};
      context.unreadable = wheel::record_not_loaded_message(ticker);
    }
    // References into a std::map stay valid when other tickers are added, so the caller may hold
    // on to the result.
    return contexts.emplace(ticker, std::move(context)).first->second;
  };

  std::size_t done = 0;
  while (std::optional<ReaderRow> taken = rows()) {
    auto& [row_number, read_row] = *taken;
    // The cells of the rows done so far are given back now and then.
    if (++done % 16384 == 0) give_back_free_memory();
    // The row's cells go once it has its status (at the end of this pass).
    struct LetGo {
      JsonObject& row;
      // A destructor covers the many `continue` paths as well as the normal end. Swapping with an
      // empty temporary hands over the storage, which is freed with the temporary.
      ~LetGo() { JsonObject().swap(row); }
    } let_go{read_row};
    const JsonObject& row = read_row;
    const std::string ticker_cell = ascii_upper(trimmed_cell(row, "ticker"));
    const std::string account_id = trimmed_cell(row, "account_id");
    const std::string event_id = trimmed_cell(row, "event_id");
    // Copies the cells as they came, apart from trimming and case, because at this point the row
    // may not have been parsed.
    auto source_fields = [&](JsonObject& out) {
      out["account_id"] = account_id;
      out["event_id"] = event_id;
      out["event_type"] = ascii_lower(trimmed_cell(row, "event_type"));
      out["event_date"] = trimmed_cell(row, "event_date");
      out["parsed"] = nullptr;
    };
    auto refused = [&](std::string_view field, const std::string& message) {
      const bool needs = field == "needs_input";
      JsonObject out;
      out["row_number"] = row_number;
      out["ticker"] = ticker_cell.empty() ? Json(nullptr) : Json(ticker_cell);
      out["status"] = needs ? "needs_input" : "invalid";
      out["message"] = message;
      out["field"] = field;
      source_fields(out);
      ++(needs ? counts_needs : counts_invalid);
      preview.rows.push(out);
    };

    // 1. Set aside in the log the origin handed in.
    if (!event_id.empty()) {
      const std::pair<std::string, std::string> identity{account_id, event_id};
      auto entry = set_aside.find(identity);
      if (entry != set_aside.end()) {
        // For an identity logged as a repeat, the first row goes on through the checks and only
        // further ones are set aside. Other entries are set aside at once and leave repeats_met
        // alone.
        const bool first_repeat = entry->second.repeat && repeats_met.insert(identity).second;
        if (!first_repeat) {
          std::string message;
          if (entry->second.repeat) {
            message = SET_ASIDE_REPEAT_MESSAGE;
          } else if (entry->second.reason == "recorded_by_hand") {
            message = SET_ASIDE_BY_HAND_MESSAGE;
          } else if (entry->second.reason == "not_needed") {
            message = SET_ASIDE_NOT_NEEDED_MESSAGE;
          } else {
            message = SET_ASIDE_OTHER_MESSAGE;
          }
          JsonObject out;
          out["row_number"] = row_number;
          out["ticker"] = ticker_cell.empty() ? Json(nullptr) : Json(ticker_cell);
          out["status"] = "set_aside";
          out["message"] = message;
          out["reason"] = entry->second.reason;
          source_fields(out);
          ++counts_aside;
          preview.set_aside_identities.push_back(identity);
          preview.rows.push(out);
          continue;
        }
      }
    }
    // 2. A number that could not be read without guessing.
    if (const Json* problem = row.if_contains(NUMBER_PROBLEM_KEY); problem && problem->is_object()) {
      const JsonObject& detail = problem->get_object();
      // The reader reports the problem as an object. If its field or message is not text, "import"
      // and an empty message take their place.
      refused(detail.contains("field") && detail.at("field").is_string() ? std::string(detail.at("field").get_string())
                                                                       : "import",
              detail.contains("message") && detail.at("message").is_string()
                  ? std::string(detail.at("message").get_string())
                  : std::string());
      continue;
    }
    // 3. The row's own values.
    Json parsed;
    // A rehearsed row is not parsed again. Its row number is replaced by the one from this
    // reading, since the two readings may count differently.
    if (auto given = rehearsed.find(row_number); given != rehearsed.end()) {
      parsed = given->second->parsed;
      parsed.as_object()["row_number"] = row_number;
    } else {
      try {
        parsed = parse_history_row(row, row_number);
      } catch (const FinancialValidationError& error) {
        refused(error.field(), error.message());
        continue;
      }
    }
    // Refers into `parsed`, which is moved into the staged row at the end; nothing may use it
    // after that move.
    const JsonObject& event = parsed.get_object();
    const std::string ticker(event.at("ticker").get_string());
    const std::string event_type(event.at("event_type").get_string());
    const std::string event_date(event.at("event_date").get_string());
    const std::int64_t quantity = event.at("quantity").get_int64();

    // 4. What the ticker's record holds.
    TickerContext& context = look_up(ticker);
    if (context.unreadable) {
      refused("ticker", *context.unreadable);
      continue;
    }
    // Set before the remaining checks, so a ticker with a record is listed even if all its rows
    // turn out to be duplicates or refused.
    if (context.exists) appends_to.insert(ticker);
    // 5. Recorded already.
    if (context.exists && context.recorded.contains({recorded_account(account_id), event_id})) {
      JsonObject out;
      out["row_number"] = row_number;
      out["ticker"] = ticker;
      out["status"] = "duplicate";
      out["message"] = event_recorded_message(event_id);
      out["parsed"] = nullptr;
      ++counts_duplicate;
      preview.rows.push(out);
      continue;
    }
    // 6. Amounts in another currency.
    if (has_currency) {
      if (auto problem = history_currency_problem(row, display)) {
        refused("needs_input", *problem);
        continue;
      }
    }
    // 7. Archived.
    if (context.archived) {
      refused("needs_input", archived_history_message(ticker));
      continue;
    }
    const std::string reference =
        event.at("option_ref").is_string() ? std::string(event.at("option_ref").get_string()) : std::string();
    const RefKey key{ticker, account_id, reference};
    // 8. An expiry before its day.
    if (event_type == "expired") {
      // The expiry held for the open leg outranks the one in the row, which serves only when the
      // reference is not open.
      auto recorded = open_expiries.find(key);
      const std::string expiry =
          recorded != open_expiries.end() ? recorded->second : std::string(event.at("expiry").get_string());
      // With today at 2026-03-02, an expiry of 2026-03-20 is refused whatever the event date. For
      // an expiry of 2026-02-20 an event on the 19th is refused and one on the 20th passes.
      if (expiry > today || event_date < expiry) {
        refused("event_date", expired_early_message(expiry));
        continue;
      }
    }
    // 9. Before the record's last day.
    if (context.last_day && event_date < *context.last_day) {
      refused("needs_input", earlier_than_record_message(ticker, *context.last_day));
      continue;
    }
    // 10. One event id per file.
    if (valid_ids.contains(event_id)) {
      refused("event_id", std::string(DUPLICATE_EVENT_ID_MESSAGE));
      continue;
    }
    // 11. and 12. Option references.
    if (event_type == "sell_put" || event_type == "sell_call") {
      // A sale opens a reference and must not meet one that was used before, whether it is still
      // open or already closed in this file.
      if (seen_refs.contains(key)) {
        refused("option_ref", std::string(REFERENCE_REUSED_MESSAGE));
        continue;
      }
      seen_refs.insert(key);
      open_refs[key] = quantity;
      open_expiries[key] = std::string(event.at("expiry").get_string());
    } else if (event_type != "buy_shares") {
      auto open = open_refs.find(key);
      if (open == open_refs.end()) {
        refused("needs_input", std::string(REFERENCE_NOT_OPEN_MESSAGE));
        continue;
      }
      if (quantity > open->second) {
        refused("quantity", std::string(QUANTITY_EXCEEDS_REFERENCE_MESSAGE));
        continue;
      }
      // With 3 contracts open, a closing of 1 leaves 2. Another closing of 3 is then refused,
      // while one of 2 brings the count to zero and removes the entry.
      open->second -= quantity;
      if (open->second == 0) {
        open_refs.erase(open);
        open_expiries.erase(key);
      }
    }
    // 13. Ready.
    valid_ids.insert(event_id);
    JsonObject out;
    out["row_number"] = row_number;
    out["ticker"] = ticker;
    out["status"] = "valid";
    out["message"] = HISTORY_VALID_MESSAGE;
    out["parsed"] = std::move(parsed);
    ++counts_valid;
    preview.rows.push(out);
  }
  // Has to come before the summary is written, because it lowers the valid count and may raise the
  // invalid one.
  size_valid_rows(preview, contexts, source_name, leave_over, counts_valid, counts_invalid, rehearsed, env);
  preview.summary["valid"] = counts_valid;
  preview.summary["duplicate"] = counts_duplicate;
  preview.summary["invalid"] = counts_invalid;
  preview.summary["needs_input"] = counts_needs;
  // This counter appears only when it is above zero, unlike the four before it.
  if (counts_aside > 0) preview.summary["set_aside"] = counts_aside;
  // Copied from a set, so the tickers are unique and in sorted order.
  preview.appends_to.assign(appends_to.begin(), appends_to.end());
  return preview;
}

std::string checksum_with_set_asides(std::string_view checksum,
                                     std::vector<std::pair<std::string, std::string>> identities) {
  // Sorting makes the result independent of the order of rows. The pairs are written as nested
  // JSON arrays, so no choice of ids can make two different lists read alike. Unlike the function
  // below, an empty list also changes the checksum.
  std::sort(identities.begin(), identities.end());
  JsonArray list;
  for (const auto& [account, event] : identities) list.emplace_back(JsonArray{Json(account), Json(event)});
  return sha256_hex(std::string(checksum) + canonical_text(list, /*ensure_ascii=*/true));
}

std::string checksum_with_left_over(std::string_view checksum,
                                    std::vector<std::pair<std::string, std::string>> identities) {
  // With nothing left over the checksum stays as it was, so an import that fits whole is
  // identified as before.
  if (identities.empty()) return std::string(checksum);
  std::sort(identities.begin(), identities.end());
  JsonArray list;
  for (const auto& [account, event] : identities) list.emplace_back(JsonArray{Json(account), Json(event)});
  // The "left:" prefix keeps this digest apart from that of checksum_with_set_asides, which would
  // otherwise be equal for the same checksum and identities.
  return sha256_hex(std::string(checksum) + "left:" + canonical_text(list, /*ensure_ascii=*/true));
}

}  // namespace marrowkit::imports
