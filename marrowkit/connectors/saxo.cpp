/*
 * Signs a user in to Saxo and turns the account's positions and trade report into one
 * ConnectorPage. authorize creates the verifier and state, which must come back as the pending
 * values of finish_sign_in; that call yields the refresh token and verifier which a fetch needs
 * together with the app key. A fetch first swaps the refresh token for an access token and a new
 * refresh token, hands the new one to the sink, and only then reads client, positions and trades
 * with one set of headers. The helpers at the top map single JSON objects to rows and positions
 * and share no changing state.
 */
#include "marrowkit/connectors/saxo.h"

#include <algorithm>
#include <cstdio>

#include "marrowkit/connectors/brokers.h"
#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::connectors {

namespace {

constexpr std::string_view SAXO = "Saxo";
// SAXO_GETS below is built from this string, so it has to stay above it: globals in one source
// file are initialised in the order they are written.
const std::string SAXO_NOT_JSON = replace_placeholder(SIGN_IN_NOT_JSON_MESSAGE, "{broker}", SAXO);
// The first two entries are the same sentence, because for a read made with a fresh access token
// the user's remedy is the same in both cases: sign in again.
const Refusals SAXO_GETS{SAXO_SIGN_IN_AGAIN, SAXO_SIGN_IN_AGAIN, SAXO_NOT_JSON};

// Cuts at the first colon and then at the first slash, so "aapl:xnas" becomes "AAPL". A symbol
// with neither mark is kept whole, since a failed find makes substr take everything.
std::string saxo_root(std::string_view symbol) {
  std::string_view root = symbol.substr(0, symbol.find(':'));
  root = root.substr(0, root.find('/'));
  return ascii_upper(root);
}

// Flooring to whole days drops the time of day before subtracting, so 0 gives today's date and 365
// the date that many days earlier, whatever the hour.
std::string utc_day(const platform::Clock& clock, int days_back) {
  const auto day = std::chrono::floor<std::chrono::days>(clock.now()) - std::chrono::days(days_back);
  return platform::iso_date(std::chrono::year_month_day{day});
}

// Gives no row for assets other than shares and share options. Trades of those two kinds that have
// no matching type still become rows, under a type beginning with "unsupported_", so they stay
// visible instead of vanishing.
std::optional<HistoryRowMap> saxo_row(const JsonObject& trade) {
  const std::string asset = text_or_value_text(trade, "AssetType");
  if (asset != "Stock" && asset != "StockOption") return std::nullopt;
  // Only the first letter counts, in either case. A missing side therefore reads as a sale, and a
  // missing OpenClose as a closing trade.
  const bool bought = ascii_lower(text_or_value_text(trade, "BuySell")).starts_with("b");
  const bool opening = ascii_lower(text_or_value_text(trade, "OpenClose")).starts_with("o");
  std::string event = ascii_lower(text_or_value_text(trade, "TradeEventType"));
  if (event.empty()) event = "trade";
  // Each fee loses its sign before the sum, so a commission of -1.50 and an exchange fee of 0.25
  // give 1.75, not -1.25.
  const Decimal fees =
      decimal_or_zero(find_member(trade, "Commission")).abs() + decimal_or_zero(find_member(trade, "ExchangeFee")).abs();
  std::string symbol, type;
  if (asset == "Stock") {
    symbol = saxo_root(text_or_value_text(trade, "InstrumentSymbol"));
    type = bought ? "buy_shares" : "unsupported_stock_sale";
  } else {
    std::string underlying = text_or_value_text(trade, "UnderlyingInstrumentSymbol");
    if (underlying.empty()) underlying = text_or_value_text(trade, "InstrumentSymbol");
    const std::string put_call = text_or_value_text(trade, "PutCall");
    symbol = saxo_occ_symbol(underlying, text_or_value_text(trade, "ExpiryDate"), put_call, find_member(trade, "Strike"));
    const bool put = ascii_lower(put_call).starts_with("p");
    // The event is tested before the trade's direction, because an expiry or assignment may also
    // carry BuySell and OpenClose values and would otherwise be typed as an ordinary trade. The
    // word stems match "Expiry" as well as "Expired".
    if (event.find("expir") != std::string::npos) {
      type = "expired";
    } else if (event.find("assign") != std::string::npos || event.find("exercis") != std::string::npos) {
      type = put ? "assigned" : "called_away";
    } else if (!bought && opening) {
      type = put ? "sell_put" : "sell_call";
    } else if (bought && !opening) {
      // Puts and calls share this type; the symbol already tells them apart.
      type = "buy_to_close";
    } else {
      // What is left is buying to open and selling to close, the two sides of a long option.
      type = bought ? "unsupported_long_option" : "unsupported_option_trade";
    }
  }
  const std::string amount = text_or_value_text(trade, "Amount");
  const std::string price = text_or_value_text(trade, "Price");
  return history_row(text_or_value_text(trade, "TradeId"), text_or_value_text(trade, "AccountId"), SAXO, type,
                     first10(text_or_value_text(trade, "TradeDate")), symbol, amount.empty() ? "0" : amount,
                     price.empty() ? "0" : price, fees.to_string(), "");
}

BrokerPosition saxo_position(const JsonObject& item) {
  const JsonObject& base = object_or_empty(item, "PositionBase");
  const JsonObject& display = object_or_empty(item, "DisplayAndFormat");
  const std::string asset = text_or_value_text(base, "AssetType");
  const Decimal amount = decimal_or_zero(find_member(base, "Amount"));
  const Decimal open_price = decimal_or_zero(find_member(base, "OpenPrice"));
  const Json* options = find_member(base, "OptionsData");
  std::string symbol;
  Decimal cost;
  // Both tests are needed: the branch reads expiry, side and strike from OptionsData, which must
  // be an object for that.
  if (asset == "StockOption" && options && options->is_object()) {
    const JsonObject& data = options->as_object();
    std::string underlying = text_or_value_text(display, "UnderlyingSymbol");
    if (underlying.empty()) underlying = text_or_value_text(display, "Symbol");
    symbol = saxo_occ_symbol(underlying, text_or_value_text(data, "ExpiryDate"), text_or_value_text(data, "PutCall"),
                             find_member(data, "Strike"));
    // The price is per share and a contract is counted as 100 shares: 2 contracts at 1.50 cost
    // 300. A short position keeps its negative sign, so -2 gives -300.
    cost = amount * open_price * Decimal(100);
  } else {
    symbol = saxo_root(text_or_value_text(display, "Symbol"));
    cost = amount * open_price;
  }
  return position(symbol, signed_text(amount), signed_text(cost), asset);
}

}  // namespace

