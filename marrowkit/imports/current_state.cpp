/*
 * Turns one row of current holdings into a checked position, compares it with the wheel record
 * already stored for the ticker, fills gaps in a row from that record, and builds a new record
 * from the position. Cells go through parse_current_state_row; the position can then travel as
 * JSON through to_json and from_json before matches_existing or build_imported_state takes it up.
 * Both of those use share_cost, so a record built here and a later comparison round the total in
 * the same way. existing_context takes its locks in a fixed order, and build_imported_state hands
 * its record back without saving it.
 */
#include "marrowkit/imports/current_state.h"

#include <algorithm>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/template_cells.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/import_row.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::imports {

namespace {

[[noreturn]] void refuse(std::string_view field, std::string_view message) {
  throw FinancialValidationError(std::string(field), std::string(message));
}

// A cell that reads `fallback` when blank.
std::string cell_or(const JsonObject& row, std::string_view column, std::string_view fallback) {
  // Trimming only decides whether the cell is blank; a filled cell goes back with its spaces, so
  // the reader that gets it must cope with them.
  std::string cell = row_cell(row, column);
  return trim_view(cell).empty() ? std::string(fallback) : cell;
}

// A staged position that lacks a member, or holds one of another kind, is
// refused by the member's name and what it must be.
struct MustBe {
  const char* what;
  // The second argument is ignored, so a missing member and one of the wrong kind read the same,
  // such as "shares must be a whole number."
  [[noreturn]] void operator()(std::string_view key, std::string_view) const {
    throw InvalidValueError(std::string(key) + " must be " + what + ".");
  }
};
constexpr FieldReader<MustBe> staged_texts{MustBe{"text"}};
constexpr FieldReader<MustBe> staged_decimals{MustBe{"decimal text"}};
constexpr FieldReader<MustBe> staged_counts{MustBe{"a whole number"}};

Decimal decimal_member(const JsonObject& object, std::string_view key) {
  // Text that is there but is no number is left to Decimal::parse; from_json turns an
  // ArithmeticError from it into an InvalidValueError.
  return Decimal::parse(staged_decimals.text_field(object, key));
}

// Counts are staged as JSON integers; a whole double is refused too.
std::int64_t int_member(const JsonObject& object, std::string_view key) {
  const Json& value = staged_counts.required_field(object, key);
  if (!value.is_int64()) staged_counts.fail(key, FieldProblem::not_whole);
  return value.get_int64();
}

// The position's share cost as the record keeps it: raw basis × shares plus
// the share fees, in cents.
Decimal share_cost(const CurrentStatePosition& position) {
  // Only the total is rounded. 100 shares at 10.004 with 1.25 in fees cost 1000.40 + 1.25 =
  // 1001.65; rounding the basis to 10.00 first would give 1001.25 and break the match with a
  // stored total.
  return money(position.raw_basis * Decimal(position.shares) + position.share_fees);
}

// Serves both the staged position and the details of the import event. from_json requires all six
// keys, so a key renamed here must be renamed there too.
Json option_json(const CurrentStateOption& option) {
  JsonObject out;
  out["type"] = option.type;
  out["strike"] = decimal_text(option.strike);
  out["premium"] = decimal_text(option.premium);
  out["contracts"] = option.contracts;
  out["expiry"] = option.expiry;
  out["opening_fees"] = decimal_text(option.opening_fees);
  return out;
}

}  // namespace

std::string_view currency_field_name(std::string_view column) {
  // foreign_currency_hints skips a column whose name comes back empty, so a column added here
  // starts to get hints. The strike is not listed and gets none.
  if (column == "raw_basis") return "cost per share";
  if (column == "share_fees") return "share fees";
  if (column == "premium") return "option premium per share";
  if (column == "option_fees") return "option fees";
  return {};
}

