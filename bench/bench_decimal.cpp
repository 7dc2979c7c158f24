// Decimal reading and storage text over a realistic mix of amounts: share and
// option prices, premiums, fees, share counts, coin quantities with eight
// places, large account values, negatives, exponents and a few underscores.
// The figure to watch is the time per value (target: under 2 µs for reading
// plus decimal_text).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/app/validation.h"

namespace marrowkit { using namespace core; }

namespace {

using marrowkit::Decimal;
using marrowkit::Json;

std::string with_places(std::int64_t units, int places) {
  const std::string digits = std::to_string(units < 0 ? -units : units);
  std::string out;
  if (units < 0) out.push_back('-');
  const std::size_t p = places > 0 ? static_cast<std::size_t>(places) : 0;
  if (p == 0) return out.append(digits);
  if (digits.size() <= p) {
    out.append("0.").append(p - digits.size(), '0').append(digits);
  } else {
    out.append(digits, 0, digits.size() - p).append(".").append(digits, digits.size() - p);
  }
  return out;
}

std::vector<std::string> amount_texts(std::size_t count) {
  std::mt19937_64 rng(20261016);
  auto pick = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  std::vector<std::string> out;
  out.reserve(count);
  while (out.size() < count) {
    switch (pick(0, 9)) {
      case 0:  // share price, cents
        out.push_back(with_places(pick(100, 99999999), 2));
        break;
      case 1:  // option premium, four places
        out.push_back(with_places(pick(1, 999999), 4));
        break;
      case 2:  // fees
        out.push_back(with_places(pick(0, 2000), 2));
        break;
      case 3:  // share counts
        out.push_back(std::to_string(pick(1, 10000)));
        break;
      case 4:  // coin quantity, eight places
        out.push_back(with_places(pick(1, 5000000000), 8));
        break;
      case 5:  // account values
        out.push_back(with_places(pick(1000000, 99999999999), 2));
        break;
      case 6:  // realised P&L, either sign
        out.push_back(with_places(pick(-5000000, 5000000), 2));
        break;
      case 7:  // long double-derived texts
        out.push_back(with_places(pick(1, 999999999999999), 15));
        break;
      case 8:  // exponent forms
        out.push_back(std::to_string(pick(1, 999)) + "e" + std::to_string(pick(-6, 3)));
        break;
      default:  // grouped by underscores, blanks around
        out.emplace_back(" ");
        out.back().append(std::to_string(pick(1, 999))).append("_").append(std::to_string(pick(100, 999)));
        out.back().append(".").append(std::to_string(pick(10, 99))).append(" ");
        break;
    }
  }
  return out;
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> values = amount_texts(4096);
  return values;
}

void set_counters(benchmark::State& state, std::size_t per_iteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
  state.counters["per_value"] = benchmark::Counter(
      static_cast<double>(per_iteration), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Reading the text plus its storage text at four places.
void BM_ParseAndDecimalText(benchmark::State& state) {
  const auto& values = texts();
  for (auto _ : state) {
    for (const auto& text : values) {
      const Decimal d = Decimal::parse(text);
      std::string out = marrowkit::app::decimal_text(d, 4);
      benchmark::DoNotOptimize(out);
    }
  }
  set_counters(state, values.size());
}
BENCHMARK(BM_ParseAndDecimalText);

// The same from JSON values, as records hold them (text and doubles).
void BM_JsonDecimalText(benchmark::State& state) {
  std::vector<Json> values;
  std::mt19937_64 rng(7);
  for (const auto& text : texts()) {
    if (rng() % 4 == 0) {
      values.emplace_back(Decimal::parse(text).to_double());
    } else {
      values.emplace_back(text);
    }
  }
  for (auto _ : state) {
    for (const auto& value : values) {
      std::string out = marrowkit::app::decimal_text(value, 4);
      benchmark::DoNotOptimize(out);
    }
  }
  set_counters(state, values.size());
}
BENCHMARK(BM_JsonDecimalText);

// Validated input: decimal_value at the default bounds and step.
void BM_DecimalValue(benchmark::State& state) {
  std::vector<Json> values;
  for (const auto& text : texts()) {
    const Decimal d = Decimal::parse(text);
    if (d > 0 && d <= 1000000000) values.emplace_back(text);
  }
  for (auto _ : state) {
    for (const auto& value : values) {
      Decimal d = marrowkit::app::decimal_value(value, "price");
      benchmark::DoNotOptimize(d);
    }
  }
  set_counters(state, values.size());
}
BENCHMARK(BM_DecimalValue);

// Arithmetic of a basis computation: sum, product and a division.
void BM_Arithmetic(benchmark::State& state) {
  std::vector<Decimal> values;
  for (const auto& text : texts()) values.push_back(Decimal::parse(text));
  const Decimal hundred(100);
  for (auto _ : state) {
    Decimal total;
    for (const auto& v : values) total += v * hundred / Decimal(3);
    benchmark::DoNotOptimize(total);
  }
  set_counters(state, values.size());
}
BENCHMARK(BM_Arithmetic);

}  // namespace

BENCHMARK_MAIN();