std::string saxo_occ_symbol(std::string_view underlying, std::string_view expiry, std::string_view put_call,
                            const Json* strike) {
  const std::string day = first10(expiry);
  std::string digits;
  // Takes year, month and day by position from yyyy-MM-dd: 2025-01-17 gives 250117. A shorter text
  // adds no digits.
  if (day.size() == 10) digits = day.substr(2, 2) + day.substr(5, 2) + day.substr(8, 2);
  const std::string letter = ascii_lower(put_call).starts_with("c") ? "C" : "P";
  // Rounding down drops anything finer than a thousandth, so 2.5 becomes 2500 and prints as
  // 00002500. A value too large for 64 bits is written as zero.
  const Decimal thousandths = (decimal_or_zero(strike) * Decimal(1000)).quantize(Decimal(1), Rounding::down);
  const auto whole = thousandths.to_int64();
  char strike_digits[32];
  std::snprintf(strike_digits, sizeof strike_digits, "%08lld", static_cast<long long>(whole.value_or(0)));
  return saxo_root(underlying) + digits + letter + strike_digits;
}

SignInStart SaxoConnector::authorize(const Credentials& app) const {
  // 48 random bytes make the 64-character verifier. Only its hash goes into the address; the
  // verifier itself is returned with the state, and the caller has to keep both until the sign-in
  // is finished.
  const std::string verifier = random_urlsafe(48);
  const std::string state = random_urlsafe(24);
  const std::string query = platform::form_encode({{"client_id", app.at("app_key")},
                                                   {"redirect_uri", callback_url()},
                                                   {"response_type", "code"},
                                                   {"state", state},
                                                   {"code_challenge", pkce_challenge(verifier)},
                                                   {"code_challenge_method", "S256"}});
  return SignInStart{std::string(environment().auth) + "/authorize?" + query,
                     {{"code_verifier", verifier}, {"state", state}}};
}

SecretList SaxoConnector::finish_sign_in(Transport& transport, const Credentials& app, std::string_view redirected_url,
                                         const Credentials& pending) const {
  const PastedAddress address = read_pasted_address(redirected_url);
  // Trailing slashes are dropped so that /saxo/ matches /saxo. After that, origin and path must
  // equal the callback exactly, and this is checked before any code is read or sent.
  std::string path = address.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (address.origin + path != callback_url()) throw SignInAddressError(wrong_address_message(callback_url()));
  const std::string code = sign_in_code(address, SAXO, pending);
  auto verifier = pending.find("code_verifier");
  const std::string code_verifier = verifier == pending.end() ? "" : verifier->second;
  // The redirect address must be the same one authorize sent, as OAuth requires for the exchange
  // of a code.
  const JsonObject reply = token_request(transport, std::string(environment().auth) + "/token", {},
                                         {{"grant_type", "authorization_code"},
                                          {"code", code},
                                          {"redirect_uri", callback_url()},
                                          {"client_id", app.at("app_key")},
                                          {"code_verifier", code_verifier}},
                                         SAXO, SAXO_CODE_REFUSED, {"refresh_token"});
  // The verifier is kept beside the token because every later refresh sends it again.
  return {{"refresh_token", text_or_value_text(reply, "refresh_token")}, {"code_verifier", code_verifier}};
}