Json CurrentStatePosition::to_json() const {
  JsonObject out;
  out.reserve(6);
  out["row_number"] = row_number;
  out["ticker"] = ticker;
  out["shares"] = shares;
  // decimal_text keeps at most four places, so a longer basis would come back from from_json
  // rounded, and share_cost would then work from the rounded figure.
  out["raw_basis"] = decimal_text(raw_basis);
  out["share_fees"] = decimal_text(share_fees);
  out["option"] = option ? option_json(*option) : Json(nullptr);
  return out;
}

// Checks the shape only. Ranges, and which options may go with which shares, are settled in
// parse_current_state_row, so the JSON is expected to come from a position that passed it.
CurrentStatePosition CurrentStatePosition::from_json(const Json& parsed) {
  if (!parsed.is_object()) throw InvalidValueError("A current-state position must be a map.");
  const JsonObject& object = parsed.get_object();
  CurrentStatePosition position;
  try {
    position.row_number = int_member(object, "row_number");
    position.ticker = staged_texts.text_field(object, "ticker");
    position.shares = int_member(object, "shares");
    position.raw_basis = decimal_member(object, "raw_basis");
    position.share_fees = decimal_member(object, "share_fees");
    const Json* option = object.if_contains("option");
    // An absent option and a null one both mean that no option is held; any other kind that is not
    // a map is refused below.
    if (option && option->is_object()) {
      const JsonObject& terms = option->get_object();
      CurrentStateOption read;
      read.type = staged_texts.text_field(terms, "type");
      read.strike = decimal_member(terms, "strike");
      read.premium = decimal_member(terms, "premium");
      read.contracts = int_member(terms, "contracts");
      read.expiry = staged_texts.text_field(terms, "expiry");
      read.opening_fees = decimal_member(terms, "opening_fees");
      position.option = std::move(read);
    } else if (option && !option->is_null()) {
      throw InvalidValueError("option must be a map or null.");
    }
  } catch (const ArithmeticError& error) {
    throw InvalidValueError(error.what());
  }
  return position;
}

// Each refusal throws, so the order of the checks decides which message a row with several
// problems gets. Keep the order when adding a check.
CurrentStatePosition parse_current_state_row(const JsonObject& row, std::int64_t row_number) {
  CurrentStatePosition position;
  position.row_number = row_number;
  // 1. - 5.
  position.ticker = normalize_ticker(row_cell(row, "ticker"));
  // A blank cell reads as 0 shares, which is what a row holding only a put needs.
  position.shares = read_whole_number(cell_or(row, "shares", "0"), "shares", 0);
  std::optional<Decimal> raw_basis;
  // A blank basis is not read here, because whether one is needed depends on the share count; step
  // 6 decides that.
  if (!trim_view(row_cell(row, "raw_basis")).empty()) raw_basis = read_amount(row_cell(row, "raw_basis"), "raw_basis");
  position.share_fees = read_amount(cell_or(row, "share_fees", "0"), "share_fees");
  // Lower-cased once here, so "Call" is accepted and stored as "call", the form that the checks
  // below compare with.
  const std::string option_type = ascii_lower(trim(row_cell(row, "option_type")));
  if (!option_type.empty() && option_type != "put" && option_type != "call") {
    refuse("option_type", OPTION_TYPE_CHOICE_MESSAGE);
  }
  // 6. Shares and their basis.
  if (position.shares > 0 && (!raw_basis || raw_basis->sign() <= 0)) refuse("raw_basis", SHARES_NEED_BASIS_MESSAGE);
  // A typed 0 is let through without shares; any other basis would be a cost with nothing to
  // belong to.
  if (position.shares == 0 && raw_basis && !raw_basis->is_zero()) refuse("raw_basis", BASIS_WITHOUT_SHARES_MESSAGE);
  // With shares held, raw_basis has a value by now, since the check above refused a blank one.
  position.raw_basis = position.shares > 0 ? *raw_basis : Decimal(0);
  // 7. The open option.
  if (!option_type.empty()) {
    // The strike, premium, contracts, expiry and option fee cells are read only when option_type
    // is filled.
    CurrentStateOption option;
    option.type = option_type;
    option.strike = read_amount(row_cell(row, "strike"), "strike");
    option.premium = read_amount(row_cell(row, "premium"), "premium");
    option.contracts = read_whole_number(row_cell(row, "contracts"), "contracts");
    const std::optional<std::string> expiry = read_iso_day(row_cell(row, "expiry"));
    if (!expiry) refuse("expiry", CURRENT_EXPIRY_MESSAGE);
    option.expiry = *expiry;
    option.opening_fees = read_amount(cell_or(row, "option_fees", "0"), "option_fees");
    if (option.strike.sign() <= 0 || option.premium.sign() <= 0) refuse("option", STRIKE_PREMIUM_MESSAGE);
    // Each call needs 100 shares: 250 shares cover 2 calls (200), while 3 calls (300) are refused.
    // The product is taken in Decimal, so a huge contract count does not overflow a 64-bit
    // integer.
    if (option_type == "call" && Decimal(option.contracts) * Decimal(100) > Decimal(position.shares)) {
      refuse("contracts", CALLS_NEED_SHARES_MESSAGE);
    }
    if (option_type == "put" && position.shares > 0) refuse("option_type", PUT_WITH_SHARES_MESSAGE);
    position.option = std::move(option);
  }
  // 8. Something to hold.
  if (position.shares == 0 && !position.option) refuse("row", EMPTY_POSITION_MESSAGE);
  return position;
}

