// The calculator routes: position sizing and the financial-independence
// projection. Pure computations: nothing is read or written, no switch
// guards them.

#include <cmath>

#include "marrowkit/calc/fi_tracker.h"
#include "marrowkit/calc/position_sizer.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

double number(const RequestContext& request, std::string_view key) {
  // The schema hands numbers on as doubles (whole ones may stay integers).
  Json value = body_value(request, key);
  if (value.is_double()) return value.as_double();
  if (value.is_int64()) return static_cast<double>(value.as_int64());
  return std::nan("");
}

Answer position_size(RequestContext& request) {
  Outcome sized = calc::fixed_fractional(number(request, "account"), number(request, "risk_pct"),
                                         number(request, "entry"), number(request, "stop"),
                                         number(request, "max_position_pct"));
  // The calculator's refusals (the stop at the entry) are the entry's.
  if (sized.is_conflict()) throw FinancialValidationError("entry", sized.conflict_sentence());
  return Answer::json(sized.answer());
}

Answer fi_projection(RequestContext& request) {
  Json income = body_value(request, "annual_income");
  std::optional<double> annual_income;
  if (!income.is_null()) annual_income = number(request, "annual_income");
  Json horizon = body_value(request, "horizon");
  return Answer::json(calc::analyze(number(request, "portfolio"), number(request, "monthly_save"),
                                    number(request, "annual_spend"), annual_income,
                                    number(request, "withdrawal_rate"), number(request, "real_return"),
                                    number(request, "volatility"),
                                    horizon.is_int64() ? static_cast<int>(horizon.as_int64()) : 0));
}

}  // namespace

Router calculator_router(const SharedEnv& env) {
  Router router(env);
  router.add({.method = "POST", .pattern = "/api/calculators/position-size", .body = &schemas::PositionSizeRequest,
              .handler = position_size});
  router.add({.method = "POST", .pattern = "/api/calculators/fi", .body = &schemas::FiRequest,
              .handler = fi_projection});
  return router;
}

}  // namespace marrowkit::service
