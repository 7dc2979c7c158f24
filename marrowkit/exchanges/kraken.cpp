/*
 * Talks to Kraken's REST API and turns its markets, balances, trades, deposits and withdrawals
 * into the connector's common records. Public and signed requests both end in result_of, which
 * raises a refusal for an error entry and otherwise hands on the bare result. Two maps kept in the
 * object do the naming: asset() fills one on first use, load_markets() builds the other with its
 * help, and fetch_my_trades() loads the markets itself when that map is empty. The last nonce is
 * kept too, so signed calls on one client build on each other.
 */
#include "marrowkit/exchanges/kraken.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "marrowkit/core/text.h"
#include "marrowkit/exchanges/rest_adapter.h"
#include "marrowkit/exchanges/signing.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::exchanges {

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
  core::Json public_get(const std::string& method);
  core::Json private_post(const std::string& method, std::vector<std::pair<std::string, std::string>> fields,
                          int weight = 1);
  static core::Json result_of(const core::Json& answer);
  std::string asset(std::string_view code);
  TransferList transfers(const std::string& method, std::optional<std::int64_t> since);

  std::string secret_;  // the decoded secret
  std::int64_t last_nonce_ = 0;
  // Filled by the first asset() call and then kept for the client's life; an empty map means it is
  // not loaded yet.
  std::map<std::string, std::string> assets_;            // XXBT → BTC
  // Rebuilt by load_markets(). A market sits under both its listing key and its altname, so a
  // trade is matched whichever of the two its pair field holds.
  std::map<std::string, ExchangeMarket> pairs_;          // XXBTZEUR, XBTEUR → BTC/EUR
};

