/*
 * Builds the control room's data: totals, suggested actions, a ranked decision inbox, recent
 * activity and journal figures, gathered from wheel statuses, journal rows, decision plans, policy
 * findings and recovery issues. build_control_room_parts does the work against one date and leaves
 * the position rows short, holding just their day counts beside pointers to the statuses.
 * control_room_json later joins the two into the full answer, so the statuses must outlive the
 * parts' use. Plans, book and findings arrive through replaceable source functions. A fixed demo
 * snapshot and a text form of one status stand beside this path.
 */
#include "marrowkit/desk/control_room.h"

#include <algorithm>
#include <array>
#include <map>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/desk/findings.h"
#include "marrowkit/journal/selectors.h"
#include "marrowkit/journal/trades.h"
#include "marrowkit/portfolio/book.h"
#include "marrowkit/portfolio/classifications.h"
#include "marrowkit/portfolio/monitor.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::desk {

namespace {

using std::chrono::sys_days;

// A figure of a record or read model as a decimal: a number through its
// shortest text, a text parsed; anything unreadable counts 0.
Decimal figure(const Json* value) {
  // An absent member arrives as a null pointer and counts 0, so callers can add figures up without
  // testing for presence first.
  if (!value) return Decimal();
  // Both integer kinds are tested because Boost.JSON keeps a parsed integer as int64 when it fits
  // and as uint64 above that range.
  if (value->is_int64()) return Decimal(static_cast<long long>(value->get_int64()));
  if (value->is_uint64()) return Decimal(static_cast<unsigned long long>(value->get_uint64()));
  if (value->is_double()) {
    // A double the decimal type refuses counts 0 instead of ending the whole snapshot over one bad
    // figure.
    try {
      return Decimal::from_double(value->get_double());
    } catch (const std::exception&) {
      return Decimal();
    }
  }
  if (value->is_string()) {
    Decimal parsed;
    // Surrounding blanks are trimmed before parsing; text that still does not parse falls through
    // to the 0 below.
    if (Decimal::try_parse(trim(std::string(value->get_string())), parsed) == Decimal::ParseStatus::ok) return parsed;
  }
  return Decimal();
}

Decimal figure(const JsonObject& object, std::string_view key) { return figure(find_member(object, key)); }

// A money figure of the snapshot: two places, ties to even, in decimal.
Decimal cents_even(const Decimal& value) { return value.round_places(2, Rounding::half_even); }
// Rounding happens while the value is still decimal, so the double is made from the finished
// cents: 0.125 gives 0.12 and 0.135 gives 0.14.
Json number(const Decimal& value) { return cents_even(value).to_double(); }

// The recorded cost of `covered` shares of a position: the lots' cost in
// proportion to the shares held, so that a call over every share is at risk
// for exactly what the shares cost, not for a rounded per-share basis times
// the shares. Without lots, the raw basis per share (0 when absent).
Decimal share_cost_at_risk(const JsonObject& status, const Decimal& covered) {
  const Decimal shares = figure(status, "shares");
  const JsonArray& lots = wheel::WheelRecordView(status).share_lots_or_empty();
  // The test for positive shares also guards the division below; with no shares the function falls
  // back to the per-share basis.
  if (shares > Decimal() && !lots.empty()) {
    Decimal cost;
    for (const Json& lot : lots)
      if (lot.is_object()) cost += figure(lot.get_object(), "cost_total");
    // Multiplying before dividing keeps the full-cover case exact: lots costing 10000.01 for 300
    // shares, all covered, give 10000.01 back, where a basis rounded to 33.33 would give 9999.00.
    return cost * covered / shares;
  }
  return covered * figure(status, "current_lot_raw_basis");
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string days_text(long long days) {
  // The sign is dropped because the caller's sentence carries the direction: -3 becomes "3 days"
  // and the sentence adds "ago".
  const auto count = static_cast<std::size_t>(days < 0 ? -days : days);
  return plural(count, "day", "days");
}

// Days from `today` to the leg's ISO expiry; nothing when it cannot be read.
std::optional<long long> days_to_expiry(const JsonObject& leg, Date today) {
  // The count is of calendar days: 0 on the day of expiry, negative after it. An unreadable date
  // must stay apart from 0, or the leg would look as if it expired today.
  const Json* expiry = find_member(leg, "expiry");
  if (!expiry || !expiry->is_string()) return std::nullopt;
  auto day = parse_iso_date(expiry->get_string());
  if (!day) return std::nullopt;
  // Going through sys_days makes the difference right across month and year ends, which
  // subtracting day numbers would not.
  return (sys_days{*day} - sys_days{today}).count();
}

// The legs of a position: `open_options`, or `open_option` alone.
std::vector<const JsonObject*> legs_of(const JsonObject& status) { return wheel::WheelRecordView(status).open_legs(); }

Json optional_days(const std::optional<long long>& days) {
  // Null tells a reader that the expiry is unknown, while 0 means it is today.
  if (!days) return nullptr;
  return static_cast<std::int64_t>(*days);
}

int priority_order(std::string_view priority) {
  if (priority == "urgent") return 0;
  if (priority == "review") return 1;
  // "setup" lands here, and so does a priority the function does not know, so an unexpected word
  // sorts last instead of failing.
  return 2;
}

// The ticker is a Json value and not a string so that actions about the whole book can pass null.
JsonObject action(std::string_view priority, const Json& ticker, std::string title, std::string detail,
                  std::string reason) {
  JsonObject out;
  out["priority"] = priority;
  out["ticker"] = ticker;
  out["title"] = std::move(title);
  out["detail"] = std::move(detail);
  out["reason"] = std::move(reason);
  return out;
}

// Turns days to expiry into at most one action. The bands are tested from the most pressing down:
// -1 asks for the outcome, 0 to 7 is urgent, 8 to 21 is a review, and 22 or more gives nothing.
// leg_item uses the same limits of 7 and 21 days, so a change here needs one there too, or the
// actions and the inbox would disagree about the same leg.
std::optional<JsonObject> expiry_action(const std::string& ticker, const JsonObject& leg, long long d) {
  if (d > 21) return std::nullopt;
  const std::string label = leg_label(leg);
  std::string priority, title, detail, reason;
  if (d < 0) {
    priority = "urgent";
    title = "Record the option outcome";
    detail = fmt::format(
        "{} expired {} ago. It remains open in quillmarrow until you record expiry, assignment, or a "
        "closing debit.",
        label, days_text(d));
    reason = "Urgent because an unresolved past expiry makes totals stale.";
  } else if (d <= 7) {
    priority = "urgent";
    title = "Expiry decision due soon";
    detail = fmt::format("{} expires in {}.", label, days_text(d));
    reason = "Urgent because the recorded expiry is within seven days.";
  } else {
    priority = "review";
    title = "Option entered the review window";
    detail = fmt::format("{} has {} remaining.", label, days_text(d));
    reason = "Review because the recorded expiry is within 21 days.";
  }
  JsonObject out;
  out["ticker"] = ticker;
  const Json* id = find_member(leg, "id");
  // The key is written even when the leg has no id, so readers find null and not a missing member.
  out["option_id"] = id ? *id : Json(nullptr);
  out["priority"] = priority;
  out["title"] = std::move(title);
  out["detail"] = std::move(detail);
  out["reason"] = std::move(reason);
  return out;
}

// One inbox item of an open leg.
JsonObject leg_item(const JsonObject& status, const JsonObject& leg, const JsonObject* plan, Date today) {
  const std::string today_text = iso_date(today);
  const auto d = days_to_expiry(leg, today);
  const std::string plan_status = plan ? text_or_empty(*plan, "status") : std::string("unreviewed");
  const std::string planned_date = plan ? text_or_empty(*plan, "planned_action_date") : std::string();
  // ISO dates have a fixed width with the year first, so comparing them as text gives calendar
  // order. A plan due today counts as due.
  const bool due = plan && plan_status == "planned" && !planned_date.empty() && planned_date <= today_text;
  std::string policy_status;
  if (plan) {
    if (const Json* results = find_member(*plan, "policy_results"); results && results->is_object()) {
      policy_status = text_or_empty(results->get_object(), "status");
    }
  }
  // The shared empty object keeps `inputs` pointing at something valid when there is no plan or
  // its snapshot is not an object; the checks below then need no null test.
  static const JsonObject no_inputs;
  const JsonObject* inputs = &no_inputs;
  if (plan) {
    if (const Json* snapshot = find_member(*plan, "input_snapshot"); snapshot && snapshot->is_object()) {
      inputs = &snapshot->get_object();
    }
  }
  JsonArray missing;
  if (!given_member(*inputs, "current_option_closing_debit")) missing.emplace_back("Current option closing debit");
  if (!given_member(*inputs, "input_timestamp")) missing.emplace_back("Input timestamp");
  if (!given_member(*inputs, "source")) missing.emplace_back("Input source");

  // The first matching branch decides both rank and reason, with lower ranks shown first. A leg
  // five days from expiry with a decision due gets 2, not 3. An unreadable expiry skips the date
  // branches but can still match a due plan or a policy exception. 7 is the rank for whatever no
  // earlier branch claims; policy findings use 6 and the recovery item 8.
  int rank = 7;
  std::string reason;
  if (d && *d < 0) {
    rank = 1;
    reason = "Past expiry remains unresolved in the canonical ledger.";
  } else if (d && *d <= 7) {
    rank = 2;
    reason = "Recorded expiry is within seven days.";
  } else if (due) {
    rank = 3;
    reason = "A recorded decision is due for action or review.";
  } else if (d && *d <= 21) {
    rank = 4;
    reason = "Recorded expiry is within 21 days.";
  } else if (policy_status == "blocked" || policy_status == "warning") {
    rank = 5;
    reason = "The recorded plan contains a policy exception.";
  } else if (!missing.empty() || plan_status == "stale") {
    // The rank stays at its starting 7 here and in the last branch; just the wording differs.
    reason = "Decision inputs are missing or stale.";
  } else {
    reason = "The open option has not been reviewed.";
  }

  const Decimal contracts = find_member(leg, "contracts") ? figure(leg, "contracts") : Decimal();
  // An absent multiplier counts as 100 shares a contract, but one that is present and unreadable
  // counts 0 through figure. Absent contracts also count 0.
  const Decimal multiplier = find_member(leg, "multiplier") ? figure(leg, "multiplier") : Decimal(100);
  const bool put = text_or_empty(leg, "type") == "put";

  const Json* leg_id = find_member(leg, "id");
  const Json plan_id = plan && find_member(*plan, "id") ? *find_member(*plan, "id") : Json(nullptr);
  JsonObject item;
  // Without a plan the id is made from the leg, such as "option:demo-option", so the row can still
  // be told apart from others.
  item["id"] = plan ? plan_id
                    : Json("option:" + (leg_id && leg_id->is_string() ? std::string(leg_id->get_string()) : ""));
  item["rank"] = rank;
  item["ticker"] = text_or_empty(status, "ticker");
  item["wheel_state"] = text_or_empty(status, "state");
  item["reason"] = std::move(reason);
  const Json* expiry = find_member(leg, "expiry");
  item["expiry"] = expiry ? *expiry : Json(nullptr);
  item["dte"] = optional_days(d);
  // A put is measured by the cash its strike would cost: 2 contracts at 45 with multiplier 100
  // give 9000. Other legs are measured by the recorded cost of the shares they cover.
  item["financial_amount_at_risk"] =
      number(put ? contracts * multiplier * figure(leg, "strike") : share_cost_at_risk(status, contracts * multiplier));
  item["missing_information"] = std::move(missing);
  item["primary_action"] = "Review decision";
  item["status"] = plan_status;
  item["decision_id"] = plan_id;
  item["option_id"] = leg_id ? *leg_id : Json(nullptr);
  // An empty planned date becomes null, so that readers do not meet an empty string in place of a
  // date.
  item["planned_action_date"] = plan && !planned_date.empty() ? Json(planned_date) : Json(nullptr);
  return item;
}

// Gives a finding the same keys as a leg's item, so that both can share one list and one sort.
// Members that make no sense for a finding are written as null, zero or an empty array.
JsonObject finding_item(const JsonObject& finding, bool continuous) {
  const Json* ticker = find_member(finding, "ticker");
  const bool has_ticker = ticker && ticker->is_string() && !ticker->get_string().empty();
  // A continuous finding is keyed by its rule and a post-record finding by its own id. The ticker,
  // or "book" when there is none, is added so that one rule breached for two tickers gives two
  // different ids.
  const std::string key = continuous ? text_or_empty(finding, "rule_id") : text_or_empty(finding, "id");
  const std::string rationale = text_or_empty(finding, "rationale");
  JsonObject item;
  item["id"] = "policy-finding:" + key + ":" + (has_ticker ? std::string(ticker->get_string()) : "book");
  // The fixed rank places findings after legs with a policy exception (5) and before legs that
  // merely lack a review or inputs (7).
  item["rank"] = 6;
  item["ticker"] = has_ticker ? *ticker : Json(nullptr);
  item["wheel_state"] = "policy_finding";
  item["reason"] = rationale.empty() ? std::string("A continuous operating-policy rule is breached.") : rationale;
  item["expiry"] = nullptr;
  item["dte"] = nullptr;
  item["financial_amount_at_risk"] = 0.0;
  item["missing_information"] = JsonArray{};
  item["primary_action"] = "Review policy finding";
  const Json* status = find_member(finding, "status");
  item["status"] = status ? *status : Json(nullptr);
  item["decision_id"] = nullptr;
  item["option_id"] = nullptr;
  item["planned_action_date"] = nullptr;
  item["trigger_class"] = continuous ? "continuous_policy_breach" : "post_record_policy_breach";
  // These three are copied as they stand, with null for an absent one, because their value types
  // depend on the rule.
  for (std::string_view copied : {"rule_id", "actual", "limit"}) {
    const Json* value = find_member(finding, copied);
    item[copied] = value ? *value : Json(nullptr);
  }
  return item;
}

// Orders by rank, then planned date, then expiry, then ticker. Items must be objects with a signed
// integer "rank", since at and as_int64 throw otherwise. The sort is stable, so full ties keep the
// order in which the items were added.
void sort_inbox(JsonArray& items) {
  std::vector<JsonObject> rows;
  rows.reserve(items.size());
  // The objects are moved out, which leaves the array's elements hollow until it is cleared and
  // filled again below.
  for (auto& item : items) rows.push_back(std::move(item.as_object()));
  std::stable_sort(rows.begin(), rows.end(), [](const JsonObject& a, const JsonObject& b) {
    const auto rank_a = a.at("rank").as_int64(), rank_b = b.at("rank").as_int64();
    if (rank_a != rank_b) return rank_a < rank_b;
    auto key = [](const JsonObject& item) {
      // The far fallback date puts an item without a date behind dated ones of the same rank. The
      // dates are ISO text, so comparing the strings is enough.
      return std::array<std::string, 3>{text_or(item, "planned_action_date", "9999-12-31"),
                                        text_or(item, "expiry", "9999-12-31"), text_or(item, "ticker", "")};
    };
    return key(a) < key(b);
  });
  items.clear();
  for (auto& row : rows) items.emplace_back(std::move(row));
}

JsonObject journal_entry(const JsonObject& row) {
  JsonObject entry;
  entry["id"] = find_member(row, "id") ? row.at("id") : Json(nullptr);
  const std::string closed = text_or_empty(row, "closed_at");
  // A closed trade is placed in the activity by its closing time and an open one by its opening
  // time; with neither, the timestamp is null.
  entry["timestamp"] = closed.empty() ? (find_member(row, "opened_at") ? row.at("opened_at") : Json(nullptr)) : Json(closed);
  entry["source"] = "journal";
  entry["ticker"] = find_member(row, "ticker") ? row.at("ticker") : Json(nullptr);
  // The event name is made from the status, so an open trade reads "journal_open" and a closed one
  // "journal_closed".
  entry["event"] = "journal_" + text_or_empty(row, "status");
  JsonObject details;
  // An absent source member is written as null, which gives the details the same keys whatever the
  // row holds.
  auto copy = [&](std::string_view to, std::string_view from) {
    const Json* value = find_member(row, from);
    details[to] = value ? *value : Json(nullptr);
  };
  copy("instrument", "instrument");
  copy("quantity", "qty");
  copy("multiplier", "multiplier");
  copy("open_price", "open_price");
  copy("close_price", "close_price");
  copy("pnl", "pnl");
  copy("aggregate_excluded_reason", "aggregate_excluded_reason");
  entry["details"] = std::move(details);
  return entry;
}

bool is_short_option(const JsonObject& row) {
  if (text_or_empty(row, "instrument") != "option") return false;
  // Matching the lowered beginning accepts forms such as "Short" and "SELL to open". The
  // instrument above is compared exactly, case included.
  const std::string side = ascii_lower(text_or_empty(row, "side"));
  return side.starts_with("short") || side.starts_with("sell");
}

// Open price × quantity × multiplier, multiplied exactly (rounded once, with
// the metric it adds to).
Decimal journal_premium(const JsonObject& row) {
  // For example, 1.80 × 2 × 100 gives 360. A factor that is absent or unreadable counts 0 and
  // makes the whole premium 0.
  return figure(row, "open_price") * figure(row, "qty") * figure(row, "multiplier");
}

}  // namespace

// Makes a short name such as "Call 175" from a leg. A value that is not an object, or has neither
// type nor strike, gives "Option 0" and not an error.
std::string leg_label(const Json& leg) {
  std::string type;
  const JsonObject* object = leg.is_object() ? &leg.get_object() : nullptr;
  if (object) type = text_or_empty(*object, "type");
  std::string label = type.empty() ? std::string("Option") : type;
  if (!type.empty()) {
    label = ascii_lower(label);
    // The letter range is tested by hand, so the result does not depend on the locale and a first
    // character outside a to z is left alone.
    if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  }
  double strike = 0.0;
  if (object) {
    if (const Json* value = find_member(*object, "strike")) {
      // A numeric strike is used directly; a strike kept as text goes through figure, which gives
      // 0 when it cannot be read.
      if (value->is_number()) strike = value->to_number<double>();
      else strike = figure(value).to_double();
    }
  }
  // The g format drops trailing zeros, so 175.0 shows as 175 and 172.5 stays 172.5. It keeps six
  // significant digits, so 1234.567 would show as 1234.57.
  return fmt::format("{} {:g}", label, strike);
}

namespace {

Json targets_of(const Json& classifications) {
  if (classifications.is_object()) {
    if (const Json* targets = find_member(classifications.as_object(), "targets")) return *targets;
  }
  // Absent targets become an empty object, so the monitor is handed a value of the usual shape.
  return JsonObject{};
}

}  // namespace

// Wires the snapshot to the program's own stores. The functions run later, while the parts are
// being built, so they capture `env` by value and not by reference to a parameter that is gone by
// then.
ControlRoomSources program_control_room_sources(platform::Env env) {
  ControlRoomSources sources;
  sources.plans = [env] { return list_decisions(std::nullopt, std::nullopt, env); };
  sources.book = [env](Date today) {
    // Exposure and monitor are both made from this one book, so the findings judged from them
    // speak of the same holdings.
    Json book = portfolio::build_current_book(today, env);
    ControlRoomSources::Book answer;
    answer.exposure = portfolio::build_exposure_snapshot(book);
    answer.monitor =
        portfolio::build_portfolio_monitor(book, targets_of(portfolio::read_classifications(env)), today, env);
    return answer;
  };
  // Takes the book already built instead of building another, which is why the book source has to
  // run first.
  sources.continuous_findings = [env](const ControlRoomSources::Book& book) {
    return evaluate_continuous_findings(book.exposure, book.monitor, env);
  };
  sources.post_record_findings = [env] { return list_post_record_findings(env); };
  return sources;
}

Json build_control_room_snapshot(std::optional<Date> today, const ControlRoomSources& sources,
                                 const platform::Env& env) {
  return control_room_json(build_control_room_parts(today, sources, env));
}

Json control_room_json(const ControlRoomParts& parts) {
  // The parts are const and may be used again, so the join is made on a copy of the snapshot.
  JsonObject snapshot = parts.snapshot.as_object();
  if (Json* rows = snapshot.if_contains("wheel_positions")) {
    JsonArray& list = rows->as_array();
    // Row i and parts.rows[i] belong together because both lists grow in the same turn of the
    // wheel loop. Anything that reorders or filters one must do the same to the other, or day
    // counts would land on the wrong position.
    for (std::size_t i = 0; i < list.size() && i < parts.rows.size(); ++i) {
      // On the heap: a copy in the statuses' own storage would stay there.
      JsonObject row(parts.rows[i].second->as_object(), list.storage());
      // The computed members go on top of the status copy, so "dte" and "option_dtes" win over
      // members of the same name in the status.
      for (const auto& member : list[i].as_object()) row[member.key()] = member.value();
      list[i] = std::move(row);
    }
  }
  return snapshot;
}

namespace {

// The figures of an event's `after` that the rows of the figures shape carry.
constexpr std::array<std::string_view, 3> FIGURES_AFTER = {"gross_premium_collected", "realized_option_pnl",
                                                           "realized_stock_pnl"};

}  // namespace

// Writes a status without its full events, putting "event_figures" in their place: for an event
// with an `after`, its time, its day and three running figures. This keeps the text small for
// readers that need just the course of the figures.
std::string status_figures_text(const Json& status) {
  const JsonObject* fields = status.if_object();
  // A status that is not an object has no events to replace and is written as it stands.
  if (!fields) return write_json(status, answer_form_options());
  // Built as one value and written at once: the writer's set-up is not
  // paid per figure.
  JsonObject row;
  row.reserve(fields->size() + 1);
  const Json* events = nullptr;
  for (const auto& entry : *fields) {
    // The events are set aside by pointer and not copied, since most of their content is left out
    // of the answer.
    if (entry.key() == wheel::EVENTS_KEY)
      events = &entry.value();
    else
      row.emplace(entry.key(), entry.value());
  }
  JsonArray figures;
  if (events && events->is_array()) {
    figures.reserve(events->get_array().size());
    for (const Json& value : events->get_array()) {
      const JsonObject* event = value.if_object();
      if (!event) continue;
      const wheel::WheelEventView shown(*event);
      const JsonObject* after = shown.after_or_nothing();
      // Events without an `after` add nothing, so this list can be shorter than the events and
      // must not be matched to them by index.
      if (!after) continue;
      JsonObject figure;
      // The 2 stands for the timestamp and the day, which are added beside the listed figures.
      figure.reserve(2 + FIGURES_AFTER.size());
      figure.emplace("timestamp", shown.timestamp_or_null());
      figure.emplace("day", JsonString(shown.shown_day()));
      for (std::string_view key : FIGURES_AFTER) figure.emplace(key, member_or_null(*after, key));
      figures.emplace_back(std::move(figure));
    }
  }
  row.emplace("event_figures", std::move(figures));
  return write_json(row, answer_form_options());
}

// Reads the stores, then builds rows and wheel totals, journal totals, actions, inbox and
// activity, and assembles the snapshot last. Many locals are pointers or views into `all`,
// `trades` and `plans`, so these must stay alive and unchanged until the end.
ControlRoomParts build_control_room_parts(std::optional<Date> today_given, const ControlRoomSources& sources,
                                          const platform::Env& env, const RowsKnown& rows_known) {
  // The date is settled once and used throughout, so day counts cannot disagree when a build runs
  // over midnight.
  const Date today = today_given ? *today_given : local_today(*env.clock);
  ControlRoomParts parts;

  // Journal rows (not archived), in stored order.
  const JsonArray trades = journal::list_trades(std::nullopt, false, env);
  // Every active position's status.
  const auto all = wheel::all_positions_status(false, env);
  // The wheel's fingerprints matter only to journal option rows: without
  // one, the events of every position are not walked for them.
  const bool any_option_row = std::any_of(trades.begin(), trades.end(), [](const Json& row) {
    return journal::journal_duplicate_fingerprint(row).has_value();
  });
  journal::FingerprintSet fingerprints;
  if (any_option_row)
    for (const auto& [ticker, status] : *all) journal::add_wheel_fingerprints(fingerprints, ticker, *status);
  const journal::JournalSelection selection = journal::eligible_journal_rows(trades, fingerprints);

  std::vector<std::pair<std::string, const JsonObject*>> positions;
  // Leads from the object inside a status back to the Json value that holds it, because parts.rows
  // stores the latter.
  std::map<const JsonObject*, const Json*> status_values;
  for (const auto& [ticker, status] : *all) {
    if (status->is_object()) {
      positions.emplace_back(ticker, &status->get_object());
      status_values[&status->get_object()] = status.get();
    }
  }
  // Two orders are kept: `positions` in reading order for the activity, and this one by ticker for
  // rows, actions and inbox. Just the pointers are copied, not the statuses.
  std::vector<std::pair<std::string, const JsonObject*>> by_ticker = positions;
  std::stable_sort(by_ticker.begin(), by_ticker.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The parts carry the statuses along because parts.rows points into them and control_room_json
  // follows those pointers after this function has returned.
  parts.statuses = all;

  // Wheel loop.
  Decimal gross, at_risk, option_pnl, stock_pnl, fees, cycle_income;
  std::int64_t open_cycles = 0;
  JsonArray rows, actions;
  for (const auto& [ticker, status] : by_ticker) {
    // Wheel figures are rounded per position and then added, so the total is a sum of whole cents:
    // two positions of 0.125 give 0.24, not 0.25.
    gross += cents_even(figure(*status, "gross_premium_collected"));
    at_risk += cents_even(figure(*status, "open_premium_at_risk"));
    option_pnl += cents_even(figure(*status, "realized_option_pnl"));
    stock_pnl += cents_even(figure(*status, "realized_stock_pnl"));
    fees += cents_even(figure(*status, "fees_paid"));
    // An absent or null cycle id means no open cycle, so that position adds neither to the count
    // nor to the cycle income.
    if (const Json* cycle = find_member(*status, "current_cycle_id"); cycle && !cycle->is_null()) {
      ++open_cycles;
      // Unlike the sums above, this one is added unrounded and rounded once when the metrics are
      // written.
      cycle_income += figure(*status, "current_cycle_realized_option_pnl");
    }
    JsonArray dtes;
    std::optional<long long> smallest;
    for (const JsonObject* leg : legs_of(*status)) {
      const auto d = days_to_expiry(*leg, today);
      // An unreadable expiry still takes its place as null, which keeps this list in step with the
      // position's legs.
      dtes.push_back(optional_days(d));
      // A past expiry is negative and so wins: legs at -2 and 10 give -2. Unreadable ones are
      // passed over, and when none can be read the result stays null.
      if (d && (!smallest || *d < *smallest)) smallest = d;
    }
    // The row is the status with these two after it (control_room_json).
    JsonObject row;
    row["dte"] = optional_days(smallest);
    row["option_dtes"] = std::move(dtes);
    rows.emplace_back(std::move(row));
    parts.rows.emplace_back(ticker, status_values.at(status));
    for (const JsonObject* leg : legs_of(*status)) {
      if (auto d = days_to_expiry(*leg, today)) {
        if (auto found = expiry_action(ticker, *leg, *d)) actions.emplace_back(std::move(*found));
      }
    }
    if (const Json* review = find_member(*status, "review"); review && review->is_object()) {
      const Json* required = find_member(review->get_object(), "required");
      // The flag must be a real boolean true; the text "true" or the number 1 does not raise the
      // action.
      if (required && required->is_bool() && required->get_bool()) {
        actions.emplace_back(action("review", Json(ticker), "Verify migrated financial history",
                                    "This legacy record was preserved but not silently reinterpreted.",
                                    "Review is required before relying on migrated historical totals."));
      }
    }
  }

  // The optional callback runs as soon as the statuses and rows are complete, before the journal
  // totals, findings and activity are worked out. `parts.snapshot` is still unset at this point,
  // and `rows` has to be handed over before it is moved into the snapshot.
  if (rows_known) rows_known(parts, rows);

  // Journal figures over the eligible rows.
  std::int64_t open_trades = 0, closed_trades = 0;
  Decimal journal_gross, journal_open, journal_option_pnl, journal_stock_pnl, journal_fees;
  for (const Json& value : selection.eligible) {
    if (!value.is_object()) continue;
    const JsonObject& row = value.get_object();
    const std::string status = text_or_empty(row, "status");
    if (status == "open") ++open_trades;
    if (status == "closed") ++closed_trades;
    if (is_short_option(row)) {
      const Decimal premium = journal_premium(row);
      // Gross counts short options whether open or closed, while the open figure below takes just
      // those still open. These sums stay exact until they join the wheel's totals.
      journal_gross += premium;
      if (status == "open") journal_open += premium;
    }
    if (status == "closed") {
      const std::string instrument = text_or_empty(row, "instrument");
      if (instrument == "option") journal_option_pnl += figure(row, "pnl");
      if (instrument == "stock") journal_stock_pnl += figure(row, "pnl");
    }
    // Fees count for an eligible row whatever its status or instrument; an open trade without a
    // closing fee simply adds 0 for it.
    journal_fees += figure(row, "open_fees") + figure(row, "close_fees");
  }

  const auto issues = recovery_issues(env);
  // Further actions.
  if (!selection.excluded.empty()) {
    actions.emplace_back(action(
        "review", nullptr, "Review excluded journal records",
        fmt::format("{} cannot affect totals until its instrument or wheel linkage is resolved.",
                    plural(selection.excluded.size(), "record", "records")),
        "Excluded records prevent ambiguous history from changing P&L."));
  }
  if (!issues.empty()) {
    // Put at the front because the sort below is stable: this action then comes before urgent
    // expiry actions, which have the same priority.
    actions.insert(actions.begin(),
                   action("urgent", nullptr, "Local data needs recovery review",
                          fmt::format("{} was isolated so the rest of the application could open safely.",
                                      plural(issues.size(), "record", "records")),
                          "Urgent because a local file could not be read."));
  }
  if (positions.empty()) {
    actions.emplace_back(action("setup", nullptr, "Add your first wheel position",
                                "Record shares or a short put to start a cycle-aware ledger.",
                                "Setup is incomplete because no wheel positions exist."));
  }
  // The journal is offered while setting up only: a user who keeps wheel
  // positions has no reason to use it, and nothing is missing without it.
  if (trades.empty() && positions.empty()) {
    actions.emplace_back(action(
        "setup", nullptr, "Use the journal for non-wheel trades",
        "Wheel options already have a canonical ledger. Journal only standalone stock or option trades to "
        "avoid duplicates.",
        "Optional: the journal is for trades outside the wheel."));
  }
  {
    std::vector<JsonObject> sorted;
    for (auto& entry : actions) sorted.push_back(std::move(entry.as_object()));
    // Stability keeps the building order within a priority, so expiry actions stay in ticker
    // order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const JsonObject& a, const JsonObject& b) {
      return priority_order(text_or_empty(a, "priority")) < priority_order(text_or_empty(b, "priority"));
    });
    actions.clear();
    for (auto& entry : sorted) actions.emplace_back(std::move(entry));
  }

