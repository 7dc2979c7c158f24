/*
 * Converts the case of UTF-8 text through ICU, with both public functions handing their ICU call
 * to one shared routine. It tries a roomy buffer, repeats once with the length ICU reports if that
 * was too small, and returns a copy of the input when the map or the conversion fails.
 */
#include "marrowkit/core/unicode.h"

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <memory>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One case map per thread (a UCaseMap is not shareable between threads).
UCaseMap* case_map() {
  // Opened on a thread's first call and closed when that thread ends.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  }();
  return map.get();
}

template <typename Op>
std::string convert(std::string_view text, Op op) {
  if (text.empty()) return {};
  UCaseMap* map = case_map();
  if (!map) return std::string(text);
  // The 7 bytes of "straße" get 7 * 3 + 8 = 29.
  std::string out(text.size() * 3 + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = op(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                      static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length) + 1, '\0');
    // ICU calls return at once when the status already holds an error, so it is cleared first.
    status = U_ZERO_ERROR;
    length = op(map, out.data(), static_cast<int32_t>(out.size()), text.data(), static_cast<int32_t>(text.size()),
                &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

std::string case_fold(std::string_view text) { return convert(text, ucasemap_utf8FoldCase); }
std::string unicode_upper(std::string_view text) { return convert(text, ucasemap_utf8ToUpper); }

}  // namespace marrowkit::core
