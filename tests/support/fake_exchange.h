#pragma once
// A scripted exchange client and library for tests of the exchange import:
// it answers the markets, balances, trades, deposits and withdrawals it was
// given (trades filtered by market and `since`, oldest first, `limit` a
// call), raises a scripted ExchangeError on a named call, and remembers
// every call it was asked.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "marrowkit/exchanges/client.h"

namespace marrowkit::testing {

struct FakeExchangeScript {
  std::vector<exchanges::ExchangeMarket> markets;
  std::map<std::string, std::string> balances;
  std::vector<exchanges::ExchangeTrade> trades;
  exchanges::TransferList deposits, withdrawals;
  std::optional<std::map<std::string, bool>> capabilities;
  // Call name ("load_markets", "fetch_balance_totals", "fetch_my_trades",
  // "fetch_deposits", "fetch_withdrawals") → the error it raises.
  std::map<std::string, std::function<void()>> failures;
};

struct FakeExchangeCall {
  std::string name;
  std::optional<std::string> symbol;
  std::optional<std::int64_t> since;
  int limit = 0;
};

class FakeExchangeClient : public exchanges::ExchangeClient {
 public:
  explicit FakeExchangeClient(std::shared_ptr<FakeExchangeScript> script,
                              std::shared_ptr<std::vector<FakeExchangeCall>> calls = nullptr);
  std::vector<exchanges::ExchangeMarket> load_markets() override;
  std::map<std::string, std::string> fetch_balance_totals() override;
  std::vector<exchanges::ExchangeTrade> fetch_my_trades(const std::optional<std::string>& symbol,
                                             std::optional<std::int64_t> since, int limit) override;
  exchanges::TransferList fetch_deposits(std::optional<std::int64_t> since) override;
  exchanges::TransferList fetch_withdrawals(std::optional<std::int64_t> since) override;
  std::optional<std::map<std::string, bool>> capabilities() const override { return script_->capabilities; }

 private:
  void note(FakeExchangeCall call);
  std::shared_ptr<FakeExchangeScript> script_;
  std::shared_ptr<std::vector<FakeExchangeCall>> calls_;
};

// A library whose every class is a FakeExchangeClient over one script; it
// keeps the configs it was given.
class FakeExchangeLibrary : public exchanges::ExchangeLibrary {
 public:
  explicit FakeExchangeLibrary(std::shared_ptr<FakeExchangeScript> script) : script(std::move(script)) {}
  std::unique_ptr<exchanges::ExchangeClient> create(std::string_view class_id,
                                                    const exchanges::ClientConfig& config) const override;

  std::shared_ptr<FakeExchangeScript> script;
  std::shared_ptr<std::vector<FakeExchangeCall>> calls = std::make_shared<std::vector<FakeExchangeCall>>();
  mutable std::vector<std::pair<std::string, exchanges::ClientConfig>> made;
};

}  // namespace marrowkit::testing
