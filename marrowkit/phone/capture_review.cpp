/*
 * Reviews waiting phone entries against the ticker records, turns the ready ones into
 * history-import rows, and guards their confirmation. read_waiting builds one Walk per ticker,
 * orders the entries and hands each to review_one, which replays it on the walk's working copy so
 * that later entries see earlier ones. The result feeds either inbox_view or preview_captures,
 * which passes the rows on to the import preview. At confirmation the import origin checks the
 * stage and calls before_capture_replay, the function the rehearsal also uses, so both prepare an
 * event alike.
 */
#include "marrowkit/phone/capture_review.h"

#include <algorithm>
#include <set>

#include "marrowkit/app/decision_store.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/imports/adapters.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/imports/audit.h"
#include "marrowkit/imports/history.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/record_size.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/wheel/basis.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/history.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace app; }

namespace marrowkit::phone {

namespace {

using wheel::OpenOptionLegView;
using wheel::WheelAccountView;
using wheel::WheelRecordView;

constexpr std::string_view OPENINGS[] = {"sell_put", "sell_call", "buy_shares"};
// Each of these acts on an open option leg, so the review has to find that leg before it knows the
// account.
constexpr std::string_view CLOSINGS[] = {"expired", "assigned", "called_away", "buy_to_close"};
// Closings for which build_row writes a price of 0, whatever the phone sent.
constexpr std::string_view ENDINGS[] = {"expired", "assigned", "called_away"};
constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <std::size_t N>
bool among(const std::string_view (&list)[N], std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// Maps the phone's word for a kind to the one stored on a record's events, which looks_recorded
// compares. Kinds not listed pass through unchanged, so those names must be the same on both
// sides.
std::string_view desk_event(std::string_view kind) {
  if (kind == "buy_shares") return wheel::event_kind::own_shares;
  if (kind == "expired") return wheel::event_kind::expired_otm;
  if (kind == "assigned") return wheel::event_kind::put_assigned;
  return kind;  // sell_put, sell_call, buy_to_close, called_away
}

// Empty, blank or unreadable text gives nothing instead of zero, so a caller can tell a missing
// number from 0.
std::optional<Decimal> number(std::string_view value) {
  Decimal parsed;
  if (trim(value).empty() || Decimal::try_parse(trim(value), parsed) != Decimal::ParseStatus::ok) return std::nullopt;
  return parsed;
}

// Compares as decimals when both sides parse, so "50" and "50.00" need not match letter for
// letter. Otherwise the texts must be identical: two empty strings are equal, while "" and "0" are
// not.
bool same_number(std::string_view a, std::string_view b) {
  const auto x = number(a), y = number(b);
  return x && y ? *x == *y : a == b;
}

// "5 Mar 2026", or "5 Mar" without the year.
std::string day_text(std::string_view iso, bool with_year = true) {
  // Reads only the first ten characters, so 2026-03-05T10:00:00 gives "5 Mar 2026". Text that is
  // no date comes back unchanged.
  const auto day = app::parse_iso_date(iso.substr(0, std::min<std::size_t>(iso.size(), 10)));
  if (!day) return std::string(iso);
  std::string out = std::to_string(static_cast<unsigned>(day->day())) + " " +
                    std::string(MONTHS[static_cast<unsigned>(day->month()) - 1]);
  if (with_year) out += " " + std::to_string(static_cast<int>(day->year()));
  return out;
}

std::string changed_message(std::string_view ticker) {
  return std::string(ticker) + " changed after this preview. Nothing was added; preview again.";
}

// Ends the whole request with an exception, whereas Review::hold stops one entry and lets the
// review go on.
[[noreturn]] void refuse(std::string_view field, std::string message) {
  throw FinancialValidationError(std::string(field), std::move(message));
}

// The option type an entry is about.
std::string option_type_of(const JsonObject& entry) {
  // The kind settles the type where it can: an assignment is on a put, a call-away on a call. For
  // expired and buy_to_close the entry's own optionType decides, lower-cased before it is compared
  // with a leg's type.
  const std::string kind = text_or_value_text(entry, "eventType");
  if (kind == "sell_put" || kind == "assigned") return "put";
  if (kind == "sell_call" || kind == "called_away") return "call";
  return ascii_lower(text_or_value_text(entry, "optionType"));
}

// Gives "Name (Broker)", or the name alone when the broker is absent or empty. An id the record
// does not list comes back as it is, so a leg under such an account can still be described.
std::string label_of_account(const Json& record, std::string_view id) {
  for (const Json& account : wheel::WheelRecordView(record.as_object()).accounts_or_empty()) {
    if (!account.is_object()) continue;
    WheelAccountView view(account);
    if (view.id() != id) continue;
    std::string label = view.name();
    if (const auto broker = view.broker(); broker && !broker->empty()) label += " (" + *broker + ")";
    return label;
  }
  return std::string(id);
}

std::vector<std::string> listed_accounts(const Json& record) {
  std::vector<std::string> ids;
  for (const Json& account : wheel::WheelRecordView(record.as_object()).accounts_or_empty())
    if (account.is_object()) ids.push_back(WheelAccountView(account).id());
  return ids;
}

// An account counts as in use when it has a share lot above zero or an open option leg. The result
// follows the record's account order, then adds the ids in use that the record does not list.
std::vector<std::string> accounts_in_use(const Json& record) {
  std::set<std::string> used;
  for (const Json& lot : wheel::WheelRecordView(record.as_object()).share_lots_or_empty())
    if (lot.is_object() && wheel::ShareLotView(lot).quantity() > 0) used.insert(wheel::ShareLotView(lot).account_id());
  for (const Json& leg : wheel::WheelRecordView(record.as_object()).open_options_or_empty())
    if (leg.is_object()) used.insert(OpenOptionLegView(leg).account_id());
  std::vector<std::string> ordered;
  // erase returns 1 only while the id is still in the set, so an account is added once and what
  // remains afterwards is the unlisted ids.
  for (const std::string& id : listed_accounts(record))
    if (used.erase(id)) ordered.push_back(id);
  ordered.insert(ordered.end(), used.begin(), used.end());  // sorted already
  return ordered;
}

// One ticker's walk through the review.
struct Walk {
  std::string ticker;
  // The record as read, left alone after setup. History checks use it, so the entries under review
  // do not count as history.
  Json start;
  // Moves on by one replayed event for each ready entry; a held entry leaves it as it was.
  Json work;
  // The latest event day of a record that is on disk; nothing when there is no record file or no
  // dated event.
  std::optional<std::string> baseline;
  // Ids of the legs open before the review, which tell stored legs from those that these entries
  // open.
  std::set<std::string> start_legs;
  // The date of the ticker's first held entry; once it is set, the ticker's later entries are held
  // as well.
  std::optional<std::string> held_day;
  bool planned = false;
  // The working copy's size as the confirmation would count it.
  std::optional<imports::RecordGrowth> growth;
};

// A leg already in the record is named by its id, one opened in this review by its source
// reference when it has one. leg_choice and choose_leg must both use this function, because the
// key sent out as a choice is compared with the one that comes back.
std::string leg_key(const Walk& walk, const OpenOptionLegView& leg) {
  if (walk.start_legs.count(leg.id())) return leg.id();
  return leg.source_reference().value_or(leg.id());
}

// Legs opened by these entries are tested first, because their reference can carry the phone's
// prefix too and they would otherwise read as from_phone. A source that matches nothing below
// falls through to by_hand.
std::string leg_how(const Walk& walk, const OpenOptionLegView& leg) {
  if (!walk.start_legs.count(leg.id())) return "in_these_entries";
  const std::string reference = leg.source_reference().value_or("");
  if (reference.starts_with(EVENT_PREFIX)) return "from_phone";
  const std::string source = leg.provenance_source();
  if (source == "roll") return "rolled";
  if (source == "csv-import" || source == "transaction-history-import") return "imported";
  return "by_hand";
}

JsonObject leg_json(const Walk& walk, const OpenOptionLegView& leg) {
  JsonObject out;
  out["option_id"] = leg_key(walk, leg);
  out["type"] = leg.type() ? Json(*leg.type()) : Json(nullptr);
  out["strike"] = decimal_text(leg.strike());
  out["expiry"] = leg.expiry() ? Json(*leg.expiry()) : Json(nullptr);
  out["contracts"] = leg.contracts();
  out["account_id"] = leg.account_id();
  out["account_name"] = label_of_account(walk.work, leg.account_id());
  out["how"] = leg_how(walk, leg);
  out["opened_on"] = leg.opened_at() ? Json(leg.opened_at()->substr(0, 10)) : Json(nullptr);
  return out;
}

JsonObject leg_choice(const Walk& walk, const OpenOptionLegView& leg) {
  JsonObject out = leg_json(walk, leg);
  // choose_leg expects this value back under option_id.
  out["value"] = out["option_id"];
  out["label"] = walk.ticker + " " + leg.type().value_or("") + " " + decimal_text(leg.strike()) + " expiring " +
                 day_text(leg.expiry().value_or("")) + ", " + std::to_string(leg.contracts()) + " open (" +
                 label_of_account(walk.work, leg.account_id()) + ")";
  return out;
}

// One entry's outcome while it is being worked out. out is the JSON handed back, and its status
// member is the only mark of ready or held.
struct Review {
  JsonObject out;
  std::optional<OpenOptionLegView> leg;  // a closing's leg (points into the walk's working copy)
  // The account the row is written under: the automatic or chosen one for an opening, the leg's
  // own for a closing.
  std::string account_id;
  // A ready entry's row as validated, and what its rehearsal added to the record.
  imports::RehearsedRow rehearsed;

  // Leaves the other members as they are, so an entry held for a choice still carries the options
  // to choose from.
  void hold(std::string_view code, std::string message) {
    out["status"] = "held";
    out["code"] = code;
    out["message"] = std::move(message);
  }
  bool held() const { return out.at("status") == "held"; }
};

// Positions' own checks of a hand-made entry: nothing, or the hold sentence.
std::optional<std::string> desk_refusal(const JsonObject& entry) {
  const std::string kind = text_or_value_text(entry, "eventType");
  // Runs one check and turns a refusal into a sentence. Only the two exception types caught here
  // count as refusals; others reach the caller.
  auto check = [](const std::function<void()>& run, std::string_view field) -> std::optional<std::string> {
    try {
      run();
    } catch (const FinancialValidationError& refused) {
      return "Positions would refuse this " + std::string(field) + ". " + refused.what();
    } catch (const InvalidValueError& refused) {
      return "Positions would refuse this " + std::string(field) + ". " + refused.what();
    }
    return std::nullopt;
  };
  const Json quantity(text_or_value_text(entry, "quantity")), price(text_or_value_text(entry, "price")), strike(text_or_value_text(entry, "strike"));
  std::optional<std::string> refused;
  DecimalBounds positive;
  // The first refusal ends the checks, so the message names one field. For expired, assigned and
  // called_away only the fees are checked, as build_row does not use their price.
  if (kind == "buy_shares") {
    refused = check([&] { app::positive_int(quantity, "number of shares", wheel::MAX_SHARES_PER_PURCHASE); },
                    "number of shares");
    if (!refused) refused = check([&] { app::decimal_value(price, "price", positive); }, "price");
  } else if (kind == "sell_put" || kind == "sell_call") {
    refused = check([&] { app::decimal_value(strike, "strike", positive); }, "strike");
    if (!refused) refused = check([&] { app::decimal_value(price, "premium", positive); }, "premium");
    if (!refused)
      refused = check([&] { app::positive_int(quantity, "number of contracts", wheel::MAX_CONTRACTS_PER_LEG); },
                      "number of contracts");
  } else if (kind == "buy_to_close") {
    // A leg may be bought back for 0, so this check allows zero explicitly, while strikes,
    // premiums and share prices use the default bounds.
    DecimalBounds zero_or_more;
    zero_or_more.allow_zero = true;
    refused = check([&] { app::decimal_value(price, "closing price", zero_or_more); }, "closing price");
  }
  if (!refused) refused = check([&] { app::nonnegative_fees(Json(text_or_value_text(entry, "fees"))); }, "fees");
  return refused;
}

// Gives null when the entry has no choice or the member is absent or not a string. Otherwise the
// text is copied into holder and the pointer refers to it, so holder must live as long as the
// result is used.
const std::string* choice_member(const CaptureChoices& choices, const std::string& id, std::string_view key,
                                 std::string& holder) {
  auto found = choices.find(id);
  if (found == choices.end()) return nullptr;
  const Json* value = found->second.if_contains(key);
  if (!value || !value->is_string()) return nullptr;
  holder = std::string(value->get_string());
  return &holder;
}

// Settles the account of an opening. A single account in use is taken without asking, and so is a
// single listed account when none is in use. Otherwise the user chooses: with A and B in use those
// two are offered; with none in use and A, B and C listed, all three are.
void choose_account(Review& review, Walk& walk, const std::string& id, const CaptureChoices& choices) {
  std::string a, b;
  const std::string* option = choice_member(choices, id, "option_id", a);
  const std::string* chosen = choice_member(choices, id, "account_id", b);
  // An opening never offers a leg, so an option_id here answers a question that was not asked; the
  // request is refused instead of the choice being ignored.
  if (option) refuse("choices", std::string(NOT_OFFERED_MESSAGE));
  const std::vector<std::string> listed = listed_accounts(walk.work);
  const std::vector<std::string> used = accounts_in_use(walk.work);
  std::optional<std::string> automatic;
  if (used.size() == 1) automatic = used.front();
  else if (used.empty() && listed.size() == 1) automatic = listed.front();
  auto set_account = [&](const std::string& account) {
    review.account_id = account;
    std::string name = account;
    for (const Json& entry : wheel::WheelRecordView(walk.work.as_object()).accounts_or_empty())
      if (entry.is_object() && WheelAccountView(entry).id() == account) name = WheelAccountView(entry).name();
    review.out["account"] = JsonObject{{"id", account}, {"name", name}};
  };
  if (automatic) {
    // Repeating the automatic account is accepted; naming a different one is refused, because no
    // choice was offered.
    if (chosen && *chosen != *automatic) refuse("choices", std::string(NOT_OFFERED_MESSAGE));
    set_account(*automatic);
    return;
  }
  const std::vector<std::string>& offered = used.size() > 1 ? used : listed;
  JsonArray options;
  for (const std::string& account : offered)
    options.push_back(JsonObject{{"value", account}, {"label", label_of_account(walk.work, account)}});
  // Set before the choice is tested, so the options stay in the answer after the user has picked
  // one.
  review.out["choice"] = JsonObject{{"field", "account_id"}, {"options", std::move(options)}};
  if (!chosen) {
    review.hold("needs_choice", walk.ticker + (used.size() > 1 ? " is held in more than one account. Choose which one."
                                                               : " has more than one account in your records. Choose "
                                                                 "which one."));
    return;
  }
  if (std::find(offered.begin(), offered.end(), *chosen) == offered.end())
    refuse("choices", std::string(NOT_OFFERED_MESSAGE));
  set_account(*chosen);
}

// Finds the open leg a closing refers to. Legs are narrowed by type, then by strike, expiry and
// enough contracts. A single match is taken at once and several are offered for a choice. With no
// match, the ticker's legs of that type are offered, so an entry with a mistyped strike can still
// be tied to its leg.
void choose_leg(Review& review, Walk& walk, const std::string& id, const JsonObject& entry,
                const CaptureChoices& choices) {
  std::string a, b;
  const std::string* account = choice_member(choices, id, "account_id", a);
  const std::string* chosen = choice_member(choices, id, "option_id", b);
  if (account) refuse("choices", std::string(NOT_OFFERED_MESSAGE));
  const std::string type = option_type_of(entry);
  const std::string strike = text_or_value_text(entry, "strike"), expiry = text_or_value_text(entry, "expiry");
  // A quantity that can't be read counts as 0 and so narrows nothing; build_row still passes the
  // raw text on to be checked.
  const std::int64_t wanted = number(text_or_value_text(entry, "quantity")).value_or(Decimal(0)).to_int64().value_or(0);
  // These views refer to legs inside walk.work, so the working copy must not change while they are
  // in use.
  std::vector<OpenOptionLegView> legs, matching;
  for (const Json& leg : wheel::WheelRecordView(walk.work.as_object()).open_options_or_empty()) {
    if (!leg.is_object()) continue;
    OpenOptionLegView view(leg);
    if (view.type().value_or("") != type) continue;
    legs.push_back(view);
    if (same_number(decimal_text(view.strike()), strike) && view.expiry().value_or("") == expiry &&
        view.contracts() >= wanted)
      matching.push_back(view);
  }
  const std::vector<OpenOptionLegView>& candidates = matching.empty() ? legs : matching;
  std::optional<OpenOptionLegView> leg;
  if (chosen) {
    // The key is looked up among the candidates alone. When one leg matches exactly it is the only
    // candidate, and naming another leg is refused.
    for (const auto& candidate : candidates)
      if (leg_key(walk, candidate) == *chosen) leg = candidate;
    if (!leg) refuse("choices", std::string(NOT_OFFERED_MESSAGE));
  } else if (matching.size() == 1) {
    leg = matching.front();
  }
  if (matching.size() != 1 && !candidates.empty()) {
    JsonArray options;
    for (const auto& candidate : candidates) options.push_back(leg_choice(walk, candidate));
    review.out["choice"] = JsonObject{{"field", "option_id"}, {"options", std::move(options)}};
  }
  // Several matches ask for a choice. With no match, the wording depends on whether the ticker has
  // any leg of this type, since only then is there something to choose.
  if (!leg) {
    const std::string described = walk.ticker + " " + type + " at " + strike + " expiring " + day_text(expiry);
    if (matching.size() > 1) {
      review.hold("needs_choice", "More than one open " + described + ". Choose the one this closes.");
    } else if (!legs.empty()) {
      review.hold("no_matching_leg", "No open " + described +
                                         " is in your records or in these entries. Choose the option this closes, "
                                         "or set this aside.");
    } else {
      review.hold("no_matching_leg", "No open " + described +
                                         " is in your records or in these entries. Record it in Positions if it "
                                         "belongs, or set this aside.");
    }
    return;
  }
  // Strike and expiry can differ only when the user tied the entry to a leg that did not match
  // exactly. An entry at 50 tied to a leg at 55 gets a line naming both strikes.
  JsonArray differences;
  if (!same_number(decimal_text(leg->strike()), strike))
    differences.push_back(Json("Phone said strike " + strike + "; the open leg is " + decimal_text(leg->strike()) + "."));
  if (leg->expiry().value_or("") != expiry)
    differences.push_back(Json("Phone said expiry " + day_text(expiry) + "; the open leg expires " +
                               day_text(leg->expiry().value_or("")) + "."));
  review.out["differences"] = std::move(differences);
  review.out["closes"] = leg_json(walk, *leg);
  review.leg = leg;
  review.account_id = leg->account_id();
}

// Lays the entry out as one row of the history import. The columns all start as empty text, so
// none is absent, and the known ones are then filled. For a closing the leg's strike and expiry
// are written, not the phone's, so the row names the leg that was picked.
JsonObject build_row(const std::string& id, const JsonObject& entry, const Review& review, const Walk& walk) {
  JsonObject row;
  for (std::string_view column : imports::HISTORY_COLUMNS) row[column] = "";
  const std::string kind = text_or_value_text(entry, "eventType");
  // The prefix marks the row as a phone entry; check_capture_stage strips it again to get back to
  // the capture id.
  row["event_id"] = std::string(EVENT_PREFIX) + id;
  row["account_id"] = review.account_id.empty() ? std::string(DEFAULT_ACCOUNT_ID) : review.account_id;
  row["broker"] = "phone";
  row["ticker"] = walk.ticker;
  row["event_type"] = kind;
  row["event_date"] = text_or_value_text(entry, "date");
  row["quantity"] = text_or_value_text(entry, "quantity");
  row["fees"] = text_or_value_text(entry, "fees");
  row["price"] = among(ENDINGS, kind) ? std::string("0") : text_or_value_text(entry, "price");
  // Shares count one for one; the option branches below replace this.
  row["multiplier"] = "1";
  if (kind == "sell_put" || kind == "sell_call") {
    row["option_type"] = option_type_of(entry);
    row["strike"] = text_or_value_text(entry, "strike");
    row["expiry"] = text_or_value_text(entry, "expiry");
    row["multiplier"] = "100";
    // An opening's reference is the same text as its event id, which gives a later closing
    // something to name.
    row["option_ref"] = std::string(EVENT_PREFIX) + id;
  } else if (review.leg) {
    const OpenOptionLegView& leg = *review.leg;
    row["option_type"] = leg.type().value_or("");
    row["strike"] = decimal_text(leg.strike());
    row["expiry"] = leg.expiry().value_or("");
    // A multiplier of zero or less falls back to 100.
    row["multiplier"] = std::to_string(leg.multiplier() > 0 ? leg.multiplier() : 100);
    const std::string reference = leg.source_reference().value_or("");
    // A leg without a reference gets one derived from its id. before_capture_replay then has to
    // write it onto the leg before the closing is replayed.
    row["option_ref"] = reference.empty() ? wheel::linked_option_reference(leg.id()) : reference;
  }
  return row;
}

// effective_date wins, and date stands in when it is absent or empty. The result is empty when
// neither is there; read_waiting skips such events and within_a_day rejects them.
std::string event_day(const JsonObject& event) {
  std::string day = text_or_value_text(event, "effective_date");
  if (day.empty()) day = text_or_value_text(event, "date");
  return day.substr(0, 10);
}

// The limit is inclusive both ways: 4 March matches 5 March, but not 6 March. Text that is not a
// date matches nothing.
bool within_a_day(std::string_view a, std::string_view b) {
  const auto x = app::parse_iso_date(a), y = app::parse_iso_date(b);
  if (!x || !y) return false;
  const auto gap = std::chrono::sys_days(*x) - std::chrono::sys_days(*y);
  return gap <= std::chrono::days(1) && gap >= std::chrono::days(-1);
}

// The newest desk event that looks like the entry, or nothing.
std::optional<std::string> looks_recorded(const Walk& walk, const JsonObject& entry) {
  const std::string kind = text_or_value_text(entry, "eventType");
  const std::string_view desk = desk_event(kind);
  const std::string type = option_type_of(entry);
  std::optional<std::string> newest;
  // Searches the record as it was before the review, so one phone entry is not reported as a
  // repeat of another.
  for (const Json& value : wheel::WheelRecordView(walk.start.as_object()).events_or_empty()) {
    if (!value.is_object()) continue;
    const JsonObject& event = value.get_object();
    const wheel::WheelEventView shown(event);
    if (text_or_value_text(event, "event") != desk) continue;
    // A reversed event no longer stands, so the entry can't be a second copy of it.
    if (shown.is_reversed()) continue;
    const std::string day = event_day(event);
    if (!within_a_day(day, text_or_value_text(entry, "date"))) continue;
    const JsonObject* details_object = shown.details_or_nothing();
    if (!details_object) continue;
    const JsonObject& details = *details_object;
    bool same = false;
    if (kind == "buy_shares") {
      same = same_number(text_or_value_text(details, "shares"), text_or_value_text(entry, "quantity")) &&
             same_number(text_or_value_text(details, "basis"), text_or_value_text(entry, "price"));
    } else if (kind == "sell_put" || kind == "sell_call") {
      same = same_number(text_or_value_text(details, "contracts"), text_or_value_text(entry, "quantity")) &&
             same_number(text_or_value_text(details, "strike"), text_or_value_text(entry, "strike")) &&
             text_or_value_text(details, "expiry") == text_or_value_text(entry, "expiry");
    } else if (same_number(text_or_value_text(details, "contracts"), text_or_value_text(entry, "quantity"))) {
      // The details give the closed leg's id; its type, strike and expiry are read from the
      // snapshot before the event, when the leg was still open.
      const std::string option_id = text_or_value_text(details, "option_id");
      if (const JsonObject* before = shown.before_or_nothing())
        for (const Json& leg : wheel::WheelRecordView(*before).open_options_or_empty()) {
          if (!leg.is_object()) continue;
          const JsonObject& l = leg.get_object();
          if (text_or_value_text(l, "id") == option_id && ascii_lower(text_or_value_text(l, "type")) == type &&
              same_number(text_or_value_text(l, "strike"), text_or_value_text(entry, "strike")) && text_or_value_text(l, "expiry") == text_or_value_text(entry, "expiry"))
            same = true;
        }
    }
    // ISO days sort as text, so the greatest string is the latest day: between 2026-03-04 and
    // 2026-03-05 the second is kept.
    if (same && (!newest || day >= *newest)) newest = day;
  }
  return newest;
}

// A warning does not hold an entry. review_one leaves an entry with warnings unticked, so adding
// it takes a deliberate step by the user.
JsonArray warnings_of(const Walk& walk, const JsonObject& entry) {
  JsonArray warnings;
  if (auto day = looks_recorded(walk, entry)) {
    const std::string kind = text_or_value_text(entry, "eventType");
    const std::string what = kind == "buy_shares" ? "shares" : option_type_of(entry);
    warnings.push_back(JsonObject{{"code", "looks_recorded"},
                                  {"message", "This looks like the " + walk.ticker + " " + what +
                                                  " you recorded in Positions on " + day_text(*day, false) + "."}});
  }
  // One event whose source name ends in -fetch.csv is enough to treat the whole ticker as fed by a
  // connector.
  bool fetched = false;
  for (const Json& value : wheel::WheelRecordView(walk.start.as_object()).events_or_empty()) {
    if (!value.is_object()) continue;
    const JsonObject* details = wheel::WheelEventView(value.get_object()).details_or_nothing();
    const JsonObject* provenance = details ? object_or_nothing(*details, "provenance") : nullptr;
    if (provenance && text_or_value_text(*provenance, "source_name").ends_with("-fetch.csv"))
      fetched = true;
  }
  if (fetched)
    warnings.push_back(JsonObject{{"code", "connector_ticker"},
                                  {"message", walk.ticker + " comes from a broker connector; its next fetch brings "
                                                            "this fill too, and both would count."}});
  if (walk.planned)
    warnings.push_back(JsonObject{{"code", "plan_goes_stale"},
                                  {"message", "Adding this marks your plan for " + walk.ticker + " as out of date."}});
  return warnings;
}

// `row_number`: the number its row takes in a stage of this reading's ready
// entries, which its replay keeps as the confirmation's will.
Review review_one(Walk& walk, const std::string& id, const JsonObject& entry, const CaptureChoices& choices,
                  platform::Date today, std::int64_t row_number, const platform::Env& env) {
  // The checks run in a fixed order and the first to fail decides the hold code. Nothing in walk
  // changes until the last steps, so a held entry leaves the working copy and its measured size as
  // they were.
  Review review;
  // Starts as ready with all members present, null or empty, so a reader of the answer finds the
  // same keys in held and ready reviews.
  review.out = JsonObject{{"capture_id", id},        {"ticker", walk.ticker}, {"status", "ready"},
                          {"code", nullptr},         {"message", nullptr},    {"warnings", JsonArray{}},
                          {"ticked", false},         {"choice", nullptr},     {"account", nullptr},
                          {"closes", nullptr},       {"differences", JsonArray{}}, {"row", nullptr}};
  const std::string kind = text_or_value_text(entry, "eventType");
  const std::string date = text_or_value_text(entry, "date");
  // Adding a later entry first would move the baseline past the held one. If 3 March is held and 5
  // March were added, the baseline would become 5 March and the earlier entry would then be
  // refused as mid-history.
  if (walk.held_day) {
    review.hold("chain", "Waits for the earlier " + walk.ticker + " entry above (" + day_text(*walk.held_day) +
                             "): entries of one ticker are added in date order.");
    return review;
  }
  if (WheelRecordView(walk.work).archived()) {
    review.hold("archived", walk.ticker + " is archived in your records. Record this in Positions, which reopens it, "
                                          "then choose Recorded by hand; or set it aside.");
    return review;
  }
  // ISO dates compare as text. With a baseline of 2026-03-05, an entry dated 2026-03-04 is held,
  // while one dated on the 5th itself goes on.
  if (walk.baseline && date < *walk.baseline) {
    review.hold("mid_history", walk.ticker + "'s records already have an entry dated " + day_text(*walk.baseline) +
                                   ", after this one (" + day_text(date) +
                                   "). An earlier entry is never added in the middle. If it belongs, record it in "
                                   "Positions, then choose Recorded by hand.");
    return review;
  }
  if (auto refused = desk_refusal(entry)) {
    review.hold("desk_would_refuse", *refused);
    return review;
  }
  if (among(OPENINGS, kind)) choose_account(review, walk, id, choices);
  else choose_leg(review, walk, id, entry, choices);
  if (review.held()) return review;
  // leg is set at this point: expired is a closing, and choose_leg returns without a hold only
  // after it has picked one.
  if (kind == "expired") {
    const std::string expiry = review.leg->expiry().value_or("");
    // Both today and the entry's date must have reached the expiry. For 2026-03-20, an entry dated
    // the 19th is held, and so is one dated the 20th while today is still the 19th.
    if (expiry > platform::iso_date(today) || date < expiry) {
      review.hold("not_expired_yet",
                  "This option expires on " + day_text(expiry) + "; it can't be marked expired before then.");
      return review;
    }
  }
  JsonObject row = build_row(id, entry, review, walk);
  // The replay runs on a copy, so a refusal half-way through leaves walk.work untouched.
  Json trial = walk.work;
  // read_waiting fills growth for each walk before the first review, which this dereference relies
  // on.
  imports::RecordGrowth growth = *walk.growth;
  Json parsed;
  try {
    parsed = imports::parse_history_row(row, row_number);
    wheel::ImportedHistoryEvent event = wheel::ImportedHistoryEvent::from_json(parsed);
    event.source_name = std::string(CAPTURE_SOURCE_NAME);
    // Under an import id as long as the confirmation's and the row's number
    // in the stage: what it adds is what the confirmation will add.
    before_capture_replay(trial, event, imports::MEASURING_IMPORT_ID, walk.baseline, env);
    wheel::apply_imported_history_event(trial, event, imports::MEASURING_IMPORT_ID, env);
    growth.count_new_events(trial);
    wheel::ledger_before_save(trial, env);
  } catch (const FinancialValidationError& refused) {
    // refuse() throws this exception type as well, so a refusal inside before_capture_replay
    // becomes a hold here, while at confirmation it stops the import.
    review.hold("would_not_add_up", std::string("Your records would refuse this: ") + refused.what());
    return review;
  }
  // Judged on the trial, after the event. An assignment or purchase is held when the account then
  // has shares and a premium that is not zero is still waiting with them; the other kinds skip
  // this test.
  if ((kind == "assigned" || kind == "buy_shares") && wheel::account_shares(trial, review.account_id) > 0 &&
      !wheel::premium_waiting_with_shares(trial, review.account_id).is_zero()) {
    review.hold("basis_parity", std::string(BASIS_PARITY_MESSAGE));
    return review;
  }
  review.leg.reset();  // it points into the working copy, which is replaced now
  walk.work = std::move(trial);
  // The row's own share of the growth: 1200 bytes after the replay and 1000 before it give 200. It
  // must be worked out before walk.growth is replaced on the next line.
  review.rehearsed = {std::move(parsed), growth.bytes() - walk.growth->bytes()};
  walk.growth = growth;
  JsonArray warnings = warnings_of(walk, entry);
  // Read before the array is moved into the answer on the next line.
  review.out["ticked"] = warnings.empty();
  review.out["warnings"] = std::move(warnings);
  review.out["row"] = std::move(row);
  return review;
}

struct Waiting {
  std::string id;
  JsonObject entry;
};

// Type, strike and expiry are compared here; ticker and date are left to the caller.
bool same_leg_terms(const JsonObject& a, const JsonObject& b) {
  return option_type_of(a) == option_type_of(b) && same_number(text_or_value_text(a, "strike"), text_or_value_text(b, "strike")) &&
         text_or_value_text(a, "expiry") == text_or_value_text(b, "expiry");
}

// Asks about the record before the review, so a leg that only another waiting entry would open
// does not count. The number of contracts plays no part.
bool record_has_leg(const Walk& walk, const JsonObject& entry) {
  for (const Json& leg : wheel::WheelRecordView(walk.start.as_object()).open_options_or_empty()) {
    if (!leg.is_object()) continue;
    OpenOptionLegView view(leg);
    if (view.type().value_or("") == option_type_of(entry) &&
        same_number(decimal_text(view.strike()), text_or_value_text(entry, "strike")) &&
        view.expiry().value_or("") == text_or_value_text(entry, "expiry"))
      return true;
  }
  return false;
}

// Gives the same order as read_waiting: date, creation time, id. The separator sorts below
// printable characters, so a field sorts before a longer one that begins with it. A view without
// an entry object has empty dates and comes first.
std::string sort_key(const JsonObject& view) {
  const Json* entry = view.if_contains("entry");
  const JsonObject empty;
  const JsonObject& e = entry && entry->is_object() ? entry->get_object() : empty;
  return text_or_value_text(e, "date") + '\x01' + text_or_value_text(e, "createdAt") + '\x01' + text_or_value_text(view, "id");
}

// The waiting entries read once: the reviews in adding order (a ready one's
// `row` holds its cells) and, for each ready one, its validated event and
// what its rehearsal added to the record.
struct Reading {
  std::vector<Json> reviews;
  std::map<std::string, imports::RehearsedRow> rehearsed;  // by capture id
};

// Collects the waiting entries, builds one walk for each ticker, then sorts the entries and
// reviews them in that order. The order matters twice: each replay builds on the one before, and
// row numbers count the ready entries so far. A null captures means the list is read here; an
// empty capture_ids means no filter by id.
Reading read_waiting(const CaptureChoices& choices, const std::optional<std::vector<std::string>>& capture_ids,
                     std::optional<platform::Date> today, const JsonObject* captures, const platform::Env& env) {
  const platform::Date day = today ? *today : app::local_today(*env.clock);
  // Declared outside the branch because captures may point to it for the rest of the function.
  JsonObject listed;
  if (!captures) {
    listed = list_captures(env);
    captures = &listed;
  }
  std::set<std::string> named;
  if (capture_ids) named.insert(capture_ids->begin(), capture_ids->end());
  std::vector<Waiting> waiting;
  for (const auto& item : *captures) {
    if (!item.value().is_object()) continue;
    const JsonObject& view = item.value().get_object();
    if (text_or_value_text(view, "state") != "waiting") continue;
    // An id that was asked for but is not waiting is left out without a word; preview_captures
    // finds it by comparing ids.
    if (capture_ids && !named.count(std::string(item.key()))) continue;
    const Json* entry = view.if_contains("entry");
    if (!entry || !entry->is_object()) continue;
    waiting.push_back({std::string(item.key()), entry->get_object()});
  }
  // With nothing waiting, neither the decision store nor a ticker record is read.
  if (waiting.empty()) return {};

  std::set<std::string> planned;
  const JsonObject decisions = app::read_decision_store(env);
  if (const Json* list = decisions.if_contains("decisions"); list && list->is_array())
    for (const Json& decision : list->get_array()) {
      if (!decision.is_object()) continue;
      const std::string status = text_or_value_text(decision.get_object(), "status");
      // A ticker counts as planned while a decision on it is planned or unreviewed; other statuses
      // bring no stale-plan warning.
      if (status == "planned" || status == "unreviewed")
        planned.insert(normalize_ticker(text_or_value_text(decision.get_object(), "ticker")));
    }

  std::map<std::string, Walk> walks;
  for (auto& item : waiting) {
    std::string ticker;
    try {
      ticker = normalize_ticker(text_or_value_text(item.entry, "ticker"));
    } catch (const InvalidValueError&) {
      // A ticker that can't be normalised keeps its raw text, so this step does not fail the whole
      // list.
      ticker = text_or_value_text(item.entry, "ticker");
    }
    // Written back because the later steps find the walk through the entry's ticker, and walks.at
    // throws on a key that is not there.
    item.entry["ticker"] = ticker;
    walks.emplace(ticker, Walk{});
  }
  for (auto& [ticker, walk] : walks) {
    walk.ticker = ticker;
    walk.start = wheel::scenario_context(ticker, env);
    // A context is loaded for each ticker, with or without a record file, but its events set a
    // baseline only when the file is found.
    bool recorded = false;
    try {
      recorded = platform::followed_kind(wheel::record_path(ticker, env), *env.fs) != platform::EntryKind::none;
    } catch (const std::system_error&) {
    }
    if (recorded) {
      for (const Json& event : wheel::WheelRecordView(walk.start.as_object()).events_or_empty()) {
        if (!event.is_object()) continue;
        const std::string d = event_day(event.get_object());
        // Takes the latest day, whatever order the events are stored in.
        if (!d.empty() && (!walk.baseline || d > *walk.baseline)) walk.baseline = d;
      }
    }
    for (const Json& leg : wheel::WheelRecordView(walk.start.as_object()).open_options_or_empty())
      if (leg.is_object()) walk.start_legs.insert(OpenOptionLegView(leg).id());
    walk.work = walk.start;
    const platform::EntryInfo file = env.fs->entry_info(wheel::record_path(ticker, env), false);
    // Measuring starts from the size of the file on disk, or from 0 when there is no regular file,
    // together with the record the replays start from.
    walk.growth.emplace(file.kind == platform::EntryKind::regular ? file.size : 0, walk.start);
    walk.planned = planned.count(ticker) > 0;
  }

  // The id settles ties of date and creation time, so the order is the same each time the inbox is
  // read.
  std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
    return std::tuple(text_or_value_text(a.entry, "date"), text_or_value_text(a.entry, "createdAt"), a.id) <
           std::tuple(text_or_value_text(b.entry, "date"), text_or_value_text(b.entry, "createdAt"), b.id);
  });
  // A closing of a leg that an entry of the same day opens goes after it.
  for (std::size_t i = 0; i < waiting.size();) {
    const JsonObject& entry = waiting[i].entry;
    bool moved = false;
    // A closing created at 10:00 sorts before its sell_put created at 10:05 on the same day, and
    // the replay would find no leg for it. Such a closing is moved behind the opening; one whose
    // leg is already in the record keeps its place.
    if (among(CLOSINGS, text_or_value_text(entry, "eventType")) && !record_has_leg(walks.at(text_or_value_text(entry, "ticker")), entry)) {
      for (std::size_t j = i + 1; j < waiting.size(); ++j) {
        const JsonObject& later = waiting[j].entry;
        const std::string kind = text_or_value_text(later, "eventType");
        if ((kind == "sell_put" || kind == "sell_call") && text_or_value_text(later, "ticker") == text_or_value_text(entry, "ticker") &&
            text_or_value_text(later, "date") == text_or_value_text(entry, "date") && same_leg_terms(later, entry)) {
          Waiting closing = std::move(waiting[i]);
          waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
          // After the erase the opening sits at j - 1, so inserting at j puts the closing directly
          // behind it. With i = 0 and j = 2, the order [closing, other, opening] becomes [other,
          // opening, closing].
          waiting.insert(waiting.begin() + static_cast<std::ptrdiff_t>(j), std::move(closing));
          moved = true;
          break;
        }
      }
    }
    // After a move, slot i holds an entry not yet looked at, so i stays. A closing moves only past
    // an opening still ahead of it, so the loop ends; with two such openings it finishes behind
    // the second.
    if (!moved) ++i;
  }

