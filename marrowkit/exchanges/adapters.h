#pragma once
// The exchange adapters of the built-in library, each reading one
// exchange's documented read-only REST interface over the program's one
// HTTP client (https only, 20 s, no redirect followed, certificates always
// verified), signing every private request itself, pacing its own requests
// and never retrying.
//
// - Bybit (class "bybit", host from the `hostname` option, default
//   api.bybit.eu): v5 API, HMAC-SHA256 hex over timestamp + key + receive
//   window + query in X-BAPI-* headers. Executions are listed per market in
//   windows of 7 days, deposits and withdrawals in windows of 30 days, each
//   window paged by its cursor to the end, from `since` (or two years back)
//   to now.
// - Kraken (class "kraken", api.kraken.com): spot REST API, private calls
//   POSTed form-encoded with a growing nonce and signed in API-Key/API-Sign
//   (base64 HMAC-SHA512, keyed by the base64-decoded secret, over the path
//   and SHA-256 of nonce + body). Own trades come over all markets, newest
//   first 50 at a time by offset, within a start and end fixed per call, so
//   the oldest ones after `since` are read from the far end; deposits and
//   withdrawals are read by their cursor from `since`. Asset codes (XXBT,
//   ZEUR) become the usual ones (BTC, EUR) through the asset list.
// - Revolut X (class "revolutx", revx.revolut.com): REST API 1.0, every
//   request signed in X-Revx-* headers (base64 Ed25519 signature, by the
//   private key, of timestamp + method + path + query + body). Own trades are
//   listed per market in windows of 7 days, each paged by its cursor, from
//   `since` (or two years back) to now. The API lists no deposits or
//   withdrawals, and states no fee on a trade.
// - Crypto.com Exchange (class "cryptocom", api.crypto.com/exchange/v1):
//   private methods POSTed as JSON with id, api_key, params, nonce and sig
//   (hex HMAC-SHA256 over method + id + api_key + the params' keys and
//   values in key order + nonce). Own trades are listed per market in
//   windows of 7 days, each read newest first 100 at a time by moving its
//   end back; deposits and withdrawals by page number, 200 a page.
// - OKX for the EEA (class "myokx", eea.okx.com): API v5, every private
//   request signed in OK-ACCESS-* headers (base64 HMAC-SHA256 over the ISO
//   timestamp + method + path with its query + body) with the passphrase.
//   Own fills (the exchange keeps three months of them there) are listed per
//   market in windows of 30 days, each read newest first 100 at a time by
//   bill id; deposits and withdrawals newest first by time, 100 a page.
// - Coinbase (class "coinbase", api.coinbase.com): the Advanced Trade API
//   with a Developer Platform key, every request carrying its own JSON web
//   token (ES256 by the key's EC private key; header kid = the key name and a
//   random nonce; claims iss "cdp", sub = the key name, nbf, exp two minutes
//   on, uri = method, blank, host and path). Own fills come over all markets
//   from `since`, paged by the listing's cursor; the fee of a fill (its
//   commission) is taken to be in the market's quote currency. A fill sized in
//   its quote currency (`size_in_quote`) holds the quote amount in `size`:
//   its coins are that amount divided by the price; one without a usable
//   price is passed on alone, set aside with a sentence naming it. Deposits and withdrawals come from the v2 account
//   transactions of every coin account (not the fiat ones), newest first and
//   paged by `starting_after` back to `since`: "receive" is a deposit, "send"
//   a deposit or a withdrawal by the sign of its amount; "advanced_trade_fill"
//   is among the fills already; every other type (app purchases and sales,
//   coin-to-coin trades, rewards, ...) is not read and is named in the
//   listing's `unread_types`. A status of "completed" is done, "pending" and
//   "waiting_for_…" under way, any other stopped.
// Every failure is an ExchangeError of a named type; HTTP failures map to
// NetworkError (no answer), AuthenticationError (401, or a refused key),
// PermissionDenied (403), RateLimitExceeded (429), ExchangeNotAvailable
// (5xx), BadResponse (a body that is not the expected JSON) and
// ExchangeError (anything else). No error text holds a key, a signature or
// a request.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "marrowkit/exchanges/client.h"

