#pragma once
// The exchange client layer: one read-only client per exchange account,
// built by an exchange library from a class id and the account's settings.
//
// - A client answers the market list, the balance totals, the account's own
//   trades (per market or over all markets, from a time in epoch
//   milliseconds, at most `limit` a call, oldest first), and its deposits
//   and withdrawals (all currencies, from a time). Amounts stay decimal text
//   as the exchange wrote them (a JSON number only when finite); times are
//   epoch milliseconds with the same moment as ISO-8601 UTC text.
// - `capabilities()` is the client's table of what it can list ("deposits",
//   "withdrawals", ...); a client without a table answers nothing.
// - Every failure is an ExchangeError whose `kind()` (the program's
//   KindedError) names its kind (AuthenticationError, PermissionDenied,
//   RateLimitExceeded, ExchangeNotAvailable, NetworkError, BadResponse,
//   ExchangeError). Its text never holds a secret: a client never puts a key,
//   a signature or a request body into an error.
// - A client with pacing on waits between its own requests so that they keep
//   the exchange's rate (RequestPacer, on the config's clock); it never
//   retries by itself.
// - The library is reached only through a loader (`ExchangeClientLoader`)
//   that the caller hands in (the service's wiring: the built-in library
//   unless a test hands in a fake one). The built-in library (client.cpp)
//   makes one adapter per class id.
//
// What goes where in this folder:
// - client.h/.cpp: this layer (errors, records, the library and its loader,
//   pacing, time and amount helpers) and the built-in library's table of
//   class ids.
// - rest_adapter.h/.cpp: what every adapter shares (the one request step over
//   platform::HttpTransport, failures mapped to ExchangeError, listings read
//   page by page and window by window, trade rows read by a field table).
// - One file pair per exchange: bybit_eu, kraken, revolut_x, crypto_com, okx,
//   coinbase. The header declares only its make_<exchange>_client; the
//   .cpp holds its RestAdapter subclass.
// - signing.h/.cpp: the signatures (HMAC, Ed25519, ES256, base64, hex).
// - import.h/.cpp: the exchange table (ids, names, secret fields, client
//   classes), the fetch into a crypto preview, its stage and confirmation
//   into the crypto ledger; messages.h: every sentence the user sees.
//
// A new exchange: its own <exchange>.h/.cpp with a make_<exchange>_client
// and, in the .cpp, a RestAdapter subclass (it
// may use rest_adapter.h, signing.h, core/ and platform/ only, and sends
// through RestAdapter::send, never a transport of its own), one line in the
// built-in library's table in client.cpp, and its entry in exchange_specs()
// (import.cpp) naming that class id; the front end's Connectors screen
// labels its secret fields. Nothing else changes: the preview, the stage,
// the cursor and the confirmation read every exchange alike.
// Test doubles (FakeExchangeLibrary) live in tests/support/fake_exchange.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/platform/clock.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/http_transport.h"