ConnectorPage SaxoConnector::fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env& env) const {
  // With an empty sink the new refresh token reaches the caller only through the returned page, so
  // a caller that must keep it even when a later request throws has to use fetch_rotating.
  return fetch_rotating(credentials, cursor, transport, {}, env);
}

ConnectorPage SaxoConnector::fetch_rotating(const Credentials& credentials, const Json& cursor, Transport& transport,
                                            const RotationSink& rotated, const platform::Env&) const {
  const std::string api(environment().api);
  const JsonObject reply = token_request(transport, std::string(environment().auth) + "/token", {},
                                         {{"grant_type", "refresh_token"},
                                          {"refresh_token", credentials.at("refresh_token")},
                                          {"client_id", credentials.at("app_key")},
                                          {"code_verifier", credentials.at("code_verifier")}},
                                         SAXO, SAXO_SIGN_IN_AGAIN, {"refresh_token"});
  const std::string access = text_or_value_text(reply, "access_token");
  // The default stays unless the reply names a positive lifetime. Fractions are cut off, so 0.5
  // counts as 0 and is ignored, and the ten-year ceiling keeps the expiry date within a sensible
  // range.
  std::chrono::seconds lifetime = SAXO_DEFAULT_REFRESH_LIFETIME;
  if (auto seconds = decimal_of(find_member(reply, "refresh_token_expires_in"))) {
    if (auto whole = seconds->quantize(Decimal(1), Rounding::down).to_int64(); whole && *whole > 0)
      lifetime = std::chrono::seconds(std::min<std::int64_t>(*whole, 10LL * 365 * 24 * 3600));
  }
  ConnectorPage page;
  page.updated_secrets = {{"refresh_token", text_or_value_text(reply, "refresh_token")}};
  page.sign_in_state = JsonObject{{"refresh_expires_at", timestamp_after(clock(transport), lifetime)}};
  // The old refresh token is spent now: store the new one before anything else can fail.
  if (rotated) rotated(page.updated_secrets, page.sign_in_state);

  const HeaderList headers{{"Authorization", "Bearer " + access}, {"Accept", "application/json"}};
  const Json client = get_json(transport, api + "/port/v1/clients/me", headers, SAXO_GETS);
  const std::string client_key = client.is_object() ? text_or_value_text(client.as_object(), "ClientKey") : "";
  // The trade report's address is built from this key, so without it the fetch stops here; the new
  // refresh token has already gone to the sink.
  if (client_key.empty()) throw ConnectorError(std::string(SAXO_NO_CLIENT_MESSAGE));

  const Json held = get_json(transport,
                             api + "/port/v1/positions/me?" +
                                 platform::form_encode({{"FieldGroups", "PositionBase,DisplayAndFormat"}}),
                             headers, SAXO_GETS);
  for (const JsonObject* item : maps_in(member_at(held, {"Data"}))) page.positions.push_back(saxo_position(*item));

  // The span begins on the cursor's own day, not the day after, so later trades of that day are
  // asked for too.
  std::string start = cursor_day(cursor);
  if (start.empty()) start = utc_day(clock(transport), HISTORY_DAYS);
  // The key becomes one segment of the path, hence the encoding: a slash or question mark in it
  // would change the address.
  std::string address = api + "/cs/v1/reports/trades/" + platform::percent_encode(client_key) +
                        "?FromDate=" + start + "&ToDate=" + utc_day(clock(transport), 0);
  std::vector<JsonObject> trades;
  for (int number = 1; number <= SAXO_MAX_PAGES; ++number) {
    const Json answer = get_json(transport, address, headers, SAXO_GETS);
    // Trades are copied because the pointers lead into this page's answer, which is gone at the
    // end of the pass.
    for (const JsonObject* trade : maps_in(member_at(answer, {"Data"}))) trades.push_back(*trade);
    const std::string next = answer.is_object() ? text_or_value_text(answer.as_object(), "__next") : "";
    if (next.empty()) break;
    // The next request carries the access token, so the link must stay under the gateway's base.
    // The added slash matters: without it an address that merely begins with the same letters,
    // such as one ending in openapi-other, would pass.
    if (!next.starts_with(api + "/")) throw ConnectorError(std::string(SAXO_BAD_NEXT_PAGE_MESSAGE));
    address = next;
  }
  for (const JsonObject& trade : trades)
    if (auto row = saxo_row(trade)) page.rows.push_back(std::move(*row));
  sort_by_day_and_id(page.rows);
  // Worked out from the rows that were kept and the old cursor, so trades that saxo_row left out
  // have no say in where the next fetch begins.
  page.next_cursor = next_cursor_of(page.rows, cursor);
  return page;
}

}  // namespace marrowkit::connectors
