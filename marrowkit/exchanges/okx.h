#pragma once
// OKX for the EEA (class "myokx", eea.okx.com): API v5, every private
// request signed in OK-ACCESS-* headers (base64 HMAC-SHA256 over the ISO
// timestamp + method + path with its query + body) with the passphrase.
// Own fills (the exchange keeps three months of them there) are listed per
// market in windows of 30 days, each read newest first 100 at a time by
// bill id; deposits and withdrawals newest first by time, 100 a page.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <memory>

#include "marrowkit/exchanges/client.h"

namespace marrowkit::exchanges {

// The adapter (its class lives in the .cpp): an AuthenticationError when the
// configuration lacks what it signs with.
std::unique_ptr<ExchangeClient> make_okx_client(const ClientConfig& config);

}  // namespace marrowkit::exchanges
