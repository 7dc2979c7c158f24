/*
 * Plays an exchange from a shared script. Each load or fetch first goes through note, which logs
 * the call and may throw, and only then reads the script, so a failed call is still on record. The
 * library gives every client it creates the same script and log, so a test can change answers or
 * inspect calls after the clients exist.
 */
#include "tests/support/fake_exchange.h"

#include <algorithm>

namespace marrowkit::testing {

// A missing log is replaced by a fresh one, so note can append without a null check.
FakeExchangeClient::FakeExchangeClient(std::shared_ptr<FakeExchangeScript> script,
                                       std::shared_ptr<std::vector<FakeExchangeCall>> calls)
    : script_(std::move(script)), calls_(calls ? std::move(calls) : std::make_shared<std::vector<FakeExchangeCall>>()) {}

void FakeExchangeClient::note(FakeExchangeCall call) {
  // Copied first because the lookup below still needs the name after the call has been moved away.
  const std::string name = call.name;
  calls_->push_back(std::move(call));
  auto it = script_->failures.find(name);
  if (it != script_->failures.end()) it->second();
}

std::vector<exchanges::ExchangeMarket> FakeExchangeClient::load_markets() {
  note({"load_markets", std::nullopt, std::nullopt, 0});
  return script_->markets;
}

std::map<std::string, std::string> FakeExchangeClient::fetch_balance_totals() {
  note({"fetch_balance_totals", std::nullopt, std::nullopt, 0});
  return script_->balances;
}

std::vector<exchanges::ExchangeTrade> FakeExchangeClient::fetch_my_trades(const std::optional<std::string>& symbol,
                                                               std::optional<std::int64_t> since, int limit) {
  note({"fetch_my_trades", symbol, since, limit});
  std::vector<exchanges::ExchangeTrade> found;
  for (const auto& trade : script_->trades) {
    if (symbol && trade.symbol != *symbol) continue;
    // A trade without a timestamp passes this filter and sorts as 0.
    if (since && trade.timestamp && *trade.timestamp < *since) continue;
    found.push_back(trade);
  }
  // Sorted before the cut so that the limit keeps the oldest: timestamps 30, 10, 20 with limit 2
  // give 10 and 20.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.timestamp.value_or(0) < b.timestamp.value_or(0); });
  if (static_cast<int>(found.size()) > limit) found.resize(limit);
  return found;
}

exchanges::TransferList FakeExchangeClient::fetch_deposits(std::optional<std::int64_t> since) {
  note({"fetch_deposits", std::nullopt, since, 0});
  return script_->deposits;
}

exchanges::TransferList FakeExchangeClient::fetch_withdrawals(std::optional<std::int64_t> since) {
  note({"fetch_withdrawals", std::nullopt, since, 0});
  return script_->withdrawals;
}

std::unique_ptr<exchanges::ExchangeClient> FakeExchangeLibrary::create(std::string_view class_id,
                                                                   const exchanges::ClientConfig& config) const {
  made.emplace_back(std::string(class_id), config);
  return std::make_unique<FakeExchangeClient>(script, calls);
}

}  // namespace marrowkit::testing
