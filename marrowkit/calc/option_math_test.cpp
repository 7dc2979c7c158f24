/*
 * Checks the option pricing against fixed figures and against relations that hold whatever the
 * figures are: put-call parity, and each sensitivity as a numerical derivative of the price. The
 * shared kMarkets table feeds both relation tests, so a row added there is covered by the two at
 * once. The remaining tests pin the handling of degenerate input and of the side, the JSON key
 * order and the choice of the mark.
 */
#include "marrowkit/calc/option_math.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::calc {
namespace {

// The tolerances are half a unit of the last decimal given, so each figure must round to the one
// written here.
TEST(BsGreeks, AtTheMoneyCallAndPutMatchTheReferenceFigures) {
  const Greeks call = bs_greeks(100, 100, 1, 0.2, RISK_FREE_RATE, "call");
  EXPECT_NEAR(call.price, 10.0291, 5e-5);
  EXPECT_NEAR(call.delta, 0.6217, 5e-5);
  EXPECT_NEAR(call.gamma, 0.01901, 5e-6);
  EXPECT_NEAR(call.vega, 0.3802, 5e-5);
  EXPECT_NEAR(call.theta_day, -0.0164, 5e-5);
  EXPECT_NEAR(call.rho, 0.5214, 5e-5);

  const Greeks put = bs_greeks(100, 100, 1, 0.2, RISK_FREE_RATE, "put");
  EXPECT_NEAR(put.price, 5.9160, 5e-5);
  EXPECT_NEAR(put.delta, -0.3783, 5e-5);
  // Parity gives the same number: 100 - 100 * e^(-0.042) = 100 - 95.887 = 4.113.
  EXPECT_NEAR(call.price - put.price, 4.1130, 5e-5);
}

// The textbook example: S 42, K 40, r 10 %, sigma 20 %, six months gives a
// call of 4.76 and a put of 0.81.
TEST(BsGreeks, TextbookExample) {
  const Greeks call = bs_greeks(42, 40, 0.5, 0.2, 0.1, "call");
  const Greeks put = bs_greeks(42, 40, 0.5, 0.2, 0.1, "put");
  EXPECT_NEAR(call.price, 4.7594, 5e-4);
  EXPECT_NEAR(put.price, 0.8086, 5e-4);
  EXPECT_NEAR(call.delta, 0.7791, 5e-4);
}

struct Market {
  double S, K, T, sigma, r;
};

// The rows include a zero and a negative rate, an expiry of one week, a volatility above 1, and
// strikes on both sides of the price.
const Market kMarkets[] = {
    {100, 100, 1, 0.2, RISK_FREE_RATE}, {42, 40, 0.5, 0.2, 0.1},  {250, 180, 30 / 365.0, 0.6, 0.042},
    {18.5, 25, 2.0, 0.35, 0.0},         {5, 4.5, 7 / 365.0, 1.2, 0.05}, {1000, 1200, 0.25, 0.15, -0.01},
};

TEST(BsGreeks, PutCallParityHoldsAcrossMarkets) {
  for (const Market& m : kMarkets) {
    const Greeks call = bs_greeks(m.S, m.K, m.T, m.sigma, m.r, OptionSide::call);
    const Greeks put = bs_greeks(m.S, m.K, m.T, m.sigma, m.r, OptionSide::put);
    const double discount = std::exp(-m.r * m.T);
    // Rounding errors grow with the size of the prices subtracted, so the tolerance follows S:
    // 1e-7 at 100 and 1e-6 at 1000.
    const double tolerance = 1e-9 * m.S;
    EXPECT_NEAR(call.price - put.price, m.S - m.K * discount, tolerance) << m.S << "/" << m.K;
    EXPECT_NEAR(call.delta - put.delta, 1.0, 1e-12);
    EXPECT_NEAR(call.gamma, put.gamma, 1e-15);
    EXPECT_NEAR(call.vega, put.vega, 1e-15);
    // d/dt and d/dr of S − K·e^(−rT), in the units of theta_day and rho.
    EXPECT_NEAR(call.theta_day - put.theta_day, -m.r * m.K * discount / 365.0, 1e-12);
    EXPECT_NEAR(call.rho - put.rho, m.K * m.T * discount / 100.0, 1e-10);
    EXPECT_GE(call.price, 0.0);
    EXPECT_GE(put.price, 0.0);
  }
}

// Each sensitivity against a central difference of the price, in its own
// unit: per unit of S, per volatility point, per rate point, per calendar day.
TEST(BsGreeks, SensitivitiesAreTheDerivativesOfThePrice) {
  for (const Market& m : kMarkets) {
    for (const OptionSide side : {OptionSide::call, OptionSide::put}) {
      // The strike and side stay fixed while the other four inputs can be shifted one at a time.
      auto price = [&](double S, double T, double sigma, double r) {
        return bs_greeks(S, m.K, T, sigma, r, side).price;
      };
      const Greeks g = bs_greeks(m.S, m.K, m.T, m.sigma, m.r, side);
      // The step follows S and is wider than h below, because gamma divides by its square and a
      // tiny step would magnify rounding noise in the prices. At S = 100 it is 0.01.
      const double hs = m.S * 1e-4;
      const double delta = (price(m.S + hs, m.T, m.sigma, m.r) - price(m.S - hs, m.T, m.sigma, m.r)) / (2 * hs);
      const double gamma = (price(m.S + hs, m.T, m.sigma, m.r) - 2 * g.price +
                            price(m.S - hs, m.T, m.sigma, m.r)) / (hs * hs);
      const double h = 1e-5;
      const double vega = (price(m.S, m.T, m.sigma + h, m.r) - price(m.S, m.T, m.sigma - h, m.r)) / (2 * h) / 100;
      const double rho = (price(m.S, m.T, m.sigma, m.r + h) - price(m.S, m.T, m.sigma, m.r - h)) / (2 * h) / 100;
      // Keeps T - ht above 0, since a degenerate T would turn the difference into NaN. The
      // shortest expiry here, 7 / 365 = 0.019, still leaves the full step of 1e-5.
      const double ht = std::min(h, m.T / 10);
      // The minus sign is there because T shrinks as calendar time passes.
      const double theta_day = -(price(m.S, m.T + ht, m.sigma, m.r) - price(m.S, m.T - ht, m.sigma, m.r)) / (2 * ht) / 365;
      const std::string where = std::to_string(m.S) + (side == OptionSide::call ? " call" : " put");
      EXPECT_NEAR(g.delta, delta, 1e-6) << where;
      // The tolerance is absolute up to a gamma of 1 and relative above it.
      EXPECT_NEAR(g.gamma, gamma, 1e-4 * std::max(1.0, std::fabs(g.gamma))) << where;
      EXPECT_NEAR(g.vega, vega, 1e-6 * m.S) << where;
      EXPECT_NEAR(g.rho, rho, 1e-6 * m.K) << where;
      EXPECT_NEAR(g.theta_day, theta_day, 1e-6 * m.S) << where;
    }
  }
}

TEST(BsGreeks, DegenerateInputsGiveNaNWhateverTheSide) {
  const Market degenerate[] = {{100, 100, 0, 0.2, 0.042}, {100, 100, 1, 0, 0.042},
                               {0, 100, 1, 0.2, 0.042},   {100, -5, 1, 0.2, 0.042},
                               {100, 100, -1, 0.2, 0.042}};
  for (const Market& m : degenerate) {
    // "straddle" must not throw here: the numbers are rejected before the side is parsed.
    for (const char* side : {"call", "put", "straddle"}) {
      const Greeks g = bs_greeks(m.S, m.K, m.T, m.sigma, m.r, side);
      EXPECT_FALSE(g.priced());
      for (const double value : {g.price, g.delta, g.gamma, g.theta_day, g.vega, g.rho}) {
        EXPECT_TRUE(std::isnan(value)) << side;
      }
    }
  }
  // A valid call must count as priced, or a function that gave NaN for everything would pass the
  // loop above.
  EXPECT_TRUE(bs_greeks(100, 100, 1, 0.2, 0.042, "call").priced());
}

TEST(BsGreeks, SideIsTrimmedAndCaseFreeAndAnythingElseIsAPlainRefusal) {
  const double call = bs_greeks(100, 100, 1, 0.2, 0.042, "call").price;
  EXPECT_EQ(bs_greeks(100, 100, 1, 0.2, 0.042, "  CALL\t").price, call);
  EXPECT_EQ(bs_greeks(100, 100, 1, 0.2, 0.042, "Put").price,
            bs_greeks(100, 100, 1, 0.2, 0.042, OptionSide::put).price);
  for (const char* side : {"", "calls", "c", "straddle"}) {
    // A call that returns is a failure, and so is a FinancialValidationError: that handler stands
    // first so that such an error is not accepted by the one for InvalidValueError.
    try {
      bs_greeks(100, 100, 1, 0.2, 0.042, side);
      ADD_FAILURE() << side;
    } catch (const FinancialValidationError&) {
      ADD_FAILURE() << "a plain refusal, not a field refusal: " << side;
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), "side must be 'call' or 'put'");
    }
  }
}