namespace marrowkit::exchanges {

// ------------------------------------------------------------------ errors

class ExchangeError : public std::runtime_error, public core::KindedError {
 public:
  explicit ExchangeError(const std::string& what) : std::runtime_error(what) {}
  const char* kind() const noexcept override { return "ExchangeError"; }
};

#define MARROWKIT_EXCHANGE_ERROR(Name)                                   \
  class Name : public ExchangeError {                                    \
   public:                                                               \
    using ExchangeError::ExchangeError;                                  \
    const char* kind() const noexcept override { return #Name; }         \
  };
MARROWKIT_EXCHANGE_ERROR(AuthenticationError)
MARROWKIT_EXCHANGE_ERROR(PermissionDenied)
MARROWKIT_EXCHANGE_ERROR(RateLimitExceeded)
MARROWKIT_EXCHANGE_ERROR(ExchangeNotAvailable)
MARROWKIT_EXCHANGE_ERROR(NetworkError)
MARROWKIT_EXCHANGE_ERROR(BadResponse)
MARROWKIT_EXCHANGE_ERROR(NotSupported)
#undef MARROWKIT_EXCHANGE_ERROR

// The library cannot be loaded (or does not hold the client class).
class LibraryMissing : public std::runtime_error, public core::KindedError {
 public:
  using std::runtime_error::runtime_error;
  const char* kind() const noexcept override { return "LibraryMissing"; }
};

// ------------------------------------------------------------------ records

struct ExchangeFee {
  std::string cost;      // decimal text as given ("" when none)
  std::string currency;  // upper-cased code ("" when none)
};

struct ExchangeTrade {
  std::string id;
  std::optional<std::int64_t> timestamp;  // epoch milliseconds
  std::string datetime;                   // ISO-8601 UTC, "" when unknown
  std::string symbol;                     // BASE/QUOTE (derivatives add :SETTLE)
  std::string side;                       // "buy" or "sell" (as the exchange said)
  std::string amount, price, cost;        // decimal text
  std::optional<ExchangeFee> fee;
  // Set when the exchange listed the trade in a form that cannot be read
  // as a quantity of coins at a price: the sentence that names it, which the
  // preview shows on the trade it sets aside.
  std::string unreadable = {};
};

struct ExchangeTransfer {
  std::string id;
  std::optional<std::int64_t> timestamp;
  std::string datetime;
  std::string currency;
  std::string amount;
  std::string status;  // "ok", "pending", "failed", "canceled", ...
  std::optional<ExchangeFee> fee;
};

// A list of deposits or withdrawals; `complete` is false when the exchange's
// answer may have been cut at its own limit (later entries not read).
struct TransferList {
  std::vector<ExchangeTransfer> items;
  bool complete = true;
  // The kinds of activity the exchange listed beside them that the client
  // does not read (its own type names), so that the preview can say so.
  std::vector<std::string> unread_types;
};

struct ExchangeMarket {
  std::string symbol;  // BASE/QUOTE
  std::string base, quote;
  bool spot = true;
};

// What a client is built from: the account's secrets and settings.
struct ClientConfig {
  std::string api_key = {};
  std::optional<std::string> secret = {};       // api_secret
  std::optional<std::string> private_key = {};  // PEM text
  std::optional<std::string> password = {};     // a passphrase
  bool rate_limit = true;
  core::JsonObject options = {};  // extra settings (e.g. "hostname")
  // The HTTP client the adapters send through (the library's when null).
  platform::HttpTransport* http = nullptr;
  // What the pacing waits on and the signatures' times come from.
  const platform::Clock& clock;
};

class ExchangeClient {
 public:
  virtual ~ExchangeClient() = default;
  virtual std::vector<ExchangeMarket> load_markets() = 0;
  // Currency → total held, as decimal text.
  virtual std::map<std::string, std::string> fetch_balance_totals() = 0;
  // Own trades of one market (symbol given) or of all markets, from `since`.
  virtual std::vector<ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                                     std::optional<std::int64_t> since, int limit) = 0;
  virtual TransferList fetch_deposits(std::optional<std::int64_t> since) = 0;
  virtual TransferList fetch_withdrawals(std::optional<std::int64_t> since) = 0;
  // The capability table ("deposits", "withdrawals", "my_trades_per_market"):
  // nothing for a client without one.
  virtual std::optional<std::map<std::string, bool>> capabilities() const { return std::nullopt; }
};

class ExchangeLibrary {
 public:
  virtual ~ExchangeLibrary() = default;
  // The client of that class; LibraryMissing when the library holds none.
  virtual std::unique_ptr<ExchangeClient> create(std::string_view class_id, const ClientConfig& config) const = 0;
};

// Loads the library: LibraryMissing when it cannot be loaded.
using ExchangeClientLoader = std::function<std::shared_ptr<const ExchangeLibrary>()>;

// The built-in library (every adapter this build includes), sending through
// `http` (the Env's transport) unless a client's config names its own.
std::shared_ptr<const ExchangeLibrary> builtin_exchange_library(platform::HttpTransport& http);

// ------------------------------------------------------------------ pacing

// Keeps at least `interval` between the starts of two requests of one
// client, waiting on `clock`.
class RequestPacer {
 public:
  RequestPacer(std::chrono::milliseconds interval, bool on, const platform::Clock& clock)
      : interval_(interval), on_(on), clock_(clock) {}
  void wait_turn();

 private:
  std::chrono::milliseconds interval_;
  bool on_;
  const platform::Clock& clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// ------------------------------------------------------------------ helpers

// A JSON value as decimal text: a string as it is, a finite number in its
// shortest form; anything else (null, NaN, infinity, a map) gives "".
std::string amount_text(const core::Json* value);
// Epoch milliseconds → "2025-01-01T00:30:00.000Z".
std::string iso_from_millis(std::int64_t millis);
// "2025-01-01T00:30:00Z" (fraction and offset allowed) → epoch milliseconds.
std::optional<std::int64_t> millis_from_iso(std::string_view text);

}  // namespace marrowkit::exchanges
