/*
 * Turns a class id into an exchange adapter, and holds the helpers for request pacing, decimal
 * amounts and timestamps. The library object only picks which maker to call; the adapter it
 * returns does the exchange's work. One transport pointer runs from the factory through the
 * library into each client whose config names none, so that transport must outlive the library and
 * those clients.
 */
#include "marrowkit/exchanges/client.h"

#include <cstdio>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/exchanges/bybit_eu.h"
#include "marrowkit/exchanges/coinbase.h"
#include "marrowkit/exchanges/crypto_com.h"
#include "marrowkit/exchanges/kraken.h"
#include "marrowkit/exchanges/okx.h"
#include "marrowkit/exchanges/revolut_x.h"
#include "marrowkit/platform/clock.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::exchanges {

namespace {

// The class ids the built-in library answers, one adapter each.
class BuiltinLibrary : public ExchangeLibrary {
 public:
  explicit BuiltinLibrary(platform::HttpTransport& http) : http_(&http) {}
  std::unique_ptr<ExchangeClient> create(std::string_view class_id, const ClientConfig& config) const override {
    // Works on a copy, so the library's transport can be filled in without touching the caller's
    // config; a transport already named there wins.
    ClientConfig own = config;
    if (!own.http) own.http = http_;
    if (class_id == "bybit") return make_bybit_client(own);
    if (class_id == "kraken") return make_kraken_client(own);
    if (class_id == "revolutx") return make_revolut_x_client(own);
    if (class_id == "cryptocom") return make_crypto_com_client(own);
    if (class_id == "myokx") return make_okx_client(own);
    if (class_id == "coinbase") return make_coinbase_client(own);
    throw LibraryMissing("no client class " + std::string(class_id));
  }

 private:
  platform::HttpTransport* http_;
};

}  // namespace

std::shared_ptr<const ExchangeLibrary> builtin_exchange_library(platform::HttpTransport& http) {
  return std::make_shared<BuiltinLibrary>(http);
}

void RequestPacer::wait_turn() {
  if (!on_) return;
  // The lock is held through the sleep, so callers on other threads queue up and each measures
  // from the turn before it. With a 100 ms interval and the last turn 30 ms ago, the wait is 70
  // ms.
  std::lock_guard guard(mutex_);
  const platform::Clock& clock = clock_;
  const auto now = clock.monotonic();
  if (last_) {
    const auto due = *last_ + interval_;
    if (now < due) clock.sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(due - now));
  }
  last_ = clock.monotonic();
  // A clock that does not move while sleeping (a test's) still spaces turns.
  if (*last_ < now) last_ = now;
}

std::string amount_text(const Json* value) {
  if (!value || value->is_null()) return "";
  if (value->is_string()) return std::string(value->as_string());
  if (value->is_int64() || value->is_uint64()) return value_text(*value);
  if (value->is_double()) {
    if (!finite_number(*value)) return "";
    return value_text(*value);
  }
  return "";
}

std::string iso_from_millis(std::int64_t millis) {
  using namespace std::chrono;
  const sys_time<milliseconds> when{milliseconds{millis}};
  // Rounds down rather than toward zero, so moments before 1970 keep a time of day that is not
  // negative: -1 gives 1969-12-31T23:59:59.999Z.
  const auto day = floor<days>(when);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> time{when - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()), static_cast<long long>(time.subseconds().count()));
  return text;
}

std::optional<std::int64_t> millis_from_iso(std::string_view text) {
  auto parsed = platform::parse_timestamp(text);
  if (!parsed) return std::nullopt;
  // Anything finer than a millisecond is cut off, not rounded.
  return std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count();
}

}  // namespace marrowkit::exchanges
