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

#include "marrowkit/core/text.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/routes/wheel_routes.h"
#include "marrowkit/wheel/corrections.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/rolls.h"
#include "marrowkit/wheel/status.h"

namespace marrowkit::service {

namespace {

std::mutex& seam_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(std::string_view)>& seam() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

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

std::string text_of(const Json& value) { return value.is_string() ? std::string(value.as_string()) : std::string(); }

std::string member_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const Json* value = find_member(object.as_object(), key);
  return value ? text_of(*value) : std::string();
}

std::optional<std::string> idempotency_header(const RequestContext& request) {
  return request.header("Idempotency-Key");
}

std::optional<std::string> reason_given(const std::optional<std::string>& reason) {
  if (reason && !trim(*reason).empty()) return reason;
  return std::nullopt;
}

// The id of the newest event of a ledger answer ("" without one).
std::string newest_event_id(const Json& result) {
  if (!result.is_object()) return {};
  const Json* events = find_member(result.as_object(), "events");
  if (!events || !events->is_array() || events->as_array().empty()) return {};
  return member_text(events->as_array().back(), "id");
}

std::size_t event_count(const Json& result) {
  if (!result.is_object()) return 0;
  const Json* events = find_member(result.as_object(), "events");
  return events && events->is_array() ? events->as_array().size() : 0;
}

bool is_conflict(const Json& result) { return result.is_object() && find_member(result.as_object(), "error"); }

Json current_status(const std::string& ticker) { return wheel::status(ticker).json(); }

// Refuses the write when the position is no longer the one the policy saw.
void require_same_version(const std::string& ticker, const Json& evaluated_position) {
  {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lock(seam_mutex());
      hook = seam();
    }
    if (hook) hook(ticker);
  }
  if (newest_event_id(wheel::scenario_context(ticker)) != newest_event_id(evaluated_position)) {
    throw HttpError(409, Json(std::string(POSITION_CHANGED_MESSAGE)));
  }
}

void count_new_position(const Json& result) {
  if (event_count(result) != 1) return;
  record_diagnostic("positions_imported_manually", "manual:" + member_text(result, "record_id"));
  record_diagnostic("onboarding_completed", std::nullopt, std::string("onboarding_completed"));
}

void count_correction(const Json& result, const std::optional<std::string>& key) {
  if (is_conflict(result)) return;
  record_diagnostic("corrections_performed", "correction:" + (key ? *key : newest_event_id(result)));
}

// The steps of a gated option write after its evaluation: the key, the
// decision check and the version check (none for a replay), the write, then
// for a new write only: the counters and the override audit.
template <typename Write>
Answer gated_write(const RequestContext& request, const std::string& ticker, const Json& position,
                   const Json& evaluation, const std::optional<std::string>& override_reason,
                   const std::optional<std::string>& decision_id, bool counts_new_position, Write write) {
  require_override_decision(evaluation, override_reason, decision_id);
  auto key = mutation_id(idempotency_header(request));
  bool replay = mutation_already_recorded(position, key);
  if (!replay) {
    require_decision_linkable(decision_id);
    require_same_version(ticker, position);
  }
  Json result = write(key);
  if (!replay && !is_conflict(result)) {
    if (counts_new_position) count_new_position(result);
    if (reason_given(override_reason)) record_diagnostic("policy_overrides", "override:" + newest_event_id(result));
    record_policy_override(evaluation, override_reason, decision_id, result, false);
  }
  return mutation_response(result, decision_id);
}

// --- Shares --------------------------------------------------------------------

Answer record_shares(RequestContext& request) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = text_of(body_value(request, "ticker"));
  bool replay = mutation_already_recorded(current_status(ticker), key);
  wheel::OwnOptions options;
  options.fees = body_value(request, "fees");
  options.account_id = body_text(request, "account_id");
  options.account_name = body_text(request, "account_name");
  options.broker = body_text(request, "broker");
  options.acquired_at = body_value(request, "acquired_at");
  options.mutation_id = key;
  Json result = wheel::own(ticker, body_value(request, "shares"), body_value(request, "basis"), options);
  if (!replay && !is_conflict(result)) count_new_position(result);
  return mutation_response(result);
}

Answer edit_shares(RequestContext& request) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = path_ticker(request);
  bool replay = mutation_already_recorded(current_status(ticker), key);
  Json result = wheel::edit_shares(ticker, body_value(request, "shares"), body_value(request, "basis"),
                                   body_text(request, "reason").value_or(""), body_text(request, "lot_id"), key);
  if (!replay) count_correction(result, key);
  return mutation_response(result);
}

// --- Options -------------------------------------------------------------------