TEST(GreeksJson, ListsTheSixValuesInOrder) {
  const Json answer = greeks_json(bs_greeks(100, 100, 1, 0.2, RISK_FREE_RATE, "call"));
  std::string keys;
  for (const auto& member : answer.as_object()) keys += std::string(member.key()) + " ";
  EXPECT_EQ(keys, "price delta gamma theta_day vega rho ");
  EXPECT_NEAR(answer.at("price").as_double(), 10.0291, 5e-5);
}

TEST(MidPrice, QuotesLastAndNothing) {
  struct Case {
    double bid, ask, last, expected;
  };
  // Equal bid and ask still count as a quote. A crossed pair, a zero side and a negative bid each
  // fall back to last.
  const Case cases[] = {
      {1.00, 1.20, 0, 1.10},   {1.20, 1.00, 1.05, 1.05}, {1.10, 1.10, 0, 1.10},
      {0, 1.20, 0.9, 0.9},     {1.0, 0, 0.7, 0.7},       {-1.0, 1.2, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(mid_price(c.bid, c.ask, c.last), c.expected) << c.bid << "/" << c.ask;
  }
  // The omitted last defaults to 0, which does not count as a price. Neither does the -1 in the
  // next line, and a NaN bid ends the same way.
  EXPECT_TRUE(std::isnan(mid_price(0, 1.20)));
  EXPECT_TRUE(std::isnan(mid_price(1.20, 1.00, -1.0)));
  EXPECT_TRUE(std::isnan(mid_price(std::nan(""), 1.0)));
}

TEST(YearsToExpiry, IsCalendarDaysOver365) {
  EXPECT_DOUBLE_EQ(years_to_expiry(365), 1.0);
  EXPECT_DOUBLE_EQ(years_to_expiry(30), 30.0 / 365.0);
}

}  // namespace
}  // namespace marrowkit::calc
