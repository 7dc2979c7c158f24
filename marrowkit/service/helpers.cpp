/*
 * Builds the service's answers about wheel positions and holds the checks and records that
 * surround a change to one. The answer to a change follows a fixed order: findings for the newest
 * event are recorded and a named decision is completed, and only then is the control room read, so
 * the snapshot comes after those writes. That answer has two forms, a Json value and text pieces
 * that share the statuses' texts, and their members have to stay in step. The policy helpers
 * prepare a candidate, evaluate it and record an overridden warning. Refused input is thrown as
 * FinancialValidationError, while a decision that cannot be linked becomes a warning in the
 * answer.
 */
#include "marrowkit/service/helpers.h"

#include <cmath>
#include <cstdio>

#include "marrowkit/app/diagnostics.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/desk/candidate.h"
#include "marrowkit/desk/control_room.h"
#include "marrowkit/desk/decisions.h"
#include "marrowkit/desk/findings.h"
#include "marrowkit/desk/messages.h"
#include "marrowkit/desk/overrides.h"
#include "marrowkit/desk/policy.h"
#include "marrowkit/desk/research_views.h"
#include "marrowkit/desk/weekly_review.h"
#include "marrowkit/journal/trades.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/service/features.h"
#include "marrowkit/service/held_snapshot.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/service/router.h"
#include "marrowkit/storage/record_cache.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; using namespace storage; }

