#pragma once
// Kraken (class "kraken", api.kraken.com): spot REST API, private calls
// POSTed form-encoded with a growing nonce and signed in API-Key/API-Sign
// (base64 HMAC-SHA512, keyed by the base64-decoded secret, over the path
// and SHA-256 of nonce + body). Own trades come over all markets, newest
// first 50 at a time by offset, within a start and end fixed per call, so
// the oldest ones after `since` are read from the far end; deposits and
// withdrawals are read by their cursor from `since`. Asset codes (XXBT,
// ZEUR) become the usual ones (BTC, EUR) through the asset list.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <memory>

#include "marrowkit/exchanges/client.h"

namespace marrowkit::exchanges {

// The adapter (its class lives in the .cpp): an AuthenticationError when the
// configuration lacks what it signs with.
std::unique_ptr<ExchangeClient> make_kraken_client(const ClientConfig& config);

}  // namespace marrowkit::exchanges
