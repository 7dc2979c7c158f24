#pragma once
// What the exchange adapters share: each reads one exchange's documented
// read-only REST interface over the program's one HTTP client (https only,
// 20 s, no redirect followed, certificates always verified), signs every
// private request itself, paces its own requests and never retries. The
// adapters are one file each (bybit_eu, kraken, revolut_x, crypto_com, okx,
// coinbase), all built on RestAdapter below.
//
// Every failure is an ExchangeError of a named type; HTTP failures map to
// NetworkError (no answer), AuthenticationError (401, or a refused key),
// PermissionDenied (403), RateLimitExceeded (429), ExchangeNotAvailable
// (5xx), BadResponse (a body that is not the expected JSON) and
// ExchangeError (anything else). No error text holds a key, a signature or
// a request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marrowkit/exchanges/client.h"

namespace marrowkit::exchanges {

inline constexpr std::chrono::milliseconds EXCHANGE_REQUEST_TIMEOUT{20000};
inline constexpr std::int64_t HISTORY_DAYS = 730;
inline constexpr std::int64_t DAY_MS = 24LL * 60 * 60 * 1000;
// The most pages one listing is read in before the adapter gives up on it:
// a listing cut there is reported incomplete (transfers) or refused
// (trades), never passed on as if whole.
inline constexpr int MAX_LISTING_PAGES = 200;

// The decimal text of a row's member (amount_text of it).
std::string member_string(const core::JsonObject& object, std::string_view key);
// A whole non-negative number that fits 64 bits (a time in milli- or
// nanoseconds); nothing for any other text.
std::optional<std::int64_t> millis_of(const std::string& text);
// The lowest whole number among the rows' `key` (a time or an id).
std::optional<std::int64_t> lowest_of(const std::vector<core::JsonObject>& rows, std::string_view key);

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
  std::vector<core::JsonObject> rows;
  bool complete = true;
};
using ListingPage = std::function<std::pair<std::vector<core::JsonObject>, std::string>(const std::string& cursor)>;
ListingRows read_listing(const ListingPage& page);
// The objects of a JSON array (nothing for anything else).
std::vector<core::JsonObject> objects_of(const core::Json* list);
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
std::vector<ExchangeTrade> trades_of(const std::vector<core::JsonObject>& rows, const TradeFields& fields,
                                     const std::string& symbol, int limit);

// The shared request step of the adapters.
class RestAdapter : public ExchangeClient {
 protected:
  RestAdapter(const ClientConfig& config, std::string origin, std::chrono::milliseconds spacing);
  // Sends one request to origin + target; answers the parsed JSON body.
  core::Json send(const std::string& method, const std::string& target, const platform::HttpHeaders& headers,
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

}  // namespace marrowkit::exchanges
