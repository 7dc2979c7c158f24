// The wheel-ledger writes of the local API. Every write answers the
// ledger's status with a fresh control-room snapshot (mutation_response).
//
// Option writes are gated by the operating policy. The evaluation is tied to
// the position it read: gated writes of one ticker run one at a time here,
// and the position's version is read again just before the write; a
// position changed in between (by another program) is refused with 409
// instead of being written under a stale evaluation.

#include <map>
#include <memory>
#include <mutex>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/routes/wheel_routes.h"
#include "marrowkit/wheel/corrections.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/rolls.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace app; }

namespace marrowkit::service {

namespace {

// One mutex per ticker for the gated writes.
std::mutex& ticker_mutex(const std::string& ticker) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
  std::lock_guard lock(guard);
  auto& slot = mutexes[ticker];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

double number(const Json& value) {
  if (value.is_double()) return value.as_double();
  if (value.is_int64()) return static_cast<double>(value.as_int64());
  if (value.is_uint64()) return static_cast<double>(value.as_uint64());
  if (value.is_string()) {
    std::string text(value.as_string());
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    if (end && *end == '\0' && !text.empty()) return parsed;
  }
  return 0.0;
}

std::int64_t whole(const Json& value) { return static_cast<std::int64_t>(number(value)); }

std::optional<std::string> idempotency_header(const RequestContext& request) {
  return request.header("Idempotency-Key");
}

std::optional<std::string> reason_given(const std::optional<std::string>& reason) {
  if (reason && !trim(*reason).empty()) return reason;
  return std::nullopt;
}

// The id of the newest event of a ledger answer ("" without one).
std::string newest_event_id(const Json& result) {
  const JsonArray& events = wheel::WheelRecordView::over(result).events_or_empty();
  if (events.empty()) return {};
  return text_or_empty(member_of(events.back(), "id"));
}

std::size_t event_count(const Json& result) {
  return wheel::WheelRecordView::over(result).events_or_empty().size();
}


// Refuses the write when the position is no longer the one the policy saw.
void require_same_version(const Wiring& wiring, const std::string& ticker, const Json& evaluated_position,
                          const platform::Env& env) {
  if (wiring.before_gated_write) wiring.before_gated_write(ticker);
  if (newest_event_id(wheel::scenario_context(ticker, env)) != newest_event_id(evaluated_position)) {
    throw HttpError(ErrorKind::conflict, Json(std::string(POSITION_CHANGED_MESSAGE)));
  }
}

void count_new_position(const Json& result, const platform::Env& env) {
  if (event_count(result) != 1) return;
  record_diagnostic("positions_imported_manually", "manual:" + text_or_empty(member_of(result, "record_id")), std::nullopt, env);
  record_diagnostic("onboarding_completed", std::nullopt, std::string("onboarding_completed"), env);
}

void count_correction(const Json& result, const std::optional<std::string>& key, const platform::Env& env) {
  record_diagnostic("corrections_performed", "correction:" + (key ? *key : newest_event_id(result)), std::nullopt, env);
}

// What a gated write counts besides its write.
struct GatedCounts {
  bool new_position = false;  // positions_imported_manually and onboarding_completed
  bool overrides = false;     // policy_overrides, when an override reason is given
};

// The request's key when the position already holds an event with it (a
// replay), else nothing. A key that is not valid is no replay; the write
// refuses it where it normalises its key.
std::optional<std::string> replayed_key(const RequestContext& request, const Json& position) {
  std::optional<std::string> key;
  try {
    key = mutation_id(idempotency_header(request));
  } catch (const FinancialValidationError&) {
    return std::nullopt;
  }
  return mutation_already_recorded(position, key) ? key : std::nullopt;
}

// A policy-gated option write, one at a time per ticker. `evaluate` gives the
// evaluations of the position read here (one per candidate, refusing what the
// route refuses itself); `write(key, evaluations)` calls the ledger.
//
// A replayed key answers the position as the ledger holds it: nothing is
// evaluated again (the legs a roll replaced are no longer open, and a policy
// saved since must not refuse a write already made), and nothing is counted
// or audited a second time. Otherwise: each overridden warning must name a
// decision that exists, the key is normalised, the decision must be one the
// write can complete, the position must still be the one evaluated; then the
// write, and for a write the ledger accepted, the counters and one override
// audit per warning.
template <typename Evaluate, typename Write>
Answer gated_write(const Wiring& wiring, const RequestContext& request, const std::string& ticker,
                   const std::optional<std::string>& override_reason, const std::optional<std::string>& decision_id,
                   GatedCounts counts, Evaluate evaluate, Write write) {
  std::lock_guard serial(ticker_mutex(ticker));
  Json position = wheel::scenario_context(ticker, request.env());
  if (auto key = replayed_key(request, position)) return mutation_response(write(key, JsonArray{}), decision_id, request);
  JsonArray evaluations;
  try {
    evaluations = evaluate(position);
  } catch (const wheel::MalformedWheelRecord& error) {
    // The evaluation read a value of the stored record that cannot be used.
    wheel::refuse_unreadable_record(ticker, error, request.env());
  } catch (const ArithmeticError& error) {
    wheel::refuse_unreadable_record(ticker, error, request.env());
  }
  for (const auto& evaluation : evaluations) require_override_decision(evaluation, override_reason, decision_id, request.env());
  auto key = mutation_id(idempotency_header(request));
  require_decision_linkable(decision_id, request.env());
  require_same_version(wiring, ticker, position, request.env());
  Json result = write(key, evaluations);
  if (counts.new_position) count_new_position(result, request.env());
  if (counts.overrides && reason_given(override_reason)) {
    record_diagnostic("policy_overrides", "override:" + newest_event_id(result), std::nullopt, request.env());
  }
  for (const auto& evaluation : evaluations) {
    record_policy_override(evaluation, override_reason, decision_id, result, false, request.env());
  }
  return mutation_response(result, decision_id, request);
}

// The one evaluation of a single-candidate write (null for a replay).
Json single(const JsonArray& evaluations) { return evaluations.empty() ? Json(nullptr) : evaluations.front(); }

// The fees and the account of an opening write (shares or an option).
template <typename Options>
void take_account(const RequestContext& request, Options& options) {
  options.fees = body_value(request, "fees");
  options.account_id = body_text(request, "account_id");
  options.account_name = body_text(request, "account_name");
  options.broker = body_text(request, "broker");
}

// --- Shares --------------------------------------------------------------------

Answer record_shares(RequestContext& request) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = text_or_empty(body_value(request, "ticker"));
  (void)normalize_ticker(ticker);  // an invalid ticker is refused before the other fields
  wheel::RepeatWatch repeat;
  wheel::OwnOptions options;
  take_account(request, options);
  options.acquired_at = body_value(request, "acquired_at");
  options.mutation_id = key;
  Json result = wheel::own(ticker, body_value(request, "shares"), body_value(request, "basis"), options, request.env());
  if (!repeat.repeated()) count_new_position(result, request.env());
  return mutation_response(std::move(result), std::nullopt, request);
}

Answer edit_shares(RequestContext& request) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = path_ticker(request);
  (void)normalize_ticker(ticker);  // an invalid ticker is refused before the other fields
  wheel::RepeatWatch repeat;
  Json result = wheel::edit_shares(ticker, body_value(request, "shares"), body_value(request, "basis"),
                                   body_text(request, "reason").value_or(""), body_text(request, "lot_id"), key,
                                   request.env());
  if (!repeat.repeated()) count_correction(result, key, request.env());
  return mutation_response(std::move(result), std::nullopt, request);
}