  // Decision inbox.
  const JsonArray plans = sources.plans ? sources.plans() : JsonArray{};
  std::map<std::string, const JsonObject*, std::less<>> newest_plan;
  for (const Json& value : plans) {
    if (!value.is_object()) continue;
    const JsonObject& plan = value.get_object();
    const Json* option_id = find_member(plan, "option_id");
    if (!option_id || !option_id->is_string() || option_id->get_string().empty()) continue;
    auto& slot = newest_plan[std::string(option_id->get_string())];
    // A new slot starts null and takes the first plan. On equal creation times the later plan in
    // the list wins, because of the >=. The slots point into `plans`.
    if (!slot || text_or_empty(plan, "created_at") >= text_or_empty(*slot, "created_at")) slot = &plan;
  }
  auto plan_of = [&](const JsonObject& leg) -> const JsonObject* {
    const std::string id = text_or_empty(leg, "id");
    // Plans with an empty option id were skipped above, so a leg without an id finds nothing here
    // and is treated as having no plan.
    auto found = newest_plan.find(id);
    return found == newest_plan.end() ? nullptr : found->second;
  };
  JsonArray inbox;
  for (const auto& [ticker, status] : by_ticker) {
    auto legs = legs_of(*status);
    if (!legs.empty()) inbox.emplace_back(leg_item(*status, *legs.front(), plan_of(*legs.front()), today));
  }
  for (const auto& [ticker, status] : by_ticker) {
    auto legs = legs_of(*status);
    // Starts at 1 because the loop above has already added the first leg.
    for (std::size_t i = 1; i < legs.size(); ++i) inbox.emplace_back(leg_item(*status, *legs[i], plan_of(*legs[i]), today));
  }
  if (!issues.empty()) {
    JsonObject item;
    // One item stands for all the recovery issues together, with the count in its missing
    // information. Its rank of 8 is the highest given here, so it ends up last in the inbox.
    item["id"] = "recovery";
    item["rank"] = 8;
    item["ticker"] = nullptr;
    item["wheel_state"] = "reconciliation";
    item["reason"] = "Local recovery records require review.";
    item["expiry"] = nullptr;
    item["dte"] = nullptr;
    item["financial_amount_at_risk"] = 0.0;
    item["missing_information"] = JsonArray{Json(fmt::format("{} quarantined or recovery record(s)", issues.size()))};
    item["primary_action"] = "Review decision";
    item["status"] = "unreviewed";
    item["decision_id"] = nullptr;
    item["option_id"] = nullptr;
    item["planned_action_date"] = nullptr;
    inbox.emplace_back(std::move(item));
  }
  ControlRoomSources::Book book;
  // Must run before the continuous findings, which are judged from this book; its monitor is also
  // shown in the snapshot.
  if (sources.book) book = sources.book(today);
  const JsonArray continuous = sources.continuous_findings ? sources.continuous_findings(book) : JsonArray{};
  const JsonArray post_record = sources.post_record_findings ? sources.post_record_findings() : JsonArray{};
  for (const Json& finding : continuous)
    if (finding.is_object()) inbox.emplace_back(finding_item(finding.get_object(), true));
  for (const Json& finding : post_record)
    if (finding.is_object()) inbox.emplace_back(finding_item(finding.get_object(), false));
  // Runs after the last item is added, since the loops above append by kind and not by rank.
  sort_inbox(inbox);