std::optional<Json> existing_context(std::string_view ticker, const Env& env) {
  const std::string normalized = normalize_ticker(ticker);
  const std::filesystem::path path = wheel::record_path(normalized, env);
  // A ticker without a file has nothing to read (the confirmation looks
  // again under the locks): a long file of new tickers leaves no lock file
  // behind for each of them.
  if (entry_kind(path, *env.fs) == platform::EntryKind::none) return std::nullopt;
  // The directory lock comes first, then the record's. Code that took them the other way round
  // could leave two holders waiting for each other. Both are held until the record has been read.
  FileLock records = state_lock(records_dir(env), env);
  FileLock record = file_lock(path, env);
  // The file can vanish between the check above and the locks; create=false keeps this read from
  // asking for a new record then.
  return wheel::load_unlocked(normalized, /*create=*/false, {}, env);
}

bool matches_existing(const CurrentStatePosition& position, const Json& record) {
  if (!record.is_object()) return false;
  try {
    const wheel::WheelRecordView stored(record.get_object());
    const std::int64_t shares = stored.shares();
    if (shares != position.shares) return false;
    // Totals are compared, not basis and fees apart: 100 shares at 10 with 5 in fees match 100 at
    // 10.05 with none, as both cost 1005.00.
    if (shares > 0 && money(stored.share_cost_total()) != share_cost(position)) return false;
    const JsonObject* open = stored.open_option();
    // With an option missing on at least one side, the answer is true only when both sides lack
    // one.
    if (!open || !position.option) return !open && !position.option;
    const CurrentStateOption& option = *position.option;
    const wheel::OpenOptionLegView leg(*open);
    // Opening fees are left out of the comparison. A leg whose type or expiry is absent does not
    // equal the position's text, so it does not match.
    return leg.type() == option.type && money(leg.strike()) == money(option.strike) &&
           money(leg.premium()) == money(option.premium) && leg.contracts() == option.contracts &&
           leg.expiry() == option.expiry;
  } catch (const wheel::MalformedWheelRecord&) {
    return false;  // a record that cannot be read holds nothing the row could match
  }
}

bool matches_existing(const Json& parsed, const Json& record) {
  // A staged position of the wrong shape throws from from_json here, whereas a malformed record
  // just gives false.
  return matches_existing(CurrentStatePosition::from_json(parsed), record);
}