// --- Options -------------------------------------------------------------------

Answer open_option(const Wiring& wiring, RequestContext& request) {
  std::string ticker = text_or_empty(body_value(request, "ticker"));
  std::string type = text_or_empty(body_value(request, "option_type"));
  auto override_reason = body_text(request, "override_reason");
  auto decision_id = body_text(request, "decision_id");
  return gated_write(
      wiring, request, ticker, override_reason, decision_id, {.new_position = true, .overrides = true},
      [&](const Json& position) {
        JsonObject candidate =
            policy_candidate(type, number(body_value(request, "strike")), number(body_value(request, "premium")),
                             whole(body_value(request, "contracts")), text_or_empty(body_value(request, "expiry")),
                             number(body_value(request, "fees")), std::nullopt, request.env());
        return JsonArray{evaluate_policy_for_mutation(position, candidate, request.env())};
      },
      [&](const std::optional<std::string>& key, const JsonArray& evaluations) {
        wheel::SellOptions options;
        take_account(request, options);
        options.leg_group_id = body_text(request, "leg_group_id");
        options.opened_at = body_value(request, "opened_at");
        options.policy_evaluation = single(evaluations);
        options.override_reason = override_reason;
        options.allow_past_expiry = body_value(request, "confirm_past_expiry") == Json(true);
        options.mutation_id = key;
        Json strike = body_value(request, "strike");
        Json premium = body_value(request, "premium");
        Json contracts = body_value(request, "contracts");
        Json expiry = body_value(request, "expiry");
        return type == "call" ? wheel::sell_call(ticker, strike, premium, contracts, expiry, options, request.env())
                              : wheel::sell_put(ticker, strike, premium, contracts, expiry, options, request.env());
      });
}