  Reading reading;
  for (const Waiting& item : waiting) {
    Walk& walk = walks.at(text_or_value_text(item.entry, "ticker"));
    // Rows are numbered from 2 (after the header), the ready ones in order.
    const auto row_number = static_cast<std::int64_t>(2 + reading.rehearsed.size());
    Review review = review_one(walk, item.id, item.entry, choices, day, row_number, env);
    // Only the first hold is kept, so the waiting messages name the entry that blocks the ticker,
    // not another one that waits for it.
    if (review.held() && !walk.held_day) walk.held_day = text_or_value_text(item.entry, "date");
    if (!review.held()) reading.rehearsed.emplace(item.id, std::move(review.rehearsed));
    reading.reviews.emplace_back(std::move(review.out));
  }
  return reading;
}

}  // namespace

std::vector<Json> review_waiting(const CaptureChoices& choices, const std::optional<std::vector<std::string>>& capture_ids,
                                 std::optional<platform::Date> today, const JsonObject* captures,
                                 const platform::Env& env) {
  return read_waiting(choices, capture_ids, today, captures, env).reviews;
}

// inbox_view nests the result inside the capture's own view, so the id, the ticker and the import
// row are taken out.
Json public_review(const Json& review) {
  JsonObject out = review.as_object();
  for (std::string_view key : {"capture_id", "ticker", "row"}) out.erase(key);
  return out;
}

