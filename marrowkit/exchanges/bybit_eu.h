#pragma once
// Bybit (class "bybit", host from the `hostname` option, default
// api.bybit.eu): v5 API, HMAC-SHA256 hex over timestamp + key + receive
// window + query in X-BAPI-* headers. Executions are listed per market in
// windows of 7 days, deposits and withdrawals in windows of 30 days, each
// window paged by its cursor to the end, from `since` (or two years back)
// to now.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <memory>

#include "marrowkit/exchanges/client.h"

namespace marrowkit::exchanges {

// The adapter (its class lives in the .cpp): an AuthenticationError when the
// configuration lacks what it signs with.
std::unique_ptr<ExchangeClient> make_bybit_client(const ClientConfig& config);

}  // namespace marrowkit::exchanges