Answer edit_option(RequestContext& request) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = path_ticker(request);
  (void)normalize_ticker(ticker);  // an invalid ticker is refused before the other fields
  wheel::RepeatWatch repeat;
  wheel::OpenOptionCorrection correction;
  correction.strike = body_value(request, "strike");
  correction.premium = body_value(request, "premium");
  correction.contracts = body_value(request, "contracts");
  correction.expiry = body_value(request, "expiry");
  correction.fees = body_value(request, "fees");
  correction.reason = body_text(request, "reason").value_or("");
  correction.option_id = body_text(request, "option_id");
  correction.allow_past_expiry = body_value(request, "confirm_past_expiry") == Json(true);
  Json result = wheel::edit_open_option(ticker, correction, key, request.env());
  if (!repeat.repeated()) count_correction(result, key, request.env());
  return mutation_response(std::move(result), std::nullopt, request);
}

// The open leg a roll replaces: the one named when it is open, else the first.
Json rolled_leg(const Json& position, const std::optional<std::string>& option_id) {
  const JsonArray& legs = wheel::WheelRecordView::over(position).open_options_or_empty();
  if (legs.empty()) return nullptr;
  if (option_id) {
    for (const auto& leg : legs) {
      if (text_or_empty(member_of(leg, "id")) == *option_id) return leg;
    }
  }
  return legs.front();
}

Answer roll(const Wiring& wiring, RequestContext& request) {
  std::string ticker = path_ticker(request);
  auto option_id = body_text(request, "option_id");
  auto override_reason = body_text(request, "override_reason");
  auto decision_id = body_text(request, "decision_id");
  return gated_write(
      wiring, request, ticker, override_reason, decision_id, {.overrides = true},
      [&](const Json& position) {
        Json leg = rolled_leg(position, option_id);
        double committed = current_total_committed(request.env()) - position_committed_capital(position);
        JsonObject candidate = policy_candidate(
            text_or_empty(member_of(leg, "type")), number(body_value(request, "replacement_strike")),
            number(body_value(request, "replacement_credit")), whole(body_value(request, "replacement_contracts")),
            text_or_empty(body_value(request, "replacement_expiry")), number(body_value(request, "replacement_fees")),
            committed, request.env());
        return JsonArray{evaluate_policy_for_mutation(position, candidate, request.env())};
      },
      [&](const std::optional<std::string>& key, const JsonArray& evaluations) {
        wheel::RollRequest roll;
        roll.mutation_id = key;
        roll.close_price = body_value(request, "close_price");
        roll.close_fees = body_value(request, "close_fees");
        roll.replacement_strike = body_value(request, "replacement_strike");
        roll.replacement_expiry = body_value(request, "replacement_expiry");
        roll.replacement_premium = body_value(request, "replacement_credit");
        roll.replacement_contracts = body_value(request, "replacement_contracts");
        roll.option_id = option_id;
        roll.close_contracts = body_value(request, "close_contracts");
        roll.replacement_fees = body_value(request, "replacement_fees");
        roll.policy_evaluation = single(evaluations);
        roll.override_reason = override_reason;
        roll.rolled_at = body_value(request, "rolled_at");
        return wheel::roll_option(ticker, roll, request.env());
      });
}