// Keeps the order of the reviews, on which the row numbers rest: the first pair is row 2, the
// second row 3.
std::vector<std::pair<std::string, JsonObject>> captures_to_rows(const std::vector<Json>& reviews) {
  std::vector<std::pair<std::string, JsonObject>> rows;
  for (const Json& review : reviews) {
    const JsonObject& object = review.as_object();
    if (text_or_value_text(object, "status") != "ready") continue;
    const Json* row = object.if_contains("row");
    if (row && row->is_object()) rows.emplace_back(text_or_value_text(object, "capture_id"), row->get_object());
  }
  return rows;
}

// Builds the import preview for the entries the user picked. Each distinct id ends up either among
// the rows or in held with a code and a message. Too few, too many or badly formed ids refuse the
// whole request before anything is read.
Json preview_captures(const std::vector<std::string>& capture_ids, const CaptureChoices& choices,
                      const platform::Env& env) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  // Repeats are dropped before the count is tested, so an id sent twice counts once, and the first
  // occurrence keeps its place.
  for (const std::string& id : capture_ids)
    if (seen.insert(id).second) ids.push_back(id);
  const bool well_formed = std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return is_capture_id(id); });
  if (ids.empty() || ids.size() > MAX_PREVIEW || !well_formed) {
    std::string message(PREVIEW_COUNT_MESSAGE);
    // The message must keep its {max} mark, five characters long: without it find gives npos and
    // replace throws.
    message.replace(message.find("{max}"), 5, std::to_string(MAX_PREVIEW));
    refuse("capture_ids", std::move(message));
  }
  // The empty day and null captures make read_waiting use the clock and list the captures afresh,
  // so the preview does not rest on what the inbox showed earlier.
  Reading reading = read_waiting(choices, ids, std::nullopt, nullptr, env);
  const std::vector<Json>& reviews = reading.reviews;
  std::set<std::string> reviewed;
  for (const Json& review : reviews) reviewed.insert(text_or_value_text(review.as_object(), "capture_id"));
  JsonArray held;
  // An id without a review was not waiting, or had no entry to read; both are reported as
  // not_waiting.
  for (const std::string& id : ids)
    if (!reviewed.count(id))
      held.push_back(JsonObject{{"capture_id", id}, {"code", "not_waiting"}, {"message", NOT_WAITING_MESSAGE}});
  for (const Json& review : reviews) {
    const JsonObject& object = review.as_object();
    if (text_or_value_text(object, "status") == "held")
      held.push_back(JsonObject{{"capture_id", object.at("capture_id")},
                                {"code", object.at("code")},
                                {"message", object.at("message")}});
  }
  const auto rows = captures_to_rows(reviews);
  // A null preview means nothing was ready, and held then tells why for each id.
  if (rows.empty()) return JsonObject{{"preview", nullptr}, {"rows", JsonArray{}}, {"held", std::move(held)}};
  // The ready rows as the review read and rehearsed them: their cells stand
  // for the text a file of them would hold (the stage's checksum), their
  // events and measures are what the preview checks and sizes.
  imports::HeldRows entries{.columns = {imports::HISTORY_COLUMNS.begin(), imports::HISTORY_COLUMNS.end()}, .rows = {}};
  for (const auto& [id, row] : rows) {
    std::vector<std::string>& cells = entries.rows.emplace_back();
    // Cells are matched to columns by position, so this loop must follow the same list that fills
    // entries.columns.
    for (std::string_view column : imports::HISTORY_COLUMNS) cells.push_back(text_or_value_text(row, column));
    // read_waiting keeps a rehearsed row for each ready review, so at() finds it. An id appears
    // once among the rows, so none is moved out twice.
    entries.rehearsed.push_back(std::move(reading.rehearsed.at(id)));
  }
  const imports::HistoryTemplateAdapter adapter(std::string(PHONE_CAPTURE_ADAPTER), true);
  Json preview =
      imports::preview_import({.content = std::move(entries),
                               .origin = PHONE_ORIGIN_NAME,
                               .source_name = CAPTURE_SOURCE_NAME,
                               .adapter = &adapter},
                              env);
  JsonArray numbered;
  // Starts at 2 as read_waiting does, so a row is shown under the number its rehearsal used.
  std::int64_t number = 2;
  for (const auto& [id, row] : rows) numbered.push_back(JsonObject{{"row_number", number++}, {"capture_id", id}});
  return JsonObject{{"preview", std::move(preview)}, {"rows", std::move(numbered)}, {"held", std::move(held)}};
}

