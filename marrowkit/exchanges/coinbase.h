#pragma once
// Coinbase (class "coinbase", api.coinbase.com): the Advanced Trade API
// with a Developer Platform key, every request carrying its own JSON web
// token (ES256 by the key's EC private key; header kid = the key name and a
// random nonce; claims iss "cdp", sub = the key name, nbf, exp two minutes
// on, uri = method, blank, host and path). Own fills come over all markets
// from `since`, paged by the listing's cursor; the fee of a fill (its
// commission) is taken to be in the market's quote currency. A fill sized in
// its quote currency (`size_in_quote`) holds the quote amount in `size`:
// its coins are that amount divided by the price; one without a usable
// price is passed on alone, set aside with a sentence naming it. Deposits
// and withdrawals come from the v2 account transactions of every coin
// account (not the fiat ones), newest first and paged by `starting_after`
// back to `since`: "receive" is a deposit, "send" a deposit or a withdrawal
// by the sign of its amount; "advanced_trade_fill" is among the fills
// already; every other type (app purchases and sales, coin-to-coin trades,
// rewards, ...) is not read and is named in the listing's `unread_types`.
// A status of "completed" is done, "pending" and "waiting_for_…" under way,
// any other stopped.
// Its requests and their failures are RestAdapter's (rest_adapter.h).

#include <memory>

#include "marrowkit/exchanges/client.h"

namespace marrowkit::exchanges {

// The adapter (its class lives in the .cpp): an AuthenticationError when the
// configuration lacks what it signs with.
std::unique_ptr<ExchangeClient> make_coinbase_client(const ClientConfig& config);

}  // namespace marrowkit::exchanges