bool has_status(const JsonArray& evaluations, std::string_view status) {
  for (const auto& evaluation : evaluations) {
    if (text_or_empty(member_of(evaluation, "status")) == status) return true;
  }
  return false;
}

// Several legs at once: one evaluation per leg, in the request's order, each
// replacement put adding its obligation to the committed capital the next
// leg is measured against. Blocked and unexplained warnings are refused here,
// before anything is written.
Answer multi_leg_roll(const Wiring& wiring, RequestContext& request) {
  std::string ticker = path_ticker(request);
  JsonArray legs;
  Json sent_legs = body_value(request, "legs");
  for (const auto& leg : sent_legs.as_array()) legs.emplace_back(scenario_payload(leg.as_object()));
  auto override_reason = body_text(request, "override_reason");
  auto decision_id = body_text(request, "decision_id");
  return gated_write(
      wiring, request, ticker, override_reason, decision_id, {},
      [&](const Json& position) {
        std::map<std::string, Json> open;
        for (const auto& leg : wheel::WheelRecordView(position.as_object()).open_options_or_empty())
          open.emplace(text_or_empty(member_of(leg, "id")), leg);
        double committed = current_total_committed(request.env()) - position_committed_capital(position);
        JsonArray evaluations;
        for (const auto& leg : legs) {
          auto current = open.find(text_or_empty(member_of(leg, "option_id")));
          std::string type = current == open.end() ? std::string() : text_or_empty(member_of(current->second, "type"));
          const JsonObject& terms = leg.as_object();
          auto figure = [&](std::string_view key) {
            const Json* value = find_member(terms, key);
            return value ? number(*value) : 0.0;
          };
          JsonObject candidate = policy_candidate(
              type, figure("replacement_strike"), figure("replacement_premium"),
              static_cast<std::int64_t>(figure("replacement_contracts")),
              text_or_empty(member_of(leg, "replacement_expiry")), figure("replacement_fees"), committed, request.env());
          evaluations.push_back(evaluate_policy_for_mutation(position, candidate, request.env()));
          if (type == "put") {
            const Json* multiplier = find_member(current->second.as_object(), "multiplier");
            double each = multiplier ? number(*multiplier) : 0.0;
            committed += figure("replacement_strike") * figure("replacement_contracts") * (each > 0.0 ? each : 100.0);
          }
        }
        if (has_status(evaluations, "blocked")) {
          throw FinancialValidationError("policy", std::string(wheel::ROLL_POLICY_BLOCKED_MESSAGE));
        }
        if (has_status(evaluations, "warning") && code_points(trim(override_reason.value_or(""))) < 3) {
          throw FinancialValidationError("override_reason", std::string(wheel::OVERRIDE_REASON_MESSAGE));
        }
        return evaluations;
      },
      [&](const std::optional<std::string>& key, const JsonArray& evaluations) {
        wheel::MultiLegRollOptions options;
        options.rolled_at = body_value(request, "rolled_at");
        options.policy_evaluations = evaluations;
        options.override_reason = override_reason;
        options.mutation_id = key;
        return wheel::roll_option_legs(ticker, legs, options, request.env());
      });
}

