#pragma once
// Crypto.com Exchange (class "cryptocom", api.crypto.com/exchange/v1):
// private methods POSTed as JSON with id, api_key, params, nonce and sig
// (hex HMAC-SHA256 over method + id + api_key + the params' keys and
// values in key order + nonce). Own trades are listed per market in
// windows of 7 days, each read newest first 100 at a time by moving its
// end back; deposits and withdrawals by page number, 200 a page.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <memory>

#include "marrowkit/exchanges/client.h"

namespace marrowkit::exchanges {

// The adapter (its class lives in the .cpp): an AuthenticationError when the
// configuration lacks what it signs with.
std::unique_ptr<ExchangeClient> make_crypto_com_client(const ClientConfig& config);

}  // namespace marrowkit::exchanges
