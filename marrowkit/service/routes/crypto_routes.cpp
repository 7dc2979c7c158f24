// The crypto routes: coin holdings of the crypto ledger and their opt-in
// spot prices, every route behind the `crypto` switch (checked before the
// body is validated). Writes answer {"holding": <CryptoStatus>} without a
// snapshot; the listing only reads the coin-price cache, so no request
// leaves the machine except through the explicit price refresh.

#include <algorithm>

#include <fmt/format.h>

#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"
#include "marrowkit/crypto/assets.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/market/coin_prices.h"
#include "marrowkit/market/messages.h"
#include "marrowkit/service/helpers.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/ledger_routes.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// Translates crypto requests into ledger calls and ledger outcomes into answers. Each write
// handler fills a request struct from the body, adds the Idempotency-Key header as the mutation
// id, and passes it with the path's symbol to the ledger; holding_answer then turns the outcome
// into a holding or an error. The listing and the price refresh share held_coins, so both work on
// the same set of coins in the same order. Archiving takes no body and asks for a confirming
// header instead.
std::optional<std::string> idempotency_key(const RequestContext& request) {
  return mutation_id(request.header("Idempotency-Key"));
}

// The path's symbol as sent; the ledger normalises it.
const std::string& path_symbol(const RequestContext& request) { return request.path_param("symbol"); }

// The coin's status after a change.
Answer holding_answer(const Json& holding) {
  JsonObject answer;
  answer["holding"] = holding;
  return Answer::json(answer);
}

// A ledger outcome: its conflict sentence alone, of `conflict_kind`, else the holding.
Answer holding_answer(const Outcome& outcome, ErrorKind conflict_kind = ErrorKind::conflict) {
  return holding_answer(answer_or_raise(outcome, conflict_kind));
}

// Keeps "not given" apart from "given but empty": a missing or non-array value yields nullopt,
// while [] yields an empty list. The ledger receives that difference. Entries that are not strings
// are skipped.
std::optional<std::vector<std::string>> lot_ids(const RequestContext& request) {
  Json ids = body_value(request, "lot_ids");
  if (!ids.is_array()) return std::nullopt;
  std::vector<std::string> lots;
  for (const auto& id : ids.as_array()) {
    if (id.is_string()) lots.emplace_back(id.as_string());
  }
  return lots;
}

// Marks lots entered by hand; only buy and transfer_in set it, the two operations here that bring
// coins in.
JsonObject manual_provenance() { return JsonObject{{"source", "manual"}}; }