  const Json archived = wheel::archived_positions(env);

  // Activity: wheel events, then journal rows; newest first, at most 100.
  // Sorted as references; only the entries shown are made.
  struct Candidate {
    // Borrowed text, like the two pointers below: it lies in a status or in journal_entries, and
    // neither may change while candidates are in use.
    std::string_view timestamp;
    const std::string* ticker = nullptr;  // a wheel event's position
    const JsonObject* item = nullptr;     // the event or the journal row
    std::size_t order = 0;                // its place in the reading
  };
  auto timestamp_of = [](const JsonObject& item) -> std::string_view {
    const Json* value = find_member(item, "timestamp");
    // An entry without a readable timestamp gets empty text, which compares lowest and so falls to
    // the end of a list sorted newest first.
    if (!value || !value->is_string()) return {};
    return value->get_string();
  };
  std::vector<Candidate> candidates;
  std::vector<JsonObject> journal_entries;
  for (const auto& [ticker, status] : positions) {
    for (const Json& value : wheel::WheelRecordView(*status).events_or_empty()) {
      if (!value.is_object()) continue;
      candidates.push_back({timestamp_of(value.get_object()), &ticker, &value.get_object()});
    }
  }
  for (const Json& row : selection.eligible)
    if (row.is_object()) journal_entries.push_back(journal_entry(row.get_object()));
  for (const Json& row : selection.excluded)
    if (row.is_object()) journal_entries.push_back(journal_entry(row.get_object()));
  // Pointers are taken only now that journal_entries is full; taking them while it was still
  // growing would leave them dangling after a reallocation.
  for (const JsonObject& entry : journal_entries) candidates.push_back({timestamp_of(entry), nullptr, &entry});
  const std::size_t shown = std::min<std::size_t>(candidates.size(), 100);
  // Only the newest are ordered; equal timestamps keep their reading order.
  for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].order = i;
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(shown), candidates.end(),
                    [](const Candidate& a, const Candidate& b) {
                      // partial_sort is not stable, so the reading order is compared as the
                      // tie-breaker. Timestamps are compared as text, with the greater one first.
                      return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.order < b.order;
                    });
  std::vector<JsonObject> activity;
  for (std::size_t i = 0; i < shown; ++i) {
    const Candidate& candidate = candidates[i];
    if (!candidate.ticker) {
      activity.push_back(*candidate.item);
      continue;
    }
    const JsonObject& event = *candidate.item;
    JsonObject entry;
    // Copied onto the heap: a copy made in the event's own storage (a kept
    // status's) would stay there as long as the status.
    const auto copied = [&event](std::string_view key, Json none) {
      const Json* value = find_member(event, key);
      // A member holding null is treated like an absent one, so "details" becomes an empty object
      // in both cases.
      return value && !value->is_null() ? Json(*value, boost::json::storage_ptr()) : none;
    };
    entry["id"] = copied("id", nullptr);
    entry["timestamp"] = copied("timestamp", nullptr);
    entry["source"] = "wheel";
    entry["ticker"] = *candidate.ticker;
    entry["event"] = copied("event", nullptr);
    entry["details"] = copied("details", JsonObject{});
    entry["reversed_by"] = copied("reversed_by", nullptr);
    activity.push_back(std::move(entry));
  }

  // Journal section.
  JsonArray recent;
  // Walks back from the end to show the last 20 stored rows, newest stored first, excluded ones
  // among them. Counting from size down to 1 and reading i - 1 keeps the unsigned index from
  // wrapping on an empty list.
  for (std::size_t i = trades.size(); i > 0 && recent.size() < 20; --i) recent.push_back(trades[i - 1]);

  JsonObject snapshot;
  // Midnight is written in place of the clock time, so this stamp changes with the date and not
  // from one build to the next.
  snapshot["generated_at"] = iso_date(today) + "T00:00:00+00:00";
  JsonObject metrics;
  const Decimal total_option = option_pnl + journal_option_pnl;
  const Decimal total_stock = stock_pnl + journal_stock_pnl;
  const Json gross_number = number(gross + journal_gross);
  // Each part is rounded before adding so that the total matches the two figures shown: option
  // 10.125 and stock 5.125 show as 10.12 and 5.12 and give 15.24, where rounding their exact sum
  // would leave 15.25.
  const Json total_number = number(cents_even(total_option) + cents_even(total_stock));
  metrics["wheel_positions"] = static_cast<std::int64_t>(positions.size());
  metrics["open_trades"] = open_trades;
  metrics["closed_trades"] = closed_trades;
  metrics["gross_premium_collected"] = gross_number;
  metrics["open_premium_at_risk"] = number(at_risk + journal_open);
  metrics["realized_option_pnl"] = number(total_option);
  metrics["realized_stock_pnl"] = number(total_stock);
  metrics["total_realized_pnl"] = total_number;
  // The same value is given under three names, here and in "realized_pnl" below, as the gross is
  // also given as "premium_collected". Reusing one variable keeps them from drifting apart.
  metrics["lifetime_strategy_pnl"] = total_number;
  metrics["fees_paid"] = number(fees + journal_fees);
  // This figure rounds halves up while the other money metrics round them to even: 0.125 gives
  // 0.13 here and 0.12 there.
  metrics["current_cycle_net_option_income"] = cycle_income.round_places(2, Rounding::half_up).to_double();
  metrics["open_cycle_count"] = open_cycles;
  metrics["premium_collected"] = gross_number;
  metrics["realized_pnl"] = total_number;
  snapshot["metrics"] = std::move(metrics);
  JsonObject definitions;
  for (const auto& [key, text] : CONTROL_ROOM_DEFINITIONS) definitions[key] = text;
  snapshot["definitions"] = std::move(definitions);
  snapshot["actions"] = std::move(actions);
  snapshot["decision_inbox"] = std::move(inbox);
  JsonObject findings;
  // The findings are listed in full here, including entries that are not objects, which the inbox
  // passes over.
  findings["continuous"] = continuous;
  findings["post_record"] = post_record;
  snapshot["policy_findings"] = std::move(findings);
  snapshot["portfolio_monitor"] = book.monitor;
  // These rows hold just "dte" and "option_dtes"; they become whole positions when
  // control_room_json lays them over the statuses.
  snapshot["wheel_positions"] = std::move(rows);
  snapshot["archived_positions"] = archived;
  JsonObject journal_section;
  // Statistics come from the eligible rows alone. The excluded rows are listed beside them, so a
  // user can see what was left out of the totals.
  journal_section["stats"] = journal::stats(selection.eligible);
  journal_section["recent"] = std::move(recent);
  journal_section["excluded"] = selection.excluded;
  journal_section["canonical_rule"] = CANONICAL_RULE;
  snapshot["journal"] = std::move(journal_section);
  JsonArray activity_list;
  for (auto& entry : activity) activity_list.emplace_back(std::move(entry));
  snapshot["activity"] = std::move(activity_list);
  JsonObject recovery;
  JsonArray issue_list;
  for (const auto& issue : issues) issue_list.push_back(issue.to_json());
  recovery["issues"] = std::move(issue_list);
  recovery["message"] = issues.empty() ? Json(nullptr) : Json(RECOVERY_NOTICE);
  snapshot["recovery"] = std::move(recovery);
  parts.snapshot = std::move(snapshot);
  return parts;
}