Answer open_option(RequestContext& request) {
  std::string ticker = text_of(body_value(request, "ticker"));
  std::string type = text_of(body_value(request, "option_type"));
  auto override_reason = body_text(request, "override_reason");
  auto decision_id = body_text(request, "decision_id");
  std::lock_guard serial(ticker_mutex(ticker));
  Json position = wheel::scenario_context(ticker);
  JsonObject candidate = policy_candidate(type, number(body_value(request, "strike")),
                                          number(body_value(request, "premium")),
                                          whole(body_value(request, "contracts")),
                                          text_of(body_value(request, "expiry")), number(body_value(request, "fees")));
  Json evaluation = evaluate_policy_for_mutation(position, candidate);
  return gated_write(request, ticker, position, evaluation, override_reason, decision_id, true,
                     [&](const std::optional<std::string>& key) {
                       wheel::SellOptions options;
                       options.fees = body_value(request, "fees");
                       options.account_id = body_text(request, "account_id");
                       options.account_name = body_text(request, "account_name");
                       options.broker = body_text(request, "broker");
                       options.leg_group_id = body_text(request, "leg_group_id");
                       options.opened_at = body_value(request, "opened_at");
                       options.policy_evaluation = evaluation;
                       options.override_reason = override_reason;
                       options.allow_past_expiry = body_value(request, "confirm_past_expiry") == Json(true);
                       options.mutation_id = key;
                       Json strike = body_value(request, "strike");
                       Json premium = body_value(request, "premium");
                       Json contracts = body_value(request, "contracts");
                       Json expiry = body_value(request, "expiry");
                       return type == "call" ? wheel::sell_call(ticker, strike, premium, contracts, expiry, options)
                                             : wheel::sell_put(ticker, strike, premium, contracts, expiry, options);
                     });
}

Answer edit_option(RequestContext& request) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = path_ticker(request);
  bool replay = mutation_already_recorded(current_status(ticker), key);
  wheel::OpenOptionCorrection correction;
  correction.strike = body_value(request, "strike");
  correction.premium = body_value(request, "premium");
  correction.contracts = body_value(request, "contracts");
  correction.expiry = body_value(request, "expiry");
  correction.fees = body_value(request, "fees");
  correction.reason = body_text(request, "reason").value_or("");
  correction.option_id = body_text(request, "option_id");
  correction.allow_past_expiry = body_value(request, "confirm_past_expiry") == Json(true);
  Json result = wheel::edit_open_option(ticker, correction, key);
  if (!replay) count_correction(result, key);
  return mutation_response(result);
}

// The open leg a roll replaces: the one named when it is open, else the first.
Json rolled_leg(const Json& position, const std::optional<std::string>& option_id) {
  if (!position.is_object()) return nullptr;
  const Json* legs = find_member(position.as_object(), "open_options");
  if (!legs || !legs->is_array() || legs->as_array().empty()) return nullptr;
  if (option_id) {
    for (const auto& leg : legs->as_array()) {
      if (member_text(leg, "id") == *option_id) return leg;
    }
  }
  return legs->as_array().front();
}

Answer roll(RequestContext& request) {
  std::string ticker = path_ticker(request);
  auto option_id = body_text(request, "option_id");
  auto override_reason = body_text(request, "override_reason");
  auto decision_id = body_text(request, "decision_id");
  std::lock_guard serial(ticker_mutex(ticker));
  Json position = wheel::scenario_context(ticker);
  Json leg = rolled_leg(position, option_id);
  double committed = current_total_committed() - position_committed_capital(position);
  JsonObject candidate =
      policy_candidate(member_text(leg, "type"), number(body_value(request, "replacement_strike")),
                       number(body_value(request, "replacement_credit")),
                       whole(body_value(request, "replacement_contracts")),
                       text_of(body_value(request, "replacement_expiry")),
                       number(body_value(request, "replacement_fees")), committed);
  Json evaluation = evaluate_policy_for_mutation(position, candidate);
  return gated_write(request, ticker, position, evaluation, override_reason, decision_id, false,
                     [&](const std::optional<std::string>& key) {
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
                       roll.policy_evaluation = evaluation;
                       roll.override_reason = override_reason;
                       roll.rolled_at = body_value(request, "rolled_at");
                       return wheel::roll_option(ticker, roll);
                     });
}

// --- Settlements, undo, corrections, archive -----------------------------------

