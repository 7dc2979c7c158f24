/*
 * Builds the ticker field: text is rewritten by normalize_ticker, refused with TICKER_MESSAGE, and
 * also held to TICKER_PATTERN.
 */
#include "marrowkit/service/schema.h"

#include "marrowkit/app/validation.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

Field ticker(std::string name) {
  return normalised(std::move(name), [](std::string_view text) { return app::normalize_ticker(text); },
                    std::string(app::TICKER_MESSAGE))
      .matching(std::string(app::TICKER_PATTERN));
}

}  // namespace marrowkit::service