JsonObject filled_from_record(const JsonObject& merged, const std::vector<std::string>& missing, const Json& record) {
  JsonObject out = merged;
  if (!record.is_object()) return out;
  auto asked = [&](std::string_view column) {
    return std::find(missing.begin(), missing.end(), column) != missing.end();
  };
  // Cells are filled one after another, so those set before a throw keep their new values.
  try {
    const wheel::WheelRecordView stored(record.get_object());
    const std::int64_t shares = stored.shares();
    if (asked("shares")) out["shares"] = std::to_string(shares);
    if (shares > 0) {
      const Decimal cost = stored.share_cost_total();
      const Decimal count(shares);
      // With both cells missing, the fees are folded into the basis: a cost of 1005 for 100 shares
      // gives 10.05 and 0 fees. 1000 for 3 shares is written as 333.3333, and share_cost rounds
      // 999.9999 back to 1000.00.
      if (asked("raw_basis") && asked("share_fees")) {
        out["raw_basis"] = decimal_text(cost / count);
        out["share_fees"] = "0";
      } else if (asked("raw_basis")) {
        Decimal fees;
        // The row's own fees come off first: (1005 - 5) / 100 gives a basis of 10. If the fees
        // cell is no number, the basis stays as it was.
        if (Decimal::try_parse(trim(row_cell(out, "share_fees")), fees) == Decimal::ParseStatus::ok)
          out["raw_basis"] = decimal_text((cost - fees) / count);
      } else if (asked("share_fees")) {
        Decimal basis;
        // The reverse case: 1005 - 10 × 100 leaves 5 in fees.
        if (Decimal::try_parse(trim(row_cell(out, "raw_basis")), basis) == Decimal::ParseStatus::ok)
          out["share_fees"] = decimal_text(cost - basis * count);
      }
    }
    if (const JsonObject* open = stored.open_option()) {
      const wheel::OpenOptionLegView leg(*open);
      if (asked("option_type")) out["option_type"] = leg.type().value_or("");
      if (asked("strike")) out["strike"] = decimal_text(leg.strike());
      if (asked("premium")) out["premium"] = decimal_text(leg.premium());
      if (asked("contracts")) out["contracts"] = std::to_string(leg.contracts());
      if (asked("expiry")) out["expiry"] = leg.expiry().value_or("");
    }
    // matches_existing does not look at option fees, so this 0 fills the cell without swaying the
    // comparison.
    if (asked("option_fees")) out["option_fees"] = "0";
  } catch (const wheel::MalformedWheelRecord&) {
    // a record that cannot be read fills nothing
  } catch (const ArithmeticError&) {
    // an amount that cannot be worked out stays as the row had it
  }
  return out;
}

JsonObject foreign_currency_hints(const JsonObject& prefilled, const JsonObject& currencies,
                                  std::string_view display) {
  JsonObject hints;
  for (const auto& member : currencies) {
    const std::string_view column(member.key().data(), member.key().size());
    const std::string_view what = currency_field_name(column);
    if (what.empty() || !member.value().is_string()) continue;
    const std::string code = ascii_upper(trim(member.value().get_string()));
    // The code is upper-cased but display is compared as given, so callers need to pass display in
    // capitals.
    if (code.empty() || code == display) continue;
    const std::string amount = trim(row_cell(prefilled, column));
    if (amount.empty()) continue;
    Decimal value;
    const bool numeric = Decimal::try_parse(amount, value) == Decimal::ParseStatus::ok;
    // An amount that is not a number still gets a hint; only a readable zero is skipped.
    if (numeric && value.is_zero()) continue;
    const std::string display_text(display);
    const std::string tail = " quillmarrow shows every amount in " + display_text +
                             " and converts nothing: enter the " + std::string(what) + " in " + display_text + ".";
    JsonObject hint;
    hint["currency"] = code;
    // A slash joins several codes: "USD/EUR" is shown as "USD, EUR", and the hint then has no
    // amount member.
    if (code.find('/') != std::string::npos) {
      std::string codes;
      for (char c : code) codes += c == '/' ? std::string(", ") : std::string(1, c);
      hint["message"] = "The export gives the " + std::string(what) + " in more than one currency (" + codes + ")." + tail;
    } else {
      std::string pence;
      if (code == "GBX") {
        pence = " GBX is pence";
        // The worked figure needs a readable amount and a GBP display: 250 GBX becomes 2.5 GBP.
        // Otherwise the message only says that GBX is pence.
        if (display == "GBP" && numeric) {
          pence += ": " + amount + " GBX is " + (value / Decimal(100)).trimmed().to_string() + " GBP";
        }
        pence += ".";
      }
      hint["amount"] = amount;
      hint["message"] = "The export gives the " + std::string(what) + " as " + amount + " " + code + "." + pence + tail;
    }
    hints[column] = std::move(hint);
  }
  return hints;
}