namespace marrowkit::service {

namespace {

// Rounds to the nearest hundredth, halves away from zero: 10.126 becomes 1012.6, then 1013, then
// 10.13.
double round_cents(double value) { return std::round(value * 100.0) / 100.0; }

// Reads a figure stored either as a JSON number or as text, so "152.5" and 152.5 give the same
// value. A missing member, null, a boolean, a list or an object gives the fallback, as does text
// that is not wholly a number.
double number_of(const Json* value, double fallback = 0.0) {
  if (!value) return fallback;
  if (value->is_double()) return value->as_double();
  if (value->is_int64()) return static_cast<double>(value->as_int64());
  if (value->is_uint64()) return static_cast<double>(value->as_uint64());
  if (value->is_string()) {
    std::string text(value->as_string());
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    // strtod leaves `end` at the first character it could not use, so "12x" stops at the x and is
    // refused. Empty text also leaves `end` on the terminator, which is why it needs its own test.
    if (end && *end == '\0' && !text.empty()) return parsed;
  }
  return fallback;
}


// Whether the decision store holds the decision.
bool decision_exists(std::string_view decision_id, const platform::Env& env) {
  try {
    (void)desk::get_decision(decision_id, env);
    return true;
  } catch (const FinancialValidationError&) {
    // Only a validation refusal counts as "not there"; any other exception goes on to the caller,
    // so a store that fails to read is not mistaken for a missing decision.
    return false;
  }
}

}  // namespace

// --- Idempotency keys ------------------------------------------------------------

std::optional<std::string> mutation_id(const std::optional<std::string>& header) {
  // A request without the header has no key, which is allowed, but a header that is blank after
  // trimming is refused. The length is counted in code points of the trimmed text: 128 pass, 129
  // do not.
  if (!header) return std::nullopt;
  std::string key = trim(*header);
  if (key.empty() || code_points(key) > 128) {
    throw FinancialValidationError("idempotency_key", std::string(IDEMPOTENCY_KEY_MESSAGE));
  }
  return key;
}

// For changes that must carry a key. `action` opens the refusal's message, and the key returned is
// trimmed and never empty.
std::string required_mutation_id(const std::optional<std::string>& header, std::string_view action) {
  auto key = mutation_id(header);
  if (!key) {
    throw FinancialValidationError("idempotency_key", std::string(action) + std::string(IDEMPOTENCY_KEY_REQUIRED_SUFFIX));
  }
  return *key;
}

// Tells a repeated request from a new one by looking for its key among the position's events. An
// empty key is turned away first, because an event without a `mutation_id` reads as empty text and
// would match it.
bool mutation_already_recorded(const Json& position, const std::optional<std::string>& key) {
  if (!key || key->empty() || !position.is_object()) return false;
  for (const auto& event : wheel::WheelRecordView(position.as_object()).events_or_empty()) {
    if (event.is_object() && text_or_empty(event.as_object(), "mutation_id") == *key) return true;
  }
  return false;
}

// --- Snapshots -----------------------------------------------------------------------

namespace {

// What the API form adds to the base snapshot, in order.
JsonObject api_additions(const Json& base, const platform::Env& env) {
  JsonObject added;
  JsonObject joins = desk::control_room_research_joins(base, env.clock->now(), env);
  // A join that is absent becomes an empty object, so the answer has these three members whatever
  // the joins returned; an absent recovery notice becomes null instead.
  for (std::string_view key : {"research_context_by_position", "theme_exposure", "evidence_coverage"}) {
    const Json* value = find_member(joins, key);
    added[key] = value ? *value : Json(JsonObject{});
  }
  JsonObject boundary;
  boundary["ledger_effect"] = "none";
  boundary["scenario_input_effect"] = "none";
  boundary["financial_action_effect"] = "none";
  const Json* notice = find_member(joins, "recovery_notice");
  boundary["recovery_notice"] = notice ? *notice : Json(nullptr);
  added["research_boundary"] = std::move(boundary);
  added["features"] = feature_states(env);
  return added;
}

// The snapshot of `parts` with each row its status and what the row adds,
// as desk::control_room_json gives it, less each status's `events`: what a
// reader of the positions needs, without copying every history.
Json positions_snapshot(const desk::ControlRoomParts& parts) {
  JsonObject snapshot = parts.snapshot.as_object();
  // The list in `parts.snapshot` has only what each row adds, and `parts.rows` has the matching
  // status at the same index. Both lengths bound the loop, so a list entry without a status keeps
  // just its own keys.
  if (Json* rows = snapshot.if_contains("wheel_positions")) {
    JsonArray& list = rows->as_array();
    for (std::size_t i = 0; i < list.size() && i < parts.rows.size(); ++i) {
      const JsonObject& status = parts.rows[i].second->as_object();
      // Made on the list's own storage so that the move into the list at the end of the loop can
      // take the row over instead of copying it.
      JsonObject row(list.storage());
      row.reserve(status.size() + list[i].as_object().size());
      for (const auto& member : status)
        if (member.key() != wheel::EVENTS_KEY) row.emplace(member.key(), member.value());
      // The row's own members go in after the status and by assignment, so where both have a key
      // the row's value wins.
      for (const auto& member : list[i].as_object()) row[member.key()] = member.value();
      list[i] = std::move(row);
    }
  }
  return snapshot;
}

}  // namespace

// The snapshot as a Json value, with every row whole. The pass is held until the return, so it
// covers the base snapshot and the joins made from it.
Json build_control_room_snapshot(const platform::Env& env) {
  auto pass = wheel::one_status_pass();
  Json base = desk::build_control_room_snapshot(std::nullopt, desk::program_control_room_sources(env), env);
  JsonObject snapshot = base.is_object() ? base.as_object() : JsonObject{};
  // An added member replaces a base member of the same name. The temporary object lives for the
  // whole loop, so its values can be moved out.
  for (auto& member : api_additions(base, env)) snapshot[member.key()] = std::move(member.value());
  return snapshot;
}

// Appends the snapshot to whatever `answer` already has and adds its headers to the same answer,
// so a caller can place it in the middle of a larger text.
void write_control_room_snapshot(Answer& answer, const SnapshotReader& reader, const SharedText& result,
                                 const platform::Env& env) {
  TextPieces& out = answer.pieces;
  auto pass = wheel::one_status_pass();
  // Its parts are written as text at once: whole rows' texts are made meanwhile.
  SnapshotRowTexts made(env);
  // Early row texts are asked for only in the whole shape, since they cannot serve the figures
  // shape; otherwise `made` stays empty and the rows are written later. `made` is declared before
  // the parts because its callback is used while they are read.
  const desk::ControlRoomParts parts = desk::build_control_room_parts(
      std::nullopt, desk::program_control_room_sources(env), env,
      reader.shape == desk::RowShape::whole ? made.when_rows_known() : desk::RowsKnown{});
  // The joins read the positions of the whole snapshot, never their histories.
  const JsonObject added = api_additions(positions_snapshot(parts), env);
  write_snapshot_for_reader(out, answer.headers, parts, env, added, reader, result, made.texts());
}

Answer control_room_answer(const platform::Env& env, const SnapshotReader& reader) {
  Answer answer;
  // A plain read has no result before the snapshot, so the empty text means no row can refer to
  // one.
  write_control_room_snapshot(answer, reader, {}, env);
  return answer;
}

// Joins the weekly review with research drawn from a control-room snapshot; that snapshot serves
// only the research keys and is not itself in the answer. Research that is absent is written as
// null here, not as the empty object used in the control room.
Json build_weekly_review_snapshot(const std::set<std::string>& exclude_tickers, const platform::Env& env) {
  const std::set<std::string, std::less<>> excluded(exclude_tickers.begin(), exclude_tickers.end());
  auto pass = wheel::one_status_pass();
  Json review = desk::build_weekly_review_snapshot(std::nullopt, excluded, env);
  Json base = desk::build_control_room_snapshot(std::nullopt, desk::program_control_room_sources(env), env);
  JsonObject snapshot = review.is_object() ? review.as_object() : JsonObject{};
  JsonObject research = desk::weekly_review_research_keys(base, excluded, env.clock->now(), env);
  for (std::string_view key : {"research_review", "theme_exposure", "evidence_coverage", "research_recovery_notice"}) {
    const Json* value = find_member(research, key);
    snapshot[key] = value ? *value : Json(nullptr);
  }
  return snapshot;
}

namespace {

// What became of the decision a change named: `linked` stays null when none was named or the link
// failed, and `warning` is set only in the second case.
struct WriteOutcome {
  Json linked = nullptr;
  std::optional<std::string> warning;
};

// The steps of a write's answer before its snapshot: the findings of the
// newest event and the decision it completes.
WriteOutcome finish_write(const Json& result, const std::optional<std::string>& decision_id,
                          const platform::Env& env) {
  const JsonObject& fields = object_or_empty(result);
  const JsonArray& events = wheel::WheelRecordView(fields).events_or_empty();
  // The last event is taken as the one the change just made. The pointer reaches into `result`,
  // which has to outlive its use here.
  const Json* newest = !events.empty() ? &events.back() : nullptr;
  if (newest && newest->is_object()) {
    // Copied because the ticker belongs to the position and has to be added to the event before
    // its findings are recorded.
    JsonObject event = newest->as_object();
    event["ticker"] = text_or_empty(fields, "ticker");
    (void)desk::record_post_record_findings(event, env);
  }
  Json linked = nullptr;
  std::optional<std::string> warning;
  if (decision_id) {
    if (!newest) {
      // The change itself is already in `result`, so a decision with no event to link to is
      // reported beside it and does not fail the answer.
      warning = std::string(LINK_FAILED_WARNING) + std::string(NO_LINKABLE_EVENT_MESSAGE);
    } else {
      const JsonObject& event = object_or_empty(*newest);
      const Json* details = find_member(event, "details");
      std::string event_id;
      // An id that is not text is written as JSON, so the number 17 becomes "17"; an event without
      // an id leaves the text empty.
      if (const Json* id = find_member(event, "id")) event_id = id->is_string() ? std::string(id->as_string()) : write_json(*id, {});
      try {
        linked = desk::complete_decision(*decision_id, event_id, details ? *details : Json(JsonObject{}), env);
        std::string completed_id = linked.is_object() ? text_or_empty(linked.as_object(), "id") : *decision_id;
        // The counter's key comes from the decision's id, not from the request, so completing the
        // same decision again presents the same key. The id the caller gave stands in when the
        // completed decision has none.
        record_diagnostic("plans_completed", "decision-complete:" + (completed_id.empty() ? *decision_id : completed_id),
                          std::nullopt, env);
      } catch (const FinancialValidationError& refusal) {
        // A refusal leaves no half-linked decision in the answer: the member goes back to null and
        // the reason goes into the warning. Other exceptions are not caught.
        linked = nullptr;
        warning = std::string(LINK_FAILED_WARNING) + refusal.what();
      }
    }
  }
  return {std::move(linked), std::move(warning)};
}

}  // namespace

// The Json form of the answer to a change. `warning` is present only when linking failed, while
// `linked_decision` is always there, null or not.
Json mutation_response_json(const Json& result, const std::optional<std::string>& decision_id,
                            const platform::Env& env) {
  WriteOutcome outcome = finish_write(result, decision_id, env);
  JsonObject answer;
  answer["result"] = result;
  answer["linked_decision"] = std::move(outcome.linked);
  // Has to follow finish_write, or the snapshot would be read before the decision is completed.
  answer["snapshot"] = build_control_room_snapshot(env);
  if (outcome.warning) answer["warning"] = *outcome.warning;
  return answer;
}

// Writes the braces, member names and commas by hand in the order result, linked_decision,
// snapshot, warning. A member added to mutation_response_json has to be added here too, in the
// same place.
Answer mutation_response(const Json& result, const std::optional<std::string>& decision_id,
                         const platform::Env& env, const SnapshotReader& reader) {
  // Written as Answer::json writes mutation_response_json, the snapshot
  // straight from the statuses' kept texts.
  WriteOutcome outcome = finish_write(result, decision_id, env);
  const JsonWriteOptions options{.sort_keys = false};
  Answer answer;
  TextPieces& out = answer.pieces;
  out.append("{\"result\":");
  // A whole status carries every event: a long list is written in parts on
  // a few threads, kept in reused blocks. The snapshot below shows the same
  // status: its row takes this text.
  SharedText text;
  if (reader.shape == desk::RowShape::whole) {
    text = wheel::change_answer_text(result);
  } else {
    text = shared_text(desk::status_figures_text(result));
  }
  // Shared less its closing brace, as the row shares it, so that one
  // compression of it serves both.
  const SharedText status{text.holder, text.text.substr(0, text.text.empty() ? 0 : text.text.size() - 1)};
  // For {"ticker":"KO"}, 15 characters, the first 14 are shared and the next line appends the
  // closing brace. Should the text be empty, both parts are empty, and the length test above keeps
  // the subtraction from wrapping round.
  out.share(status);
  out.append(text.text.substr(status.text.size()));
  out.append(",\"linked_decision\":");
  write_json_into(out.own(), outcome.linked, options);
  out.append(",\"snapshot\":");
  // Gets the very `status` shared above, so the changed position's row can refer to the result.
  // The member's name is already written, because the snapshot is appended at the current end of
  // the pieces.
  write_control_room_snapshot(answer, reader, status, env);
  if (outcome.warning) {
    out.append(",\"warning\":");
    // Goes through the JSON writer, not straight into the text, so that quotes and control
    // characters in a refusal's message are escaped.
    write_json_into(out.own(), Json(JsonString(*outcome.warning)), options);
  }
  out.append('}');
  return answer;
}

Answer mutation_response(Json&& result, const std::optional<std::string>& decision_id, const platform::Env& env,
                         const SnapshotReader& reader) {
  Answer answer = mutation_response(static_cast<const Json&>(result), decision_id, env, reader);
  // The result is given up only once the answer is finished, because its status, findings and
  // decision link are all read from it.
  drop_later(std::move(result));
  return answer;
}

Answer mutation_response(const Json& result, const std::optional<std::string>& decision_id,
                         const RequestContext& request) {
  return mutation_response(result, decision_id, request.env(), snapshot_reader(request));
}

Answer mutation_response(Json&& result, const std::optional<std::string>& decision_id, const RequestContext& request) {
  return mutation_response(std::move(result), decision_id, request.env(), snapshot_reader(request));
}

Answer mutation_response(Outcome&& outcome, const std::optional<std::string>& decision_id,
                         const RequestContext& request) {
  // The outcome is unwrapped before anything else runs, so if that throws, no finding is recorded
  // and no decision completed.
  return mutation_response(answer_or_raise(std::move(outcome)), decision_id, request);
}

Json mutation_response_json(const Outcome& outcome, const std::optional<std::string>& decision_id,
                            const platform::Env& env) {
  return mutation_response_json(answer_or_raise(outcome), decision_id, env);
}

// --- Policy -------------------------------------------------------------------------------

JsonObject scenario_payload(const JsonObject& request) {
  // Drops members sent as null, so an explicit null means the same as leaving the field out.
  // False, zero and empty text are kept.
  JsonObject payload;
  for (const auto& member : request) {
    if (!member.value().is_null()) payload[member.key()] = member.value();
  }
  return payload;
}

// The money tied up by a position's open options. A put counts strike times shares: two contracts
// at 152.5 with a multiplier of 100 give 30500. Any other option counts the average cost of the
// shares behind it: lots of 100 shares for 5000 and 50 for 2800 average 52, so one contract gives
// 5200.
double position_committed_capital(const Json& position) {
  const JsonObject& fields = object_or_empty(position);
  std::vector<const JsonObject*> options;
  const wheel::WheelRecordView view(fields);
  // The single option is read only when the list is empty, so an option stored in both places is
  // not counted twice.
  if (!view.open_options_or_empty().empty()) {
    for (const auto& option : view.open_options_or_empty()) {
      if (option.is_object()) options.push_back(&option.as_object());
    }
  } else if (const JsonObject* single = view.open_option_or_nothing()) {
    options.push_back(single);
  }
  double total = 0.0;
  for (const JsonObject* option : options) {
    double multiplier = number_of(find_member(*option, "multiplier"));
    // A missing, unreadable or zero multiplier is taken as 100 shares a contract.
    if (multiplier == 0.0) multiplier = 100.0;
    double quantity = number_of(find_member(*option, "contracts")) * multiplier;
    if (text_or_empty(*option, "type") == "put") {
      total += number_of(find_member(*option, "strike")) * quantity;
      continue;
    }
    std::string account = text_or_empty(*option, "account_id");
    // A blank account is named "default" for the option and for the lots alike, so records without
    // an account still match each other.
    if (account.empty()) account = "default";
    double lot_quantity = 0.0;
    double lot_cost = 0.0;
    for (const auto& lot : view.share_lots_or_empty()) {
      if (!lot.is_object()) continue;
      std::string lot_account = text_or_empty(lot.as_object(), "account_id");
      if (lot_account.empty()) lot_account = "default";
      if (lot_account != account) continue;
      lot_quantity += number_of(find_member(lot.as_object(), "quantity"));
      lot_cost += number_of(find_member(lot.as_object(), "cost_total"));
    }
    // Without lots in the option's account, the position's overall average cost is used; with no
    // shares there either, the option adds nothing. Both tests also keep the divisions away from
    // zero.
    if (lot_quantity > 0.0) {
      total += lot_cost / lot_quantity * quantity;
    } else if (double shares = number_of(find_member(fields, "shares")); shares > 0.0) {
      total += number_of(find_member(fields, "share_cost_total")) / shares * quantity;
    }
  }
  return round_cents(total);
}

double current_total_committed(const platform::Env& env) {
  // Read in place: the statuses carry every event, and nothing here needs a copy.
  const auto all = wheel::all_positions_status(false, env);
  double total = 0.0;
  // Each position comes back already rounded to cents, and the sum is rounded once more to shed
  // the binary residue of adding them.
  for (const auto& member : *all) total += position_committed_capital(member.value());
  return round_cents(total);
}

JsonObject policy_candidate(std::string_view option_type, double strike, double premium, std::int64_t contracts,
                            std::string_view expiry, double fees, std::optional<double> committed,
                            const platform::Env& env) {
  JsonObject candidate;
  candidate["option_type"] = option_type;
  candidate["strike"] = strike;
  candidate["premium"] = premium;
  candidate["contracts"] = contracts;
  candidate["expiry"] = expiry;
  candidate["fees"] = fees;
  // A figure from the caller is rounded and held at zero or above, so -12.5 becomes 0. Only
  // without one are all the positions read.
  candidate["current_total_committed"] = committed ? std::max(round_cents(*committed), 0.0) : current_total_committed(env);
  return candidate;
}

// With no policy configured, the position is not evaluated: the answer is a pass with an empty
// list of checks, and `configured` false tells it apart from a pass that was earned.
Json evaluate_policy_for_mutation(const Json& position, const JsonObject& candidate, const platform::Env& env) {
  if (!desk::operating_policy_configured(env)) {
    JsonObject pass;
    pass["schema_version"] = 2;
    pass["status"] = "pass";
    pass["configured"] = false;
    pass["checks"] = JsonArray{};
    pass["policy_snapshot"] = desk::load_operating_policy(env);
    pass["candidate"] = candidate;
    return pass;
  }
  return desk::evaluate_candidate(position, Json(candidate), desk::load_operating_policy(env), std::nullopt, env);
}

namespace {
bool is_warning(const Json& evaluation) {
  return evaluation.is_object() && text_or_empty(evaluation.as_object(), "status") == "warning";
}
// A reason made only of white space counts as none.
bool has_reason(const std::optional<std::string>& reason) { return reason && !trim_view(*reason).empty(); }
}  // namespace

// Applies only when a warning is being overridden with a reason and a decision is named; every
// other case returns quietly. record_policy_override uses the decision's id without looking it up,
// so this is where an unknown one is refused.
void require_override_decision(const Json& evaluation, const std::optional<std::string>& override_reason,
                               const std::optional<std::string>& decision_id, const platform::Env& env) {
  if (!is_warning(evaluation) || !has_reason(override_reason) || !decision_id) return;
  if (!decision_exists(*decision_id, env)) {
    throw FinancialValidationError("decision_id", std::string(OVERRIDE_DECISION_MISSING_MESSAGE));
  }
}

// Throws for an unknown decision, where finish_write would only warn, so it is of use before the
// change is made. Naming no decision is fine.
void require_decision_linkable(const std::optional<std::string>& decision_id, const platform::Env& env) {
  if (!decision_id) return;
  if (!decision_exists(*decision_id, env)) throw FinancialValidationError("decision_id", std::string(desk::DECISION_NOT_FOUND_MESSAGE));
}

// Records the override against the newest event of `result`, which therefore has to be the
// position as the change left it. A replay records nothing, so a repeated request does not add a
// second override.
void record_policy_override(const Json& evaluation, const std::optional<std::string>& override_reason,
                            const std::optional<std::string>& decision_id, const Json& result, bool replay,
                            const platform::Env& env) {
  if (replay || !is_warning(evaluation) || !has_reason(override_reason)) return;
  const JsonArray& events = wheel::WheelRecordView::over(result).events_or_empty();
  if (events.empty() || !events.back().is_object()) return;
  const JsonObject& newest = events.back().as_object();
  // Without a decision the event's id makes the key, so event 17 is recorded under
  // "direct-option:17".
  std::string event_id;
  if (const Json* id = find_member(newest, "id")) event_id = id->is_string() ? std::string(id->as_string()) : write_json(*id, {});
  JsonObject outcome;
  outcome["event_id"] = event_id;
  outcome["event"] = text_or_empty(newest, "event");
  (void)desk::record_warning_overrides(evaluation, *override_reason,
                                       decision_id ? *decision_id : "direct-option:" + event_id, Json(outcome), env);
}

// --- Counters and the journal --------------------------------------------------------------

void record_diagnostic(std::string_view name, const std::optional<std::string>& mutation_key,
                       const std::optional<std::string>& once_key, const platform::Env& env) {
  // The views point into the caller's strings, not into copies, so they hold for the length of
  // this call.
  std::optional<std::string_view> key;
  if (mutation_key) key = *mutation_key;
  std::optional<std::string_view> once;
  if (once_key) once = *once_key;
  (void)app::increment_diagnostic_quietly(name, 1, key, once, env, "api");
}

namespace {

// Gives equal figures equal text however they were stored: 60, 60.0 and "60" all become "60.0000".
std::string four_places(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.4f", value);
  return buffer;
}

// An event's missing or zero figure becomes "-1.0000", while a trade's becomes "0.0000", so two
// absent figures never pass for a match.
std::string four_places_or_missing(const Json* value) {
  double number = number_of(value, 0.0);
  return four_places(number == 0.0 ? -1.0 : number);
}

}  // namespace

// Tells whether a journal trade looks like an option sale already among the ticker's wheel events.
// The event has to be of the same kind, and quantity, price, strike and expiry all have to agree.
bool possible_wheel_duplicate(const JsonObject& trade, const platform::Env& env) {
  if (text_or_empty(trade, "instrument") != "option") return false;
  const Json* strike = find_member(trade, "strike");
  const Json* expiry = find_member(trade, "expiry");
  if (!strike || strike->is_null() || !expiry || !expiry->is_string()) return false;
  std::string side = ascii_lower(text_or_empty(trade, "side"));
  std::string wanted;
  // The side is searched, not compared whole, so "Sell Put" looks for sell_put events. A side
  // naming neither kind cannot be a duplicate.
  if (side.find("call") != std::string::npos) {
    wanted = "sell_call";
  } else if (side.find("put") != std::string::npos) {
    wanted = "sell_put";
  } else {
    return false;
  }
  std::string ticker = text_or_empty(trade, "ticker");
  Json position = wheel::status(std::string_view(ticker), env).json();
  const JsonArray& events = wheel::WheelRecordView::over(position).events_or_empty();
  // Two contracts at 1 with strike 152.5 give "2.0000|1.0000|152.5000|2026-06-19". The event's
  // text below has to keep the same order and separators, with its contracts and premium standing
  // against the trade's quantity and open price.
  const std::string fingerprint = four_places(number_of(find_member(trade, "quantity"))) + "|" +
                                  four_places(number_of(find_member(trade, "open_price"))) + "|" +
                                  four_places(number_of(strike)) + "|" + std::string(expiry->as_string());
  for (const auto& event : events) {
    if (!event.is_object() || text_or_empty(event.as_object(), "event") != wanted) continue;
    const Json* details_value = find_member(event.as_object(), "details");
    if (!details_value || !details_value->is_object()) continue;
    const JsonObject& details = details_value->as_object();
    const Json* event_strike = find_member(details, "strike");
    std::string event_expiry = text_or_empty(details, "expiry");
    if (!event_strike || event_expiry.empty()) continue;
    std::string candidate = four_places_or_missing(find_member(details, "contracts")) + "|" +
                            four_places_or_missing(find_member(details, "premium")) + "|" +
                            four_places_or_missing(event_strike) + "|" + event_expiry;
    if (candidate == fingerprint) return true;
  }
  return false;
}

// Leaves trades in other instruments alone. An option's quantity has to be whole, so 2 passes and
// 1.5 is refused, and it needs a strike and an expiry; the first failure in that order is the one
// thrown, under its field's name.
void validate_option_contract(const JsonObject& trade) {
  if (text_or_empty(trade, "instrument") != "option") return;
  double quantity = number_of(find_member(trade, "quantity"));
  if (quantity != std::floor(quantity)) throw FinancialValidationError("quantity", journal::OPTION_QUANTITY_WHOLE);
  const Json* strike = find_member(trade, "strike");
  if (!strike || strike->is_null()) throw FinancialValidationError("strike", journal::ENTER_STRIKE);
  const Json* expiry = find_member(trade, "expiry");
  if (!expiry || expiry->is_null()) throw FinancialValidationError("expiry", journal::ENTER_EXPIRY);
}

}  // namespace marrowkit::service
