// The trade-journal routes: standalone stock and option trades, kept apart
// from the wheel ledger. Every write answers the journal's result with a
// fresh control-room snapshot (mutation_response); a journal result carries
// no events, so no findings are recorded and no decision is linked.

#include "marrowkit/journal/trades.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/ledger_routes.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// Shared by the four write handlers below, which hand the result to the journal as the mutation id
// of their change. The header value passes through mutation_id before it gets there.
std::optional<std::string> idempotency_key(const RequestContext& request) {
  return mutation_id(request.header("Idempotency-Key"));
}

const std::string& trade_id(const RequestContext& request) { return request.path_param("trade_id"); }

// The route lets status be absent, so the filter is optional: wanted is filled only from a string
// member and otherwise stays empty, which asks the journal for trades without naming a status.
Answer list(RequestContext& request) {
  const Json* status = find_member(request.params(), "status");
  std::optional<std::string> wanted;
  if (status && status->is_string()) wanted = std::string(status->as_string());
  JsonObject answer;
  answer["trades"] = journal::list_trades(wanted, false, request.env());
  return Answer::json(answer);
}

// Both refusals come before the trade is built, so a bad option contract or a wheel duplicate
// leaves the journal untouched.
Answer add(RequestContext& request) {
  const JsonObject& body = request.body();
  validate_option_contract(body);
  // The wheel ledger and this journal are kept apart, so an option found in the wheel is refused
  // as a conflict rather than entered a second time.
  if (possible_wheel_duplicate(body, request.env())) throw HttpError(ErrorKind::conflict, Json(WHEEL_DUPLICATE_MESSAGE));
  journal::NewTrade trade;
  trade.ticker = body_value(request, "ticker");
  trade.strategy = body_value(request, "strategy");
  trade.side = body_value(request, "side");
  // The request calls this member quantity while the journal field is qty; edit maps the pair the
  // same way.
  trade.qty = body_value(request, "quantity");
  trade.open_price = body_value(request, "open_price");
  trade.multiplier = body_value(request, "multiplier");
  trade.notes = body_value(request, "notes");
  trade.instrument = body_value(request, "instrument");
  trade.open_fees = body_value(request, "open_fees");
  trade.strike = body_value(request, "strike");
  trade.expiry = body_value(request, "expiry");
  trade.mutation_id = idempotency_key(request);
  return mutation_response(journal::add_trade(trade, request.env()), std::nullopt, request);
}

// The trade comes from the path and the body supplies only the closing price and fees.
Answer close(RequestContext& request) {
  auto key = idempotency_key(request);
  return mutation_response(journal::close_trade(trade_id(request), body_value(request, "close_price"),
                                                body_value(request, "close_fees"), key, request.env()),
                           std::nullopt, request);
}

Answer edit(RequestContext& request) {
  validate_option_contract(request.body());
  auto key = idempotency_key(request);
  journal::TradeCorrection correction;
  correction.ticker = body_value(request, "ticker");
  correction.strategy = body_value(request, "strategy");
  correction.side = body_value(request, "side");
  correction.instrument = body_value(request, "instrument");
  correction.qty = body_value(request, "quantity");
  correction.multiplier = body_value(request, "multiplier");
  correction.open_price = body_value(request, "open_price");
  correction.close_price = body_value(request, "close_price");
  correction.open_fees = body_value(request, "open_fees");
  correction.close_fees = body_value(request, "close_fees");
  correction.notes = body_value(request, "notes");
  correction.reason = body_value(request, "reason");
  correction.strike = body_value(request, "strike");
  correction.expiry = body_value(request, "expiry");
  correction.mutation_id = key;
  // The outcome is held in a variable because it is inspected for a conflict before it is moved
  // into the response.
  Outcome corrected = journal::edit_trade(trade_id(request), correction, request.env());
  // Only a correction the journal accepted is counted.
  if (!corrected.is_conflict()) {
    // The diagnostic is keyed by the idempotency key when one was sent, otherwise by the trade:
    // key k1 gives journal-correction:k1, and no key on trade T7 gives journal-correction:T7.
    record_diagnostic("corrections_performed", "journal-correction:" + (key ? *key : trade_id(request)), std::nullopt,
                      request.env());
  }
  return mutation_response(std::move(corrected), std::nullopt, request);
}

Answer archive(RequestContext& request) {
  const std::string& id = trade_id(request);
  // The header must equal the path id exactly, with no trimming. A missing header is read as an
  // empty string, so it fails the comparison with a non-empty id, and the refusal is thrown before
  // the journal is called.
  if (request.header("X-Confirm-Record").value_or("") != id) {
    throw FinancialValidationError("confirmation", std::string(TRADE_ARCHIVE_CONFIRMATION_MESSAGE));
  }
  auto key = idempotency_key(request);
  return mutation_response(journal::delete_trade(id, TRADE_ARCHIVE_REASON, key, request.env()), std::nullopt, request);
}

}  // namespace

// No feature switch is named here, unlike the market-data and phone routers. The DELETE route
// declares no body, since its confirmation travels in a header.
Router journal_router(const SharedEnv& env) {
  Router router(env);
  router.add({.method = "GET", .pattern = "/api/trades", .query = {choice("status", {"open", "closed"}).opt()},
              .handler = list});
  router.add({.method = "POST", .pattern = "/api/trades", .body = &schemas::TradeRequest, .handler = add});
  router.add({.method = "POST", .pattern = "/api/trades/{trade_id}/close", .body = &schemas::TradeCloseRequest,
              .handler = close});
  router.add({.method = "PUT", .pattern = "/api/trades/{trade_id}", .body = &schemas::TradeEditRequest,
              .handler = edit});
  router.add({.method = "DELETE", .pattern = "/api/trades/{trade_id}", .handler = archive});
  return router;
}

}  // namespace marrowkit::service
