/*
 * Holds the route tables, looks up values in a request and decides whether a path fits a pattern.
 * Switch names pass through require_feature on construction and on add, so an unknown one stops
 * the building of the routes, before a request can meet it. match_pattern yields name and value
 * pairs in the form RequestContext::Source carries them, where path_param finds them by name.
 */
#include "marrowkit/service/router.h"

#include <stdexcept>

#include "marrowkit/service/features.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

Router::Router(SharedEnv env, std::vector<std::string> features) : env_(std::move(env)) {
  if (!env_) throw std::logic_error("A router is built without the Env its requests see.");
  for (const auto& name : features) features_.push_back(require_feature(name));
}

Router& Router::add(Route route) {
  // Runs before the append, so a route with an unknown switch throws and leaves the list as it
  // was.
  for (auto& name : route.features) name = require_feature(name);
  routes_.push_back(std::move(route));
  return *this;
}

RequestContext::RequestContext(Source source) : source_(std::move(source)) {
  if (!source_.env) throw std::logic_error("A request is read without the Env of its route.");
}

std::optional<std::string> RequestContext::query(std::string_view name) const {
  for (const auto& [key, value] : source_.query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

const std::string& RequestContext::path_param(std::string_view name) const {
  // Static, so the reference returned for a missing name stays valid after the call.
  static const std::string empty;
  for (const auto& [key, value] : source_.path_params) {
    if (key == name) return value;
  }
  return empty;
}

std::shared_mutex& request_exclusion() {
  static std::shared_mutex mutex;
  return mutex;
}

// p walks the pattern and q the path. With "/api/portfolio/{ticker}/shares" and
// "/api/portfolio/KO/shares" both reach 15, the parameter takes characters 15 and 16, "KO", and
// "/shares" must then match literally.
bool match_pattern(std::string_view pattern, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* params) {
  std::vector<std::pair<std::string, std::string>> found;
  std::size_t p = 0;
  std::size_t q = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '{') {
      std::size_t close = pattern.find('}', p);
      std::string_view spec = pattern.substr(p + 1, close - p - 1);
      bool rest = spec.ends_with(":path");
      std::string name(rest ? spec.substr(0, spec.size() - 5) : spec);
      std::size_t end = rest ? path.size() : path.find('/', q);
      if (end == std::string_view::npos) end = path.size();
      if (end == q) return false;  // a parameter is never empty
      found.emplace_back(std::move(name), std::string(path.substr(q, end - q)));
      q = end;
      p = close + 1;
      continue;
    }
    if (q >= path.size() || path[q] != pattern[p]) return false;
    ++p;
    ++q;
  }
  if (q != path.size()) return false;
  // Filled only on a full match; a failed attempt leaves the caller's list untouched.
  if (params) *params = std::move(found);
  return true;
}

}  // namespace marrowkit::service