// Symbol → CryptoStatus of the coins not archived, in symbol order.
std::vector<std::pair<std::string, Json>> held_coins(const platform::Env& env) {
  std::vector<std::pair<std::string, Json>> coins;
  Json all = crypto::status(env);
  // A status object with an "info" member is treated as a message and not as a map of coins, so
  // the result is empty and the message is not mistaken for a holding.
  if (!all.is_object() || find_member(all.as_object(), "info")) return coins;
  for (const auto& member : all.as_object()) coins.emplace_back(std::string(member.key()), member.value());
  // Sorted by symbol here, so the order of the answer does not depend on the order of the status
  // object.
  std::sort(coins.begin(), coins.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return coins;
}

// Keeps the order of the coins, so the symbols are sorted as well.
std::vector<std::string> symbols_of(const std::vector<std::pair<std::string, Json>>& coins) {
  std::vector<std::string> symbols;
  for (const auto& coin : coins) symbols.push_back(coin.first);
  return symbols;
}

Answer list(const Wiring& wiring, RequestContext& request) {
  auto coins = held_coins(request.env());
  JsonArray holdings;
  for (const auto& coin : coins) holdings.push_back(coin.second);
  // The listing still answers when prices are switched off; the client sees prices_enabled false
  // and an empty prices object.
  bool allowed = market::crypto_prices_allowed(wiring.route_settings(), request.env());
  JsonObject prices;
  // The cache is read only if prices are allowed and there is at least one coin; otherwise prices
  // stays an empty object.
  if (allowed && !coins.empty())
    prices = market::CryptoPriceCache(std::nullopt, request.env()).read(symbols_of(coins));
  JsonObject answer;
  answer["holdings"] = std::move(holdings);
  answer["assets"] = crypto::curated_assets(request.env());
  answer["prices_enabled"] = allowed;
  answer["prices"] = std::move(prices);
  answer["price_disclosure"] = market::CRYPTO_MARKET_DATA_DISCLOSURE;
  return Answer::json(answer);
}

Answer refresh_prices(const Wiring& wiring, RequestContext& request) {
  std::vector<std::string> symbols = symbols_of(held_coins(request.env()));
  // This local owns the provider, while the options below carry only a raw pointer to it. It must
  // therefore outlive the refresh_crypto_prices call.
  auto provider = wiring.make_coin_price_provider();
  const market::CryptoPriceCache cache(std::nullopt, request.env());
  market::CryptoRefreshOptions options;
  options.provider = provider.get();
  options.settings = wiring.route_settings();
  // The count comes from the same list that is refreshed: with three coins not archived, three
  // symbols are sent and held_coins is 3.
  options.held_coins = symbols.size();
  // Either switch off: market::CryptoMarketDataOff, a conflict with its sentence.
  JsonObject prices = market::refresh_crypto_prices(symbols, cache, options);
  JsonObject answer;
  answer["prices"] = std::move(prices);
  answer["disclosure"] = market::CRYPTO_MARKET_DATA_DISCLOSURE;
  return Answer::json(answer);
}

// The only caller that overrides the conflict kind: a refusal when reading a single coin is
// answered as not found, while refused writes stay conflicts.
Answer holding(RequestContext& request) { return holding_answer(crypto::status(path_symbol(request), request.env()), ErrorKind::not_found); }

Answer buy(RequestContext& request) {
  crypto::BuyRequest buy;
  // Amounts are passed on as the JSON values that arrived, without a conversion to double here, so
  // this layer adds no rounding.
  buy.quantity = body_value(request, "quantity");
  buy.price = body_value(request, "price");
  buy.fees = body_value(request, "fees");
  buy.acquired_at = body_text(request, "acquired_at");
  buy.venue = body_text(request, "venue");
  buy.provenance = manual_provenance();
  // The client's key goes along with the change as its mutation id; without the header it is
  // whatever mutation_id makes of an absent value.
  buy.mutation_id = idempotency_key(request);
  return holding_answer(crypto::buy(path_symbol(request), buy, request.env()));
}

Answer sell(RequestContext& request) {
  crypto::SellRequest sell;
  sell.quantity = body_value(request, "quantity");
  sell.price = body_value(request, "price");
  sell.fees = body_value(request, "fees");
  // Names the lots to sell from, or nullopt when the client did not choose any. transfer_out and
  // fee fill the same field in the same way.
  sell.lot_ids = lot_ids(request);
  sell.sold_at = body_text(request, "sold_at");
  sell.venue = body_text(request, "venue");
  sell.mutation_id = idempotency_key(request);
  return holding_answer(crypto::sell(path_symbol(request), sell, request.env()));
}

Answer transfer_in(RequestContext& request) {
  crypto::TransferInRequest transfer;
  transfer.quantity = body_value(request, "quantity");
  // A transfer carries the total cost of the coins, where a buy carries a price and fees.
  transfer.cost_total = body_value(request, "cost_total");
  transfer.acquired_at = body_text(request, "acquired_at");
  transfer.source = body_text(request, "source");
  transfer.provenance = manual_provenance();
  transfer.mutation_id = idempotency_key(request);
  return holding_answer(crypto::transfer_in(path_symbol(request), transfer, request.env()));
}

Answer transfer_out(RequestContext& request) {
  crypto::TransferOutRequest transfer;
  transfer.quantity = body_value(request, "quantity");
  transfer.lot_ids = lot_ids(request);
  transfer.destination = body_text(request, "destination");
  transfer.sent_at = body_text(request, "sent_at");
  transfer.mutation_id = idempotency_key(request);
  return holding_answer(crypto::transfer_out(path_symbol(request), transfer, request.env()));
}

Answer fee(RequestContext& request) {
  crypto::FeeRequest fee;
  fee.quantity = body_value(request, "quantity");
  fee.lot_ids = lot_ids(request);
  // A fee is paid in the coin itself: it has a quantity and lots but no price.
  fee.reason = body_text(request, "reason");
  fee.paid_at = body_text(request, "paid_at");
  fee.mutation_id = idempotency_key(request);
  return holding_answer(crypto::fee(path_symbol(request), fee, request.env()));
}

// Undo names no event, only the coin; the ledger picks the last one. A missing reason is sent as
// an empty string.
Answer undo(RequestContext& request) {
  auto key = idempotency_key(request);
  return holding_answer(
      crypto::undo_last_event(path_symbol(request), body_text(request, "reason").value_or(""), key, request.env()));
}

Answer archive(RequestContext& request) {
  // Normalised first, because the confirmation, the lookup, the messages and the archive call must
  // all speak of the same symbol.
  std::string symbol = app::normalize_crypto_symbol(std::string_view(path_symbol(request)));
  // The header is trimmed and upper-cased before the comparison, so " btc " confirms a coin whose
  // normalised symbol is BTC. A missing header becomes an empty string and is refused.
  if (ascii_upper(trim(request.header("X-Confirm-Record").value_or(""))) != symbol) {
    throw FinancialValidationError("confirmation",
                                   fmt::format(fmt::runtime(CRYPTO_ARCHIVE_CONFIRMATION_MESSAGE), fmt::arg("symbol", symbol)));
  }
  // Comes after the confirmation, so an unconfirmed request is refused for that reason even when
  // the coin is not in the ledger. Without this check an unknown coin would go on to the archive
  // call.
  if (!crypto::raw_state(symbol, request.env())) {
    throw HttpError(ErrorKind::not_found, Json(fmt::format(fmt::runtime(crypto::NOT_FOUND_MESSAGE), fmt::arg("symbol", symbol))));
  }
  auto key = idempotency_key(request);
  return holding_answer(crypto::archive(symbol, crypto::DEFAULT_ARCHIVE_REASON, key, request.env()));
}

}  // namespace