// Joins the captures with their reviews. Captures that are objects are listed whatever their
// state, and those without a review get null. by_id points into reviews, which must stay unchanged
// until the loop is done.
Json inbox_view(const platform::Env& env) {
  const JsonObject captures = list_captures(env);
  const std::vector<Json> reviews = review_waiting({}, std::nullopt, std::nullopt, &captures, env);
  std::map<std::string, const Json*> by_id;
  for (const Json& review : reviews) by_id[text_or_value_text(review.as_object(), "capture_id")] = &review;
  std::vector<JsonObject> views;
  JsonObject counts;
  // The known states start at 0, so one without captures still appears. A capture in another state
  // is listed but not counted.
  for (std::string_view state : STATES) counts[state] = 0;
  for (const auto& item : captures) {
    if (!item.value().is_object()) continue;
    JsonObject view = item.value().get_object();
    auto found = by_id.find(std::string(item.key()));
    view["review"] = found != by_id.end() ? public_review(*found->second) : Json(nullptr);
    const std::string state = text_or_value_text(view, "state");
    if (counts.contains(state)) counts[state] = counts[state].as_int64() + 1;
    views.push_back(std::move(view));
  }
  std::sort(views.begin(), views.end(),
            [](const JsonObject& a, const JsonObject& b) { return sort_key(a) < sort_key(b); });
  JsonArray listed;
  for (auto& view : views) listed.emplace_back(std::move(view));
  return JsonObject{{"captures", std::move(listed)}, {"counts", std::move(counts)}};
}