Answer settle(RequestContext& request) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = path_ticker(request);
  auto decision_id = body_text(request, "decision_id");
  std::string action = text_of(body_value(request, "action"));
  Json day = body_value(request, "effective_date");
  Json fees = body_value(request, "fees");
  auto option_id = body_text(request, "option_id");
  Json contracts = body_value(request, "contracts");
  Json result;
  if (action == "expired") {
    result = wheel::expired(ticker, {.fees = fees, .option_id = option_id, .contracts = contracts,
                                     .expired_on = day, .mutation_id = key});
  } else if (action == "assigned") {
    result = wheel::assigned(ticker, {.fees = fees, .option_id = option_id, .contracts = contracts,
                                      .assigned_at = day, .mutation_id = key});
  } else if (action == "called_away") {
    std::optional<std::vector<std::string>> lots;
    Json lot_ids = body_value(request, "lot_ids");
    if (lot_ids.is_array() && !lot_ids.as_array().empty()) {
      lots.emplace();
      for (const auto& lot : lot_ids.as_array()) lots->push_back(text_of(lot));
    }
    result = wheel::called_away(ticker, {.fees = fees, .option_id = option_id, .contracts = contracts,
                                         .lot_ids = lots, .called_at = day, .mutation_id = key});
  } else {
    Json price = body_value(request, "close_price");
    if (price.is_null()) {
      JsonObject conflict;
      conflict["error"] = CLOSE_PRICE_REQUIRED_MESSAGE;
      return mutation_response(conflict);
    }
    result = wheel::buy_to_close(ticker, price, {.fees = fees, .option_id = option_id, .contracts = contracts,
                                                 .closed_at = day, .mutation_id = key});
  }
  return mutation_response(result, decision_id);
}

Answer undo(RequestContext& request) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = path_ticker(request);
  return mutation_response(wheel::undo_last_event(ticker, body_text(request, "reason").value_or(""), key).json());
}

template <typename Call>
Answer correction(RequestContext& request, Call call) {
  auto key = mutation_id(idempotency_header(request));
  std::string ticker = path_ticker(request);
  bool replay = mutation_already_recorded(current_status(ticker), key);
  Json result = call(ticker, key);
  if (!replay) count_correction(result, key);
  return mutation_response(result);
}

Answer archive_position(RequestContext& request) {
  std::string ticker = path_ticker(request);
  if (request.header("X-Confirm-Record").value_or("") != ticker) {
    throw FinancialValidationError("confirmation", "Confirm destructive archival by sending " + ticker + ".");
  }
  auto key = mutation_id(idempotency_header(request));
  bool with_open = request.header("X-Confirm-Open").value_or("") == ticker;
  return mutation_response(wheel::archive(ticker, ARCHIVE_CONFIRMED_REASON, with_open, key));
}

Answer unarchive_position(RequestContext& request) {
  std::string ticker = path_ticker(request);
  auto key = mutation_id(idempotency_header(request));
  return mutation_response(wheel::unarchive(ticker, key));
}

}  // namespace

void set_before_gated_write(std::function<void(std::string_view ticker)> hook) {
  std::lock_guard lock(seam_mutex());
  seam() = std::move(hook);
}

Router wheel_router() {
  Router router;
  router.add({.method = "POST", .pattern = "/api/portfolio/shares", .body = &schemas::SharePositionRequest,
              .handler = record_shares});
  router.add({.method = "PUT", .pattern = "/api/portfolio/{ticker}/shares", .body = &schemas::ShareEditRequest,
              .handler = edit_shares});
  router.add({.method = "POST", .pattern = "/api/portfolio/options", .body = &schemas::OptionPositionRequest,
              .handler = open_option});
  router.add({.method = "PUT", .pattern = "/api/portfolio/{ticker}/option", .body = &schemas::OptionEditRequest,
              .handler = edit_option});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/rolls", .body = &schemas::RollRequest,
              .handler = roll});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/events", .body = &schemas::WheelEventRequest,
              .handler = settle});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/undo", .body = &schemas::UndoRequest,
              .handler = undo});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/premium-correction",
              .handler = [](RequestContext& request) {
                return correction(request, [](const std::string& ticker, const std::optional<std::string>& key) {
                  return wheel::correct_premium_allocation(ticker, key);
                });
              }});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/event-dates",
              .handler = [](RequestContext& request) {
                return correction(request, [](const std::string& ticker, const std::optional<std::string>& key) {
                  return wheel::correct_event_dates(ticker, key);
                });
              }});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/account-split",
              .body = &schemas::AccountSplitRequest, .handler = [](RequestContext& request) {
                Json premium = body_value(request, "premium");
                std::string reason = body_text(request, "reason").value_or("");
                return correction(request, [&](const std::string& ticker, const std::optional<std::string>& key) {
                  return wheel::correct_account_split(ticker, premium, reason, key);
                });
              }});
  router.add({.method = "DELETE", .pattern = "/api/portfolio/{ticker}", .handler = archive_position});
  router.add({.method = "POST", .pattern = "/api/portfolio/{ticker}/unarchive", .handler = unarchive_position});
  return router;
}

}  // namespace marrowkit::service