// Only the listing and the price refresh need the wiring and go through wired; the other handlers
// work from the request and its environment alone.
Router crypto_router(const WiringPtr& wiring) {
  Router router(wiring_env(wiring), {"crypto"});
  router.add({.method = "GET", .pattern = "/api/crypto", .handler = wired(wiring, list)});
  router.add({.method = "POST", .pattern = "/api/crypto/prices/refresh", .handler = wired(wiring, refresh_prices)});
  router.add({.method = "GET", .pattern = "/api/crypto/{symbol}", .handler = holding});
  router.add({.method = "POST", .pattern = "/api/crypto/{symbol}/buy", .body = &schemas::CryptoBuyRequest,
              .handler = buy});
  router.add({.method = "POST", .pattern = "/api/crypto/{symbol}/sell", .body = &schemas::CryptoSellRequest,
              .handler = sell});
  router.add({.method = "POST", .pattern = "/api/crypto/{symbol}/transfer-in",
              .body = &schemas::CryptoTransferInRequest, .handler = transfer_in});
  router.add({.method = "POST", .pattern = "/api/crypto/{symbol}/transfer-out",
              .body = &schemas::CryptoTransferOutRequest, .handler = transfer_out});
  router.add({.method = "POST", .pattern = "/api/crypto/{symbol}/fee", .body = &schemas::CryptoFeeRequest,
              .handler = fee});
  router.add({.method = "POST", .pattern = "/api/crypto/{symbol}/undo", .body = &schemas::CryptoUndoRequest,
              .handler = undo});
  router.add({.method = "DELETE", .pattern = "/api/crypto/{symbol}", .handler = archive});
  return router;
}

}  // namespace marrowkit::service