// --- Confirmation hooks -------------------------------------------------------------

void check_capture_stage(const Json& stage, std::string_view mutation_id, const platform::Env& env) {
  const JsonObject& object = stage.as_object();
  const Json* rows_value = object.if_contains("rows");
  const bool has_rows = rows_value && rows_value->is_array() && !rows_value->get_array().empty();
  // Invalid rows and rows that need input are added up, so 1 and 2 give 3. Anything above zero
  // refuses the stage as a whole.
  std::int64_t attention = 0;
  if (const Json* summary = object.if_contains("summary"); summary && summary->is_object())
    for (std::string_view key : {"invalid", "needs_input"})
      if (const Json* count = summary->get_object().if_contains(key); count && count->is_int64())
        attention += count->get_int64();
  if (!has_rows || attention > 0) refuse("import", std::string(CAPTURE_STAGE_ATTENTION_MESSAGE));
  // When an audit already exists for this stage and mutation id, the state check is skipped: its
  // captures may no longer be waiting, and repeating the confirmation would otherwise be refused.
  if (imports::prior_audit(stage, mutation_id, env)) return;
  std::vector<std::string> ids;
  for (const Json& row : rows_value->get_array()) {
    if (!row.is_object() || text_or_value_text(row.get_object(), "status") != "valid") continue;
    const Json* parsed = row.get_object().if_contains("parsed");
    if (!parsed || !parsed->is_object()) continue;
    const std::string event_id = text_or_value_text(parsed->get_object(), "event_id");
    // An event id without the phone's prefix can't be traced to a capture, so the stage is refused
    // instead of the row being passed over.
    if (!event_id.starts_with(EVENT_PREFIX)) refuse("import", std::string(MOVED_ON_MESSAGE));
    ids.push_back(event_id.substr(EVENT_PREFIX.size()));
  }
  // The states are read at confirmation, because a capture may have left the waiting state since
  // the preview.
  const std::map<std::string, std::string> states = states_of(ids, env);
  for (const std::string& id : ids) {
    auto found = states.find(id);
    if (found == states.end() || found->second != "waiting") refuse("import", std::string(MOVED_ON_MESSAGE));
  }
}

