/*
 * Signs a user in to Schwab and turns the broker's replies into positions and dated history rows.
 * Signing in takes two calls: authorize hands out a state, and finish_sign_in compares it with the
 * pasted address before exchanging the code for a refresh token. fetch then runs a fixed chain,
 * because each request needs a value from an earlier one: the refresh token gives the access
 * token, that opens the account list, and the list gives the hash that names the account in the
 * position and transaction addresses. The connector stores nothing between calls, so the caller
 * carries the pending state, the secrets and the cursor.
 */
#include "marrowkit/connectors/schwab.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "marrowkit/connectors/brokers.h"
#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::connectors {

namespace {

constexpr std::string_view SCHWAB = "Schwab";
const std::string SCHWAB_NOT_JSON = replace_placeholder(SIGN_IN_NOT_JSON_MESSAGE, "{broker}", SCHWAB);
// SCHWAB_NOT_JSON has to stay defined above this: namespace-scope objects in one source file are
// initialised in order of definition, and this one takes its text.
const Refusals SCHWAB_GETS{SCHWAB_SIGN_IN_AGAIN, SCHWAB_SIGN_IN_AGAIN, SCHWAB_NOT_JSON};

// YYYY-MM-DDTHH:MM:SS.000Z
std::string schwab_moment(platform::SysTime when) {
  // Flooring drops the fraction, so the fixed ".000" in the text holds: 14:30:15.789 becomes
  // 14:30:15.000Z. It also rounds moments before 1970 down, where a plain cast would round them
  // up.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::hh_mm_ss time{seconds - day};
  char text[32];
  // With a four-digit year the text is 24 characters, which fits the 32-byte buffer with its
  // terminator.
  std::snprintf(text, sizeof text, "%sT%02d:%02d:%02d.000Z",
                platform::iso_date(std::chrono::year_month_day{day}).c_str(), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

// Runs of blanks collapse to one underscore and text of blanks alone gives an empty string, which
// schwab_row tests for. "name  change" becomes "name_change".
std::string words_joined(const std::string& text) {
  std::istringstream words(text);
  std::string word, joined;
  while (words >> word) joined += (joined.empty() ? "" : "_") + word;
  return joined;
}

// Answers nothing for other transaction types, for transactions that move no equity or option, and
// for the share side of an assignment. Trades it cannot classify still give a row, under an
// "unsupported_" event, so they stay visible.
std::optional<HistoryRowMap> schwab_row(const JsonObject& item, const std::string& account) {
  const std::string type = text_or_value_text(item, "type");
  if (type != "TRADE" && type != "RECEIVE_AND_DELIVER") return std::nullopt;
  const std::vector<const JsonObject*> transfers = maps_in(find_member(item, "transferItems"));
  const JsonObject* security = nullptr;
  Decimal fees;
  for (const JsonObject* transfer : transfers) {
    const std::string asset = text_or_value_text(object_or_empty(*transfer, "instrument"), "assetType");
    // The first equity or option transfer describes the row. The loop goes on after finding it,
    // since fee transfers may follow.
    if (!security && (asset == "EQUITY" || asset == "OPTION")) security = transfer;
    // Fees are summed as magnitudes, whatever sign the cost carries: -0.65 and -0.01 give 0.66.
    if (!text_or_value_text(*transfer, "feeType").empty()) fees += decimal_or_zero(find_member(*transfer, "cost")).abs();
  }
  if (!security) return std::nullopt;
  const std::string symbol = text_or_value_text(object_or_empty(*security, "instrument"), "symbol");
  const auto occ = parse_occ(symbol);
  const bool put = occ && occ->option_type == "put";
  const Decimal amount = decimal_or_zero(find_member(*security, "amount"));
  const std::string effect = ascii_upper(text_or_value_text(*security, "positionEffect"));
  const std::string description = ascii_upper(text_or_value_text(item, "description"));
  const bool assignment =
      description.find("ASSIGN") != std::string::npos || description.find("EXERCISE") != std::string::npos;
  std::string event;
  // This must precede the next branch: a share symbol has no option type, so put is false and the
  // share leg would be recorded as a second event, "called_away".
  if (assignment && !occ) return std::nullopt;
  if (assignment) {
    // Assignment wording is tested before the transaction type, so it decides the event for a
    // TRADE as well as for a delivery.
    event = put ? "assigned" : "called_away";
  } else if (type == "RECEIVE_AND_DELIVER" && occ && description.find("EXPIR") != std::string::npos) {
    event = "expired";
  } else if (type == "TRADE" && occ && effect == "OPENING") {
    // The sign of the amount tells sold from bought: opening a put with -1 is "sell_put", while +1
    // is "unsupported_long_option".
    event = amount.sign() < 0 ? (put ? "sell_put" : "sell_call") : "unsupported_long_option";
  } else if (type == "TRADE" && occ) {
    // Every option trade whose effect is not OPENING lands here, including one with no effect
    // given; a positive amount then reads as buying back.
    event = amount.sign() > 0 ? "buy_to_close" : "unsupported_option_trade";
  } else if (type == "TRADE") {
    event = amount.sign() > 0 ? "buy_shares" : "unsupported_stock_sale";
  } else {
    // What remains are deliveries that are neither assignments nor option expiries. The
    // description names the event: "NAME CHANGE" becomes "unsupported_name_change".
    const std::string kind = words_joined(ascii_lower(description));
    event = kind.empty() ? "unsupported_delivery" : "unsupported_" + kind;
  }
  const std::string price = text_or_value_text(*security, "price");
  // The amount keeps its sign, so a sold contract is stored as a negative quantity, and fees are
  // stored as a positive total.
  return history_row(text_or_value_text(item, "activityId"), account, SCHWAB, event, first10(text_or_value_text(item, "time")),
                     symbol, amount.to_string(), price.empty() ? "0" : price, fees.to_string(), US_DOLLARS);
}

BrokerPosition schwab_position(const JsonObject& item) {
  const JsonObject& instrument = object_or_empty(item, "instrument");
  // Long and short counts are netted into one signed quantity: 0 long and 2 short give -2.
  const Decimal quantity =
      decimal_or_zero(find_member(item, "longQuantity")) - decimal_or_zero(find_member(item, "shortQuantity"));
  const std::string asset = text_or_value_text(instrument, "assetType");
  const std::string symbol = text_or_value_text(instrument, "symbol");
  const auto occ = parse_occ(symbol);
  // An option price is per share and a contract covers 100, so -2 contracts at 1.50 cost -300. The
  // factor follows the asset type, not whether the symbol parsed.
  const Decimal cost =
      quantity * decimal_or_zero(find_member(item, "averagePrice")) * Decimal(asset == "OPTION" ? 100 : 1);
  return position(occ ? occ->option_ref : symbol, signed_text(quantity), signed_text(cost), asset);
}

}  // namespace

std::string SchwabConnector::authorize_url(std::string_view client_id, std::string_view state) {
  return std::string(SCHWAB_ORIGIN) + std::string(SCHWAB_AUTHORIZE_PATH) + "?" +
         platform::form_encode({{"client_id", std::string(client_id)},
                                {"redirect_uri", std::string(SCHWAB_CALLBACK_URL)},
                                {"response_type", "code"},
                                {"state", std::string(state)}});
}

std::string SchwabConnector::code_from_redirect(std::string_view address, std::string_view expected_state) {
  const PastedAddress pasted = read_pasted_address(address);
  // sign_in_code never looks at the origin, so it has to be checked here first. The path is
  // ignored: the callback address with or without a trailing slash has the same origin.
  if (pasted.origin != SCHWAB_CALLBACK_URL) throw SignInAddressError(wrong_address_message(SCHWAB_CALLBACK_URL));
  return sign_in_code(pasted, SCHWAB, {{"state", std::string(expected_state)}});
}

std::string SchwabConnector::exchange_code(Transport& transport, std::string_view client_id,
                                           std::string_view client_secret, std::string_view code) {
  // OAuth wants the same redirect_uri here as in authorize_url, so both use the one constant.
  // Requiring refresh_token means the returned text is never empty.
  const JsonObject reply = token_request(transport, std::string(SCHWAB_ORIGIN) + std::string(SCHWAB_TOKEN_PATH),
                                         {{"Authorization", basic_authorization(client_id, client_secret)}},
                                         {{"grant_type", "authorization_code"},
                                          {"code", std::string(code)},
                                          {"redirect_uri", std::string(SCHWAB_CALLBACK_URL)}},
                                         SCHWAB, SCHWAB_CODE_REFUSED, {"refresh_token"});
  return text_or_value_text(reply, "refresh_token");
}

SignInStart SchwabConnector::authorize(const Credentials& app) const {
  const std::string state = random_urlsafe(24);
  // The state goes out twice, inside the address and as the pending value; the finish succeeds
  // only if the caller hands the latter back.
  return SignInStart{authorize_url(app.at("client_id"), state), {{"state", state}}};
}

SecretList SchwabConnector::finish_sign_in(Transport& transport, const Credentials& app,
                                           std::string_view redirected_url, const Credentials& pending) const {
  auto state = pending.find("state");
  // A missing pending state is passed on as an empty one, which sign_in_code refuses, so it can
  // never match an address that lacks a state.
  const std::string code = code_from_redirect(redirected_url, state == pending.end() ? "" : state->second);
  return {{"refresh_token", exchange_code(transport, app.at("client_id"), app.at("client_secret"), code)}};
}

ConnectorPage SchwabConnector::fetch(const Credentials& credentials, const Json& cursor, Transport& transport, const platform::Env&) const {
  const std::string origin(SCHWAB_ORIGIN);
  // No refresh_token is required of this reply, unlike in exchange_code; a non-empty access_token
  // is enough.
  const JsonObject reply =
      token_request(transport, origin + std::string(SCHWAB_TOKEN_PATH),
                    {{"Authorization", basic_authorization(credentials.at("client_id"), credentials.at("client_secret"))}},
                    {{"grant_type", "refresh_token"}, {"refresh_token", credentials.at("refresh_token")}}, SCHWAB,
                    SCHWAB_SIGN_IN_AGAIN);
  const HeaderList headers{{"Authorization", "Bearer " + text_or_value_text(reply, "access_token")},
                           {"Accept", "application/json"}};

  const std::string account = trim(credentials.at("account_number"));
  const Json linked = get_json(transport, origin + std::string(ACCOUNT_NUMBERS_URL), headers, SCHWAB_GETS);
  std::map<std::string, std::string> hashes;
  for (const JsonObject* item : maps_in(&linked))
    hashes.emplace(text_or_value_text(*item, "accountNumber"), text_or_value_text(*item, "hashValue"));
  // The stored number is trimmed before this lookup, so blanks around it do no harm. An unlinked
  // account stops the fetch before any position or transaction is requested.
  auto hash = hashes.find(account);
  if (hash == hashes.end()) throw ConnectorError(std::string(SCHWAB_ACCOUNT_NOT_LINKED_MESSAGE));
  const std::string base = origin + "/trader/v1/accounts/" + platform::percent_encode(hash->second);

  ConnectorPage page;
  const Json held = get_json(transport, base + "?fields=positions", headers, SCHWAB_GETS);
  for (const JsonObject* item : maps_in(member_at(held, {"securitiesAccount", "positions"})))
    page.positions.push_back(schwab_position(*item));

  const platform::SysTime now = clock(transport).now();
  const std::string through = cursor_day(cursor);
  // A cursor day is read again from its midnight, so later transactions of that day are not
  // missed; rows already delivered come back with the same activity id.
  const std::string start =
      through.empty() ? schwab_moment(now - std::chrono::days(SCHWAB_HISTORY_DAYS)) : through + "T00:00:00.000Z";
  const std::string query = platform::form_encode(
      {{"startDate", start}, {"endDate", schwab_moment(now)}, {"types", "TRADE,RECEIVE_AND_DELIVER"}});
  const Json answer = get_json(transport, base + "/transactions?" + query, headers, SCHWAB_GETS);
  std::vector<const JsonObject*> transactions = maps_in(&answer);
  // Sorting comes before the mapping because a row keeps only the first ten characters of the
  // time. Equal times stay in the order of the reply.
  std::stable_sort(transactions.begin(), transactions.end(), [](const JsonObject* a, const JsonObject* b) {
    return text_or_value_text(*a, "time") < text_or_value_text(*b, "time");
  });
  for (const JsonObject* item : transactions)
    if (auto row = schwab_row(*item, account)) page.rows.push_back(std::move(*row));
  // Only rows that were kept are passed on, so transactions skipped by schwab_row have no say in
  // the next cursor.
  page.next_cursor = next_cursor_of(page.rows, cursor);
  return page;
}

}  // namespace marrowkit::connectors