namespace marrowkit::exchanges {

inline constexpr std::chrono::milliseconds EXCHANGE_REQUEST_TIMEOUT{20000};
inline constexpr std::int64_t HISTORY_DAYS = 730;
// The most pages one listing is read in before the adapter gives up on it:
// a listing cut there is reported incomplete (transfers) or refused
// (trades), never passed on as if whole.
inline constexpr int MAX_LISTING_PAGES = 200;

// The kinds of refusal an exchange states in its answers.
enum class Refusal { key, permission, rate, unavailable, other };
// Throws the ExchangeError of that kind, in words that hold nothing of the
// request.
[[noreturn]] void refuse(Refusal kind);

// The rows of one listing read page by page: `page` is given the cursor of
// the page to read ("" first) and answers its rows and the next cursor ("" at
// the end). Reading stops at the end, on an empty page or a cursor that does
// not move; after MAX_LISTING_PAGES pages the rows come back incomplete.
struct ListingRows {
  std::vector<JsonObject> rows;
  bool complete = true;
};
using ListingPage = std::function<std::pair<std::vector<JsonObject>, std::string>(const std::string& cursor)>;
ListingRows read_listing(const ListingPage& page);
// The objects of a JSON array (nothing for anything else).
std::vector<JsonObject> objects_of(const Json* list);
// The trades in time order (unknown times first), at most `limit` of them.
std::vector<ExchangeTrade> oldest_first(std::vector<ExchangeTrade> trades, int limit);
// Where the rows of an exchange's trade listing keep each part of a trade
// (times in epoch milliseconds); an empty name: the listing has no such part.
struct TradeFields {
  std::string_view id, time, side, amount, price, cost = {}, fee = {}, fee_currency = {};
  // The fee is signed: negative a charge, positive a rebate (not a fee).
  bool signed_fee = false;
};
// The trades of one market's rows, each once, in time order, at most `limit`.
std::vector<ExchangeTrade> trades_of(const std::vector<JsonObject>& rows, const TradeFields& fields,
                                     const std::string& symbol, int limit);

// The shared request step of the adapters.
class RestAdapter : public ExchangeClient {
 protected:
  RestAdapter(const ClientConfig& config, std::string origin, std::chrono::milliseconds spacing);
  // Sends one request to origin + target; answers the parsed JSON body.
  Json send(const std::string& method, const std::string& target, const platform::HttpHeaders& headers,
            const std::string& body = "");
  std::int64_t now_millis() const;
  // The rows of [since (or HISTORY_DAYS back), now] read window by window,
  // oldest window first, each by `read(start, end)` (both inclusive); stops
  // after a window once `enough` rows are in hand.
  ListingRows read_windows(std::optional<std::int64_t> since, std::int64_t window, std::size_t enough,
                           const std::function<ListingRows(std::int64_t, std::int64_t)>& read);

  ClientConfig config_;
  std::string origin_;
  RequestPacer pacer_;
};

class BybitClient : public RestAdapter {
 public:
  explicit BybitClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  JsonObject signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query);
  // Every row of `list_key` of a windowed, cursor-paged listing.
  ListingRows windowed(const std::string& path, std::vector<std::pair<std::string, std::string>> query,
                       std::string_view list_key, std::optional<std::int64_t> since, std::int64_t window, int page_size,
                       std::size_t enough = SIZE_MAX);
  std::map<std::string, ExchangeMarket> by_id_;  // BTCUSDT → BTC/USDT
};

class RevolutXClient : public RestAdapter {
 public:
  explicit RevolutXClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  Json signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {});
};

class CryptoComClient : public RestAdapter {
 public:
  explicit CryptoComClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  JsonObject call(const std::string& method, const JsonObject& params);
  ListingRows paged(const std::string& method, std::string_view list_key, std::optional<std::int64_t> since);

  std::int64_t next_id_ = 1;
  std::map<std::string, std::string> instruments_;  // BTC/USD → BTC_USD
};

class OkxClient : public RestAdapter {
 public:
  explicit OkxClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  std::vector<JsonObject> signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query);
  ListingRows by_time(const std::string& path, std::optional<std::int64_t> since);
};

class CoinbaseClient : public RestAdapter {
 public:
  explicit CoinbaseClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  // The bearer token of one request (path without its query).
  std::string token(const std::string& method, const std::string& path) const;
  JsonObject signed_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query);
  // Every coin account's transactions since `since`, read once a fetch and
  // split into deposits and withdrawals.
  const std::pair<TransferList, TransferList>& transfers(std::optional<std::int64_t> since);

  std::string key_pem_;
  std::optional<std::pair<std::optional<std::int64_t>, std::pair<TransferList, TransferList>>> transfers_;
};

class KrakenClient : public RestAdapter {
 public:
  explicit KrakenClient(const ClientConfig& config);
  std::vector<ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override;

 private:
  Json public_get(const std::string& method);
  Json private_post(const std::string& method, std::vector<std::pair<std::string, std::string>> fields, int weight = 1);
  static Json result_of(const Json& answer);
  std::string asset(std::string_view code);
  TransferList transfers(const std::string& method, std::optional<std::int64_t> since);

  std::string secret_;  // the decoded secret
  std::int64_t last_nonce_ = 0;
  std::map<std::string, std::string> assets_;            // XXBT → BTC
  std::map<std::string, ExchangeMarket> pairs_;          // XXBTZEUR, XBTEUR → BTC/EUR
};

}  // namespace marrowkit::exchanges
