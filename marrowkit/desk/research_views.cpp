#include "marrowkit/desk/research_views.h"

#include <mutex>
#include <utility>

#include "marrowkit/desk/fields.h"

namespace marrowkit::desk {

namespace {

std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}

ResearchViewsSource& installed_source() {
  static ResearchViewsSource source;
  return source;
}

std::string account_of(const JsonObject& item) {
  std::string account = text_member(item, "account_id");
  return account.empty() ? std::string("default") : account;
}

}  // namespace

ResearchViews empty_research_views() {
  JsonObject review;
  for (std::string_view queue : RESEARCH_QUEUES) review[queue] = JsonArray{};
  review["rules"] = JsonObject{};
  review["effects"] = JsonObject{};
  return {Json(std::move(review)), Json(JsonObject{{"themes", JsonArray{}}}),
          Json(JsonObject{{"review_flags", JsonArray{}}}), Json(nullptr)};
}

void set_research_views_source(ResearchViewsSource source) {
  std::lock_guard lock(source_mutex());
  installed_source() = std::move(source);
}

std::vector<HeldPosition> held_positions(const Json& control_room, const std::set<std::string, std::less<>>& exclude_tickers) {
  std::set<HeldPosition> held;
  const JsonArray* rows = control_room.is_object() ? array_member(control_room.get_object(), "wheel_positions") : nullptr;
  if (rows) {
    for (const Json& row : *rows) {
      if (!row.is_object()) continue;
      const JsonObject& fields = row.get_object();
      const std::string ticker = text_member(fields, "ticker");
      if (ticker.empty() || exclude_tickers.contains(ticker)) continue;
      held.insert({ticker, account_of(fields)});
      for (std::string_view list : {"lots", "share_lots", "open_options"}) {
        if (const JsonArray* items = array_member(fields, list)) {
          for (const Json& item : *items) {
            if (item.is_object()) held.insert({ticker, account_of(item.get_object())});
          }
        }
      }
    }
  }
  return {held.begin(), held.end()};
}

JsonObject weekly_review_research_keys(const Json& control_room, const std::set<std::string, std::less<>>& exclude_tickers,
                                       Date as_of) {
  ResearchViewsSource source;
  {
    std::lock_guard lock(source_mutex());
    source = installed_source();
  }
  const ResearchViews views = source ? source(held_positions(control_room, exclude_tickers), as_of)
                                     : empty_research_views();
  JsonObject keys;
  keys["research_review"] = views.research_review;
  keys["theme_exposure"] = views.theme_exposure;
  keys["evidence_coverage"] = views.evidence_coverage;
  keys["research_recovery_notice"] = views.recovery_notice;
  return keys;
}

}  // namespace marrowkit::desk