// Returns a fixed example and reads no store. Nothing is computed, so the figures must be kept in
// agreement by hand: the premium of 1.8 on one contract of 100 is the 180 shown as gross and as
// open.
Json demo_control_room_snapshot() {
  JsonObject leg;
  leg["id"] = "demo-option";
  leg["type"] = "call";
  leg["strike"] = 175.0;
  leg["premium"] = 1.8;
  leg["contracts"] = 1;
  leg["expiry"] = "2026-07-20";
  leg["multiplier"] = 100;
  JsonObject position;
  position["ticker"] = "AMD";
  position["state"] = "covered_call";
  position["shares"] = 100;
  position["current_lot_raw_basis"] = 150.0;
  position["current_lot_premium_adjusted_basis"] = 150.0;
  position["gross_premium_collected"] = 180.0;
  position["open_premium_at_risk"] = 180.0;
  position["realized_option_pnl"] = 0.0;
  position["realized_stock_pnl"] = 0.0;
  position["total_realized_pnl"] = 0.0;
  position["lifetime_strategy_pnl"] = 0.0;
  position["fees_paid"] = 0.0;
  position["open_option"] = leg;
  // The one leg is given both alone and as a list, the two forms in which a position can carry its
  // legs.
  position["open_options"] = JsonArray{leg};
  position["dte"] = 4;
  // The braces make an array holding the number 4; with parentheses Boost.JSON would make four
  // nulls.
  position["option_dtes"] = JsonArray{4};

  JsonObject metrics;
  metrics["wheel_positions"] = 1;
  metrics["open_trades"] = 0;
  metrics["closed_trades"] = 0;
  metrics["gross_premium_collected"] = 180.0;
  metrics["open_premium_at_risk"] = 180.0;
  metrics["realized_option_pnl"] = 0.0;
  metrics["realized_stock_pnl"] = 0.0;
  metrics["total_realized_pnl"] = 0.0;
  metrics["lifetime_strategy_pnl"] = 0.0;
  metrics["fees_paid"] = 0.0;
  metrics["current_cycle_net_option_income"] = 0.0;
  metrics["open_cycle_count"] = 1;
  metrics["premium_collected"] = 180.0;
  metrics["realized_pnl"] = 0.0;

  JsonObject definitions;
  definitions["gross_premium_collected"] = "Opening credits before debits or fees.";
  definitions["open_premium_at_risk"] = "Credit on an option that has not settled.";

  JsonObject urgent;
  urgent["ticker"] = "AMD";
  urgent["option_id"] = "demo-option";
  urgent["priority"] = "urgent";
  urgent["title"] = "Expiry decision due soon";
  urgent["detail"] = "Call 175 expires in 4 days.";
  urgent["reason"] = "Urgent because the recorded expiry is within seven days.";

  JsonObject item;
  item["id"] = "demo-decision";
  // Agrees with leg_item, which gives rank 2 to an expiry within seven days; here there are four
  // left.
  item["rank"] = 2;
  item["ticker"] = "AMD";
  item["wheel_state"] = "covered_call";
  item["reason"] = "Recorded expiry is within seven days.";
  item["expiry"] = "2026-07-20";
  item["dte"] = 4;
  // The cost of the covered shares: 100 at a basis of 150.
  item["financial_amount_at_risk"] = 15000.0;
  item["missing_information"] = JsonArray{"Current option closing debit", "Input timestamp", "Input source"};
  item["primary_action"] = "Review decision";
  item["status"] = "unreviewed";
  item["decision_id"] = nullptr;
  item["option_id"] = "demo-option";
  item["planned_action_date"] = nullptr;

  JsonObject stats;
  stats["trades_closed"] = 0;
  // With no closed trades there is nothing to take a rate or an average over, so both are null and
  // not 0.
  stats["win_rate"] = nullptr;
  stats["expectancy_per_trade"] = nullptr;
  JsonObject journal_section;
  journal_section["stats"] = std::move(stats);
  journal_section["recent"] = JsonArray{};
  journal_section["excluded"] = JsonArray{};
  journal_section["canonical_rule"] = "Wheel events are canonical.";

  JsonObject recovery;
  recovery["issues"] = JsonArray{};
  recovery["message"] = nullptr;

  JsonObject snapshot;
  // The day counts of 4 above are measured from this date to the leg's expiry, so moving one means
  // changing the others.
  snapshot["generated_at"] = "2026-07-16T12:00:00+00:00";
  snapshot["metrics"] = std::move(metrics);
  snapshot["definitions"] = std::move(definitions);
  snapshot["actions"] = JsonArray{std::move(urgent)};
  snapshot["decision_inbox"] = JsonArray{std::move(item)};
  snapshot["wheel_positions"] = JsonArray{std::move(position)};
  snapshot["journal"] = std::move(journal_section);
  snapshot["activity"] = JsonArray{};
  snapshot["recovery"] = std::move(recovery);
  return snapshot;
}

}  // namespace marrowkit::desk