namespace {

// Kraken's own names of two coins.
std::string usual_code(std::string code) {
  code = ascii_upper(code);
  if (code == "XBT") return "BTC";
  if (code == "XDG") return "DOGE";
  return code;
}

// A time in seconds (a JSON number or decimal text, fraction allowed) as
// epoch milliseconds.
std::optional<std::int64_t> millis_from_seconds(const Json* value) {
  if (!value) return std::nullopt;
  double seconds = 0;
  if (value->is_int64()) {
    seconds = static_cast<double>(value->as_int64());
  } else if (value->is_uint64()) {
    seconds = static_cast<double>(value->as_uint64());
  } else if (value->is_double()) {
    seconds = value->as_double();
  } else if (value->is_string()) {
    const std::string text(value->as_string());
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use: 12.5 ends at the closing zero and passes,
    // 12.5s stops at the s and is refused. Empty text also ends at the closing zero, so it needs a
    // test of its own.
    if (text.empty() || *end != '\0') return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod accepts nan and inf as well, which the finite test turns away. The upper bound keeps
  // the product below within 1e14, where a double still holds whole numbers exactly and int64
  // cannot overflow.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e11) return std::nullopt;
  // Rounded, not cut, because most decimal fractions have no exact double: 1616492376.594 gives
  // 1616492376594 even if the product falls just short of it.
  return static_cast<std::int64_t>(std::llround(seconds * 1000));
}

// Compared letter for letter. An empty or unknown word counts as pending, so a transfer is ended
// only by one of the two final words.
std::string kraken_status(std::string_view status) {
  if (status == "Success") return "ok";
  if (status == "Failure") return "failed";
  return "pending";  // Initial, Pending, Settled: still under way
}

}  // namespace

KrakenClient::KrakenClient(const ClientConfig& config)
    : RestAdapter(config, "https://api.kraken.com", std::chrono::milliseconds(3000)) {
  if (!config.secret || config.secret->empty()) throw AuthenticationError("the API secret is missing");
  auto decoded = base64_decode(*config.secret);
  if (!decoded || decoded->empty()) throw AuthenticationError("the API secret is not in the exchange's form");
  // Decoded once here, because private_post keys its HMAC with these bytes and not with the base64
  // text.
  secret_ = std::move(*decoded);
}

std::optional<std::map<std::string, bool>> KrakenClient::capabilities() const {
  return std::map<std::string, bool>{{"deposits", true}, {"withdrawals", true}, {"my_trades_per_market", false}};
}

// Takes the envelope off an answer. Errors are judged before the result is looked for, so an
// answer holding both is still refused. An empty or absent error list is accepted, but then a
// result must be there.
Json KrakenClient::result_of(const Json& answer) {
  if (!answer.is_object()) throw BadResponse("the exchange's answer is not a map");
  const JsonObject& object = answer.as_object();
  const Json* errors = find_member(object, "error");
  if (errors && !errors->is_array()) throw BadResponse("the exchange's error list is not a list");
  if (errors) {
    for (const Json& error : errors->as_array()) {
      if (!error.is_string()) continue;
      const std::string_view text = error.as_string();
      if (!text.starts_with("E")) continue;  // a warning
      // Only the start of the text is compared, so details after the known part do not matter. The
      // first entry beginning with E decides, and what no prefix names ends as Refusal::other.
      if (text.starts_with("EAPI:Invalid key") || text.starts_with("EAPI:Invalid signature") ||
          text.starts_with("EAPI:Invalid nonce") || text.starts_with("EGeneral:Temporary lockout"))
        refuse(Refusal::key);
      if (text.starts_with("EGeneral:Permission denied") || text.starts_with("EAPI:Feature disabled"))
        refuse(Refusal::permission);
      if (text.starts_with("EAPI:Rate limit exceeded") || text.starts_with("EGeneral:Too many requests"))
        refuse(Refusal::rate);
      if (text.starts_with("EService:")) refuse(Refusal::unavailable);
      refuse(Refusal::other);
    }
  }
  const Json* result = find_member(object, "result");
  if (!result) throw BadResponse("the exchange's answer has no result");
  return *result;
}

Json KrakenClient::public_get(const std::string& method) { return result_of(send("GET", "/0/public/" + method, {})); }

Json KrakenClient::private_post(const std::string& method, std::vector<std::pair<std::string, std::string>> fields,
                                int weight) {
  // Heavier calls count more against the exchange's call counter: they wait
  // more turns.
  for (int turn = 1; turn < weight; ++turn) pacer_.wait_turn();
  const std::string path = "/0/private/" + method;
  // Each nonce is higher than the last, even for two calls in one millisecond or after the clock
  // is set back: with 5000 used and the clock at 5000 or 4990, the next is 5001.
  last_nonce_ = std::max(last_nonce_ + 1, now_millis());
  const std::string nonce = std::to_string(last_nonce_);
  fields.insert(fields.begin(), {"nonce", nonce});
  // Encoded once, because the signature covers this very text: the body must go out unchanged. The
  // nonce counts twice in the hash, as the first field of the body and again in front of it, and
  // both must be the same.
  const std::string body = platform::form_encode(fields);
  const std::string signature = base64_encode(hmac_sha512(secret_, path + sha256_bytes(nonce + body)));
  return result_of(send("POST", path,
                        {{"API-Key", config_.api_key},
                         {"API-Sign", signature},
                         {"Content-Type", "application/x-www-form-urlencoded"}},
                        body));
}

// The first call costs a public request for the whole asset list. If that request throws, the map
// stays empty and the next call asks again. Later calls are plain lookups.
std::string KrakenClient::asset(std::string_view code) {
  if (assets_.empty()) {
    const Json listed = public_get("Assets");
    if (!listed.is_object()) throw BadResponse("the asset list is not a map");
    for (const auto& entry : listed.as_object()) {
      const std::string key(entry.key());
      std::string alt = entry.value().is_object() ? member_string(entry.value().as_object(), "altname") : "";
      // The altname is the better start: XXBT has the altname XBT, which usual_code turns into
      // BTC, while the bare key would stay XXBT.
      assets_[key] = usual_code(alt.empty() ? key : alt);
    }
  }
  auto it = assets_.find(std::string(code));
  return it != assets_.end() ? it->second : usual_code(std::string(code));
}

std::vector<ExchangeMarket> KrakenClient::load_markets() {
  const Json listed = public_get("AssetPairs");
  if (!listed.is_object()) throw BadResponse("the market list is not a map");
  std::vector<ExchangeMarket> markets;
  // Cleared only once the new list has proved to be a map, so a refused or malformed answer leaves
  // the earlier names in place.
  pairs_.clear();
  for (const auto& entry : listed.as_object()) {
    if (!entry.value().is_object()) continue;
    const JsonObject& row = entry.value().as_object();
    ExchangeMarket market;
    market.base = asset(member_string(row, "base"));
    market.quote = asset(member_string(row, "quote"));
    if (market.base.empty() || market.quote.empty()) continue;
    market.symbol = market.base + "/" + market.quote;
    pairs_[std::string(entry.key())] = market;
    if (const std::string alt = member_string(row, "altname"); !alt.empty()) pairs_[alt] = market;
    markets.push_back(market);
  }
  return markets;
}

std::map<std::string, std::string> KrakenClient::fetch_balance_totals() {
  const Json balances = private_post("Balance", {});
  if (!balances.is_object()) throw BadResponse("the balance list is not a map");
  std::map<std::string, std::string> totals;
  for (const auto& entry : balances.as_object()) totals[asset(entry.key())] = amount_text(&entry.value());
  return totals;
}

std::vector<ExchangeTrade> KrakenClient::fetch_my_trades(const std::optional<std::string>& symbol,
                                                         std::optional<std::int64_t> since, int limit) {
  // The pair names are needed for each trade's symbol and fee currency, so they must be loaded
  // before the first page is read.
  if (pairs_.empty()) load_markets();
  constexpr int PAGE = 50;
  // A fixed end keeps the offsets of one call's listing still while it is read.
  const std::string end = std::to_string(now_millis() / 1000 + 1);
  std::map<std::string, ExchangeTrade> read;
  int count = 0;
  // Reads the page at one offset into `read` and returns its number of trades. For a `since` of
  // 1700000000500 the start sent is 1699999999; a `since` below 1000 would give -1 and is raised
  // to 0.
  auto page = [&](int offset) {
    std::vector<std::pair<std::string, std::string>> fields;
    // The start is exclusive and in whole seconds: start a second early and
    // drop what comes before `since` below.
    if (since) fields.emplace_back("start", std::to_string(std::max<std::int64_t>(*since / 1000 - 1, 0)));
    fields.emplace_back("end", end);
    fields.emplace_back("ofs", std::to_string(offset));
    const Json result = private_post("TradesHistory", fields, 2);
    if (!result.is_object()) throw BadResponse("the trade history is not a map");
    const Json* total = find_member(result.as_object(), "count");
    if (!total || !total->is_int64() || total->as_int64() < 0) throw BadResponse("the trade history has no count");
    // Capped before the cast so that the total fits an int.
    count = static_cast<int>(std::min<std::int64_t>(total->as_int64(), 1'000'000'000));
    const Json* trades = find_member(result.as_object(), "trades");
    if (trades && !trades->is_object()) throw BadResponse("the trade list is not a map");
    int rows = 0;
    if (trades) {
      for (const auto& entry : trades->as_object()) {
        if (!entry.value().is_object()) continue;
        // Counts a trade even if an earlier page already gave it: the result tells where the
        // newest page ends and whether a page was empty, not how many trades are new.
        ++rows;
        const JsonObject& row = entry.value().as_object();
        ExchangeTrade trade;
        trade.id = std::string(entry.key());
        trade.timestamp = millis_from_seconds(find_member(row, "time"));
        if (trade.timestamp) trade.datetime = iso_from_millis(*trade.timestamp);
        const std::string pair = member_string(row, "pair");
        auto market = pairs_.find(pair);
        // A pair that is not listed keeps its raw name. Its quote currency is unknown then, so no
        // fee is set below.
        trade.symbol = market != pairs_.end() ? market->second.symbol : pair;
        trade.side = ascii_lower(member_string(row, "type"));
        trade.amount = member_string(row, "vol");
        trade.price = member_string(row, "price");
        trade.cost = member_string(row, "cost");
        const std::string fee = member_string(row, "fee");
        // The fee of a Kraken trade is stated in the pair's quote currency.
        if (!fee.empty() && market != pairs_.end()) trade.fee = ExchangeFee{fee, market->second.quote};
        // Keyed by trade id, so a trade met again on an overlapping page is kept once.
        read.emplace(trade.id, std::move(trade));
      }
    }
    return rows;
  };
  // Counts what `read` holds from `since` on. A trade without a time counts as time 0, so a
  // positive `since` leaves it out here and in the final filter alike.
  auto after_since = [&] {
    int kept = 0;
    for (const auto& [id, trade] : read)
      if (!since || trade.timestamp.value_or(0) >= *since) ++kept;
    return kept;
  };
  const int first = page(0);
  // Newest first: offsets [0, first) are read. The oldest trades lie at the
  // far end: read back from there until `limit` trades after `since` are in
  // hand or the two parts meet. Until they meet, the newest page is not
  // next to what the far end gave (the trades between are unread), so it is
  // left out: the next call goes on from the newest trade answered.
  std::map<std::string, ExchangeTrade> newest;
  newest.swap(read);
  int low = count;
  // With 120 trades and 50 on the newest page, low goes from 120 to 70 and then to 50, where the
  // parts meet; the reads of 70 to 119 and 50 to 99 overlap. If the first of them already gives
  // `limit` trades, the loop stops at 70, and 50 to 69 stay unread.
  for (int pages = 1; low > first && after_since() < limit; ++pages) {
    if (pages > MAX_LISTING_PAGES) throw BadResponse("the exchange's trade listing did not end");
    low = std::max(first, low - PAGE);
    if (page(low) == 0) break;
  }
  if (low <= first) read.merge(newest);
  std::vector<ExchangeTrade> trades;
  for (auto& [id, trade] : read)
    if ((!since || trade.timestamp.value_or(0) >= *since) && (!symbol || trade.symbol == *symbol))
      trades.push_back(std::move(trade));
  return oldest_first(std::move(trades), limit);
}

TransferList KrakenClient::transfers(const std::string& method, std::optional<std::int64_t> since) {
  const ListingRows listed = read_listing([&](const std::string& cursor) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (since) fields.emplace_back("start", std::to_string(*since / 1000));
    fields.emplace_back("cursor", cursor.empty() ? "true" : cursor);
    const Json result = private_post(method, fields);
    // Unpaged, the answer is the list; paged, a map of the list and the
    // cursor of the next page.
    if (result.is_array()) return std::pair{objects_of(&result), std::string()};
    if (!result.is_object()) throw BadResponse("the transfer list is not a list");
    std::vector<JsonObject> rows;
    // The list is found by being an array and not by its key, so the same code serves both methods
    // whatever name each gives its list.
    for (const auto& member : result.as_object())
      if (member.value().is_array()) rows = objects_of(&member.value());
    return std::pair{std::move(rows), std::string(find_string(result.as_object(), "next_cursor").value_or(""))};
  });
  TransferList list;
  list.complete = listed.complete;
  for (const JsonObject& row : listed.rows) {
    ExchangeTransfer transfer;
    // A transfer without a readable time passes the next test and is kept, without a datetime.
    // With a `since` of 1700000000500, one at 1700000000200 is dropped there, although it lies
    // within the second sent as start.
    transfer.timestamp = millis_from_seconds(find_member(row, "time"));
    // The start is in whole seconds: what came before `since` is dropped here.
    if (since && transfer.timestamp && *transfer.timestamp < *since) continue;
    transfer.id = member_string(row, "refid");
    transfer.currency = asset(member_string(row, "asset"));
    transfer.amount = member_string(row, "amount");
    if (transfer.timestamp) transfer.datetime = iso_from_millis(*transfer.timestamp);
    transfer.status = kraken_status(member_string(row, "status"));
    const std::string fee = member_string(row, "fee");
    // The fee is taken to be in the coin that was moved, so the currency has to be set before
    // this.
    if (!fee.empty()) transfer.fee = ExchangeFee{fee, transfer.currency};
    list.items.push_back(std::move(transfer));
  }
  return list;
}

TransferList KrakenClient::fetch_deposits(std::optional<std::int64_t> since) { return transfers("DepositStatus", since); }

TransferList KrakenClient::fetch_withdrawals(std::optional<std::int64_t> since) {
  return transfers("WithdrawStatus", since);
}

std::unique_ptr<ExchangeClient> make_kraken_client(const ClientConfig& config) { return std::make_unique<KrakenClient>(config); }

}  // namespace marrowkit::exchanges