// --- Settlements, undo, corrections, archive -----------------------------------

Answer settle(RequestContext& request) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = path_ticker(request);
  auto decision_id = body_text(request, "decision_id");
  std::string action = text_or_empty(body_value(request, "action"));
  Json day = body_value(request, "effective_date");
  Json fees = body_value(request, "fees");
  auto option_id = body_text(request, "option_id");
  Json contracts = body_value(request, "contracts");
  Json result;
  if (action == "expired") {
    result = wheel::expired(ticker, {.fees = fees, .option_id = option_id, .contracts = contracts,
                                     .expired_on = day, .mutation_id = key},
                            request.env());
  } else if (action == "assigned") {
    result = wheel::assigned(ticker, {.fees = fees, .option_id = option_id, .contracts = contracts,
                                      .assigned_at = day, .mutation_id = key},
                             request.env());
  } else if (action == "called_away") {
    std::optional<std::vector<std::string>> lots;
    Json lot_ids = body_value(request, "lot_ids");
    if (lot_ids.is_array() && !lot_ids.as_array().empty()) {
      lots.emplace();
      for (const auto& lot : lot_ids.as_array()) lots->push_back(text_or_empty(lot));
    }
    result = wheel::called_away(ticker, {.fees = fees, .option_id = option_id, .contracts = contracts,
                                         .lot_ids = lots, .called_at = day, .mutation_id = key},
                                request.env());
  } else {
    Json price = body_value(request, "close_price");
    if (price.is_null()) {
      return mutation_response(Outcome::conflict(CLOSE_PRICE_REQUIRED_MESSAGE), std::nullopt, request);
    }
    result = wheel::buy_to_close(ticker, price, {.fees = fees, .option_id = option_id, .contracts = contracts,
                                                 .closed_at = day, .mutation_id = key},
                                 request.env());
  }
  return mutation_response(result, decision_id, request);
}

Answer undo(RequestContext& request) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = path_ticker(request);
  return mutation_response(wheel::undo_last_event(ticker, body_text(request, "reason").value_or(""), key, request.env()),
                           std::nullopt, request);
}

template <typename Call>
Answer correction(RequestContext& request, Call call) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = path_ticker(request);
  (void)normalize_ticker(ticker);  // an invalid ticker is refused before the other fields
  wheel::RepeatWatch repeat;
  Json result = call(ticker, key, request.env());
  if (!repeat.repeated()) count_correction(result, key, request.env());
  return mutation_response(std::move(result), std::nullopt, request);
}

Answer archive_position(RequestContext& request) {
  std::string ticker = path_ticker(request);
  if (request.header("X-Confirm-Record").value_or("") != ticker) {
    throw FinancialValidationError("confirmation", "Confirm destructive archival by sending " + ticker + ".");
  }
  auto key = mutation_id(idempotency_header(request));
  bool with_open = request.header("X-Confirm-Open").value_or("") == ticker;
  return mutation_response(wheel::archive(ticker, ARCHIVE_CONFIRMED_REASON, with_open, key, request.env()),
                           std::nullopt, request);
}

Answer unarchive_position(RequestContext& request) {
  std::string ticker = path_ticker(request);
  auto key = mutation_id(idempotency_header(request));
  return mutation_response(wheel::unarchive(ticker, key, request.env()), std::nullopt, request);
}

