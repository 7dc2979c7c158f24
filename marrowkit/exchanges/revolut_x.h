#pragma once
// Revolut X (class "revolutx", revx.revolut.com): REST API 1.0, every
// request signed in X-Revx-* headers (base64 Ed25519 signature, by the
// private key, of timestamp + method + path + query + body). Own trades are
// listed per market in windows of 7 days, each paged by its cursor, from
// `since` (or two years back) to now. The API lists no deposits or
// withdrawals, and states no fee on a trade.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <memory>

#include "marrowkit/exchanges/client.h"

namespace marrowkit::exchanges {

// The adapter (its class lives in the .cpp): an AuthenticationError when the
// configuration lacks what it signs with.
std::unique_ptr<ExchangeClient> make_revolut_x_client(const ClientConfig& config);

}  // namespace marrowkit::exchanges
