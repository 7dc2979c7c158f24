/*
 * Turns decimal values into the text and JSON figures of the read models, and leg timestamps into
 * calendar days. The JSON writers build on the text writers, and an empty optional becomes JSON
 * null, so a missing value stays distinct from "0.00".
 */
#include "marrowkit/portfolio/figures.h"

#include <chrono>

#include "marrowkit/app/validation.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::portfolio {

Decimal rounded(const Decimal& value, int places) { return value.round_places(places, Rounding::half_up); }
Decimal money_rounded(const Decimal& value) { return rounded(value, MONEY_PLACES); }
Decimal ratio_rounded(const Decimal& value) { return rounded(value, RATIO_PLACES); }

std::string money_figure(const Decimal& value) { return fixed_text(value, MONEY_PLACES); }
std::string price_figure(const Decimal& value) { return fixed_text(value, PRICE_PLACES); }
std::string ratio_figure(const Decimal& value) { return fixed_text(value, RATIO_PLACES); }

Json money_json(const std::optional<Decimal>& value) {
  return value ? Json(money_figure(*value)) : Json(nullptr);
}
Json price_json(const std::optional<Decimal>& value) {
  return value ? Json(price_figure(*value)) : Json(nullptr);
}
Json ratio_json(const std::optional<Decimal>& value) {
  return value ? Json(ratio_figure(*value)) : Json(nullptr);
}

std::string count_text(const Decimal& value) { return value.trimmed().to_string(); }

std::optional<Date> expiry_day(std::optional<std::string_view> expiry) {
  if (!expiry) return std::nullopt;
  // Text such as "2026-07-17T00:00" is cut to "2026-07-17" before parsing.
  return app::parse_iso_date(expiry->substr(0, 10));
}

std::optional<Date> opened_day(std::optional<std::string_view> opened_at) {
  if (!opened_at) return std::nullopt;
  if (opened_at->find('T') != std::string_view::npos) {
    try {
      // The local day can differ from the date written in the text when the timestamp falls near
      // midnight in another zone, so the first ten characters are not enough here.
      return app::local_day(*opened_at);
    } catch (const InvalidValueError&) {
      return std::nullopt;
    }
  }
  return app::parse_iso_date(opened_at->substr(0, 10));
}

std::int64_t days_between(Date from, Date to) {
  // Calendar dates cannot be subtracted directly, so both become day counts: 2026-07-01 to
  // 2026-07-17 gives 16.
  return (std::chrono::sys_days(to) - std::chrono::sys_days(from)).count();
}

}  // namespace marrowkit::portfolio