// GET /api/portfolio/{ticker}/events: the position's events as its status
// carries them, each without the figures before and after it, and the
// completed cycles as the newest event that keeps figures has them (an
// empty list when none does). A record that cannot be loaded is a conflict.
Answer position_events(RequestContext& request) {
  const std::string ticker = path_ticker(request);
  // An active position's status as the last reading keeps it (no parse of
  // a long record); an archived or missing one read on its own.
  auto pass = wheel::one_status_pass();
  const auto all = wheel::all_positions_status(false, request.env());
  const Json* kept = all->if_contains(ticker);
  Json read;
  if (!kept || !kept->is_object()) {
    read = answer_or_raise(wheel::status(ticker, request.env()));
  }
  const Json& status = kept && kept->is_object() ? *kept : read;
  JsonArray events;
  Json cycles = JsonArray{};
  const JsonObject* fields = status.if_object();
  const JsonArray* stored = fields ? &wheel::WheelRecordView(*fields).events_or_empty() : nullptr;
  if (stored && !stored->empty()) {
    events.reserve(stored->size());
    for (const Json& event : *stored) {
      if (event.is_object()) events.emplace_back(wheel::WheelEventView(event.get_object()).without_snapshots());
    }
    // The newest event that keeps figures (copied onto the heap, never into
    // the status's own storage).
    for (auto event = stored->rbegin(); event != stored->rend(); ++event) {
      const JsonObject* members = event->if_object();
      const JsonObject* after = members ? wheel::WheelEventView(*members).after_or_nothing() : nullptr;
      if (!after) continue;
      cycles = wheel::WheelRecordView(*after).completed_cycles_or_empty();
      break;
    }
  }
  JsonObject answer;
  answer["ticker"] = text_or_empty(fields ? fields->if_contains("ticker") : nullptr);
  answer["events"] = std::move(events);
  answer["completed_cycles"] = std::move(cycles);
  return Answer::json(answer);
}

}  // namespace

Router wheel_router(const WiringPtr& wiring) {
  Router router(wiring_env(wiring));
  router.add({.method = "POST", .pattern = "/api/portfolio/shares", .body = &schemas::SharePositionRequest,
              .handler = record_shares});
  router.add({.method = "PUT", .pattern = "/api/portfolio/{ticker}/shares", .body = &schemas::ShareEditRequest,
              .handler = edit_shares});
  router.add({.method = "POST", .pattern = "/api/portfolio/options", .body = &schemas::OptionPositionRequest,
              .handler = wired(wiring, open_option)});
  router.add({.method = "PUT", .pattern = "/api/portfolio/{ticker}/option", .body = &schemas::OptionEditRequest,
              .handler = edit_option});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/rolls", .body = &schemas::RollRequest,
              .handler = wired(wiring, roll)});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/rolls/multi-leg",
              .body = &schemas::MultiLegRollRequest, .handler = wired(wiring, multi_leg_roll)});
  router.add({.method = "GET", .pattern = "/api/portfolio/{ticker}/events", .handler = position_events});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/events", .body = &schemas::WheelEventRequest,
              .handler = settle});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/undo", .body = &schemas::UndoRequest,
              .handler = undo});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/premium-correction",
              .handler = [](RequestContext& request) {
                return correction(request, [](const std::string& ticker, const std::optional<std::string>& key,
                                              const platform::Env& env) {
                  return wheel::correct_premium_allocation(ticker, key, env);
                });
              }});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/event-dates",
              .handler = [](RequestContext& request) {
                return correction(request, [](const std::string& ticker, const std::optional<std::string>& key,
                                              const platform::Env& env) {
                  return wheel::correct_event_dates(ticker, key, env);
                });
              }});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/account-split",
              .body = &schemas::AccountSplitRequest, .handler = [](RequestContext& request) {
                Json premium = body_value(request, "premium");
                std::string reason = body_text(request, "reason").value_or("");
                return correction(request, [&](const std::string& ticker, const std::optional<std::string>& key,
                                               const platform::Env& env) {
                  return wheel::correct_account_split(ticker, premium, reason, key, env);
                });
              }});
  router.add({.method = "DELETE", .pattern = "/api/portfolio/{ticker}", .handler = archive_position});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/unarchive", .handler = unarchive_position});
  return router;
}

}  // namespace marrowkit::service