// Prepares one event just before its replay, in the rehearsal and at confirmation alike. It
// refuses an event older than the baseline, takes the account's name and broker from the record,
// and links the leg of a closing that needs it. Both record and event can be changed, so the
// replay must come after this call.
void before_capture_replay(Json& record, wheel::ImportedHistoryEvent& event, std::string_view import_id,
                           const std::optional<std::string>& baseline, const platform::Env& env) {
  const std::string ticker = text_or_value_text(record.as_object(), "ticker");
  if (baseline && event.event_date < *baseline) refuse("import", changed_message(ticker));
  bool listed = false;
  for (const Json& account : wheel::WheelRecordView(record.as_object()).accounts_or_empty()) {
    if (!account.is_object() || WheelAccountView(account).id() != event.account_id) continue;
    listed = true;
    event.account_name = WheelAccountView(account).name();
    // build_row wrote "phone" as the broker. The account's own broker replaces it here, and an
    // account the record does not list gets an empty one below.
    event.broker = WheelAccountView(account).broker().value_or("");
  }
  if (!listed) event.broker.clear();
  // Only a reference starting with LEG_PREFIX needs linking. It stands for a leg that had none of
  // its own; the other closings name a reference their leg already carries.
  const bool closing = among(CLOSINGS, event.event_type);
  if (closing && event.option_ref && event.option_ref->starts_with(LEG_PREFIX))
    link_option_reference(record, event, import_id, env);
}