Json build_imported_state(const CurrentStatePosition& position, std::string_view import_id, const Env& env) {
  // 1. A new record and its cycle.
  Json record = wheel::new_record(position.ticker);
  // Must be taken before the cycle, account, lot and leg go in, because the event at the end
  // records it as the state before the import.
  Json before = wheel::core_snapshot(record);
  record.get_object()["current_cycle"] = wheel::new_cycle(std::nullopt, {}, env);
  // 2. One account.
  record.get_object()["accounts"] = JsonArray{JsonObject{{"id", DEFAULT_ACCOUNT_ID},
                                                         {"name", DEFAULT_ACCOUNT_ID},
                                                         {"broker", nullptr},
                                                         {"external_id", nullptr}}};
  const JsonObject provenance{{"source", wheel::CURRENT_STATE_IMPORT_SOURCE}, {"import_id", import_id}};
  // 3. The shares.
  if (position.shares > 0) {
    wheel::NewLot lot;
    lot.quantity = position.shares;
    lot.cost_total = share_cost(position);
    // These fees are already inside cost_total; adding them to it again would count them twice.
    lot.fees = position.share_fees;
    // The row gives no purchase date, so none is made up.
    lot.acquired_at = nullptr;
    lot.provenance = provenance;
    wheel::add_share_lot(record, lot, std::nullopt, env);
  }
  // 4. The open option.
  Json imported_option = nullptr;
  if (position.option) {
    const CurrentStateOption& option = *position.option;
    wheel::NewLeg leg;
    leg.type = option.type;
    leg.strike = option.strike;
    leg.premium = option.premium;
    leg.contracts = option.contracts;
    leg.multiplier = wheel::OPTION_MULTIPLIER;
    leg.expiry = option.expiry;
    // A premium of 1.25 on 2 contracts gives 1.25 × 2 × 100 = 250.00. The opening fees are not
    // taken off but kept in their own field.
    leg.opening_credit = money(option.premium * Decimal(option.contracts) * Decimal(wheel::OPTION_MULTIPLIER));
    leg.opening_fees = option.opening_fees;
    // The row has no opening date either, so the leg carries the moment of the import.
    leg.opened_at = utc_now(*env.clock);
    leg.provenance = provenance;
    // The reference points into record, so it is used at once, before later calls change the
    // record.
    JsonObject& stored = wheel::open_option_leg(record, leg, std::nullopt, env);
    stored["import_id"] = import_id;
    imported_option = option_json(option);
  }
  // 5. The derived fields, then 6. the event.
  wheel::sync_compatibility(record);
  Json details = wheel::current_state_import_details(import_id, position.shares, position.raw_basis,
                                                     position.share_fees, imported_option);
  // before and details are moved from here and must not be used afterwards. The event's day is
  // local while the leg's opened_at is UTC, so the two dates can differ around midnight.
  wheel::make_event(record, wheel::event_kind::import_current_state, std::move(before), std::move(details),
                    std::string(import_id), /*reversible=*/true, iso_date(local_today(*env.clock)), env);
  return record;
}

Json build_imported_state(const Json& parsed, std::string_view import_id, const Env& env) {
  return build_imported_state(CurrentStatePosition::from_json(parsed), import_id, env);
}

}  // namespace marrowkit::imports