// Writes the reference onto the leg so that the closing can name it, and logs that as an event of
// its own. Returns true after a write, and false when the leg already carries this reference and
// the record stays as it is.
bool link_option_reference(Json& record, const wheel::ImportedHistoryEvent& event, std::string_view import_id,
                           const platform::Env& env) {
  const std::string ticker = text_or_value_text(record.as_object(), "ticker");
  const std::string reference = event.option_ref.value_or("");
  // Relies on the caller's test for LEG_PREFIX; substr throws when the text is shorter than the
  // prefix.
  const std::string leg_id = reference.substr(LEG_PREFIX.size());
  JsonArray& legs = wheel::WheelRecord(record).open_options();
  Json* target = nullptr;
  for (Json& leg : legs)
    if (leg.is_object() && OpenOptionLegView(leg).id() == leg_id) target = &leg;
  // Between preview and confirmation the leg may have been closed or its account changed. The
  // import is then refused, so the closing does not land on another leg.
  if (!target || OpenOptionLegView(*target).account_id() != event.account_id) refuse("import", changed_message(ticker));
  const std::optional<std::string> carried = OpenOptionLegView(*target).source_reference();
  if (carried && *carried == reference) return false;
  // An empty reference counts as none. A different one is not overwritten, since other events may
  // already name the leg by it.
  if (carried && !carried->empty()) refuse("import", changed_message(ticker));
  // No two open legs may carry the same reference, or the closing could not tell them apart.
  for (const Json& leg : legs)
    if (&leg != target && leg.is_object() && OpenOptionLegView(leg).source_reference().value_or("") == reference)
      refuse("import", changed_message(ticker));
  // Must be taken before the write below, because the event stores the record as it was before the
  // link.
  Json before = wheel::core_snapshot(record);
  target->as_object()["source_reference"] = reference;
  wheel::sync_compatibility(record);
  const std::string account = OpenOptionLegView(*target).account_id();
  // The link is dated with the closing's event_date instead of today, so it does not fall after
  // the closing it prepares.
  wheel::make_event(record, wheel::event_kind::link_option_reference, std::move(before),
                    wheel::link_option_reference_details(account, leg_id, import_id, event.event_id),
                    wheel::link_option_mutation_id(import_id, leg_id), true, event.event_date, env);
  return true;
}

namespace {

// Connects the import code's two hooks to the functions above. It holds no record or capture
// state, only the optional switch check.
class CaptureImportOrigin : public imports::ImportOrigin {
 public:
  explicit CaptureImportOrigin(std::function<void(const platform::Env&)> check_switch)
      : check_switch_(std::move(check_switch)) {}
  std::string_view name() const override { return PHONE_ORIGIN_NAME; }
  void check_stage(const Json& stage, std::string_view mutation_id, const platform::Env& env) const override {
    // Runs before the stage is looked at and can stop the confirmation only by throwing, as it
    // returns nothing. An empty function means there is no such check.
    if (check_switch_) check_switch_(env);
    check_capture_stage(stage, mutation_id, env);
  }
  void before_replay(Json& record, wheel::ImportedHistoryEvent& event, std::string_view import_id,
                     const std::optional<std::string>& baseline, const platform::Env& env) const override {
    before_capture_replay(record, event, import_id, baseline, env);
  }

 private:
  std::function<void(const platform::Env&)> check_switch_;
};

}  // namespace

std::shared_ptr<const imports::ImportOrigin> capture_import_origin(
    std::function<void(const platform::Env&)> check_switch) {
  return std::make_shared<const CaptureImportOrigin>(std::move(check_switch));
}

}  // namespace marrowkit::phone
