/*
 * Reduces wheel option sales and journal option rows to one comparable key, so that a trade
 * recorded in both places can be kept from counting twice. Wheel events pass through
 * add_wheel_fingerprints into a sorted set; journal rows get their key inside
 * eligible_journal_rows and are looked up in that set. Both sides format numbers with
 * fingerprint_number, and the keys match only while they share it. The set has to be built before
 * the rows are split.
 */
#include "marrowkit/journal/selectors.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/event_kinds.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::journal {

using namespace marrowkit::wheel;

namespace {

// Events of other kinds are skipped by add_wheel_fingerprints. A kind added here must end in
// sell_call if it is a call, because the suffix test there reads anything else as a put.
constexpr std::array<std::string_view, 4> kFingerprintedKinds = {
    event_kind::sell_put, event_kind::sell_call, event_kind::import_sell_put,
    event_kind::import_sell_call};

std::optional<std::string> number_of(const JsonObject& object, std::string_view key) {
  const Json* value = find_member(object, key);
  if (value == nullptr) return std::nullopt;
  return fingerprint_number(*value);
}

// Numbers and numeric text meet in one double, so a stored 0.6 and "0.6" give the same key. Text
// that does not parse gives nothing rather than zero.
std::optional<double> as_double(const Json& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case boost::json::kind::double_:
      return value.get_double();
    case boost::json::kind::string: {
      std::string_view text = value.get_string();
      if (text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos) return std::nullopt;
      Decimal parsed;
      if (Decimal::try_parse(text, parsed) != Decimal::ParseStatus::ok) return std::nullopt;
      return parsed.to_double();
    }
    default:
      return std::nullopt;  // null, boolean, object, array
  }
}

}  // namespace

std::optional<std::string> fingerprint_number(const Json& value) {
  std::optional<double> number = as_double(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  if (*number == 0.0) number = 0.0;  // no "-0.0000"
  // to_chars with a precision is correctly rounded on the exact binary value.
  std::array<char, 400> buffer{};
  // Fixed notation of the largest double takes 309 digits before the point, plus a sign, the point
  // and four decimals: 315 characters, which the 400 in the buffer can hold.
  auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), *number, std::chars_format::fixed, 4);
  if (error != std::errc{}) return std::nullopt;
  return std::string(buffer.data(), end);
}

FingerprintSet wheel_fingerprints(const JsonObject& wheels) {
  FingerprintSet fingerprints;
  for (const auto& [ticker, wheel] : wheels) add_wheel_fingerprints(fingerprints, ticker, wheel);
  return fingerprints;
}

void add_wheel_fingerprints(FingerprintSet& fingerprints, std::string_view ticker, const Json& wheel) {
  if (!wheel.is_object()) return;
  for (const Json& event : wheel::WheelRecordView(wheel.get_object()).events_or_empty()) {
    if (!event.is_object()) continue;
    std::string_view kind = text_view_or_empty(event.get_object(), "event");
    if (!kind_in(kFingerprintedKinds, kind)) continue;
    const Json* details = find_member(event.get_object(), "details");
    if (details == nullptr || !details->is_object()) continue;
    const JsonObject& d = details->get_object();
    auto contracts = number_of(d, "contracts");
    auto premium = number_of(d, "premium");
    auto strike = number_of(d, "strike");
    std::string_view expiry = text_view_or_empty(d, "expiry");
    if (!contracts || !premium || !strike || expiry.empty()) continue;
    // Two sales with the same terms collapse into one set entry, which is enough because the
    // lookup asks only whether a match exists.
    fingerprints.insert(Fingerprint{std::string(ticker), kind.ends_with("sell_call") ? "call" : "put",
                                    *contracts, *premium, *strike, std::string(expiry)});
  }
}

std::optional<Fingerprint> journal_duplicate_fingerprint(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  const JsonObject& r = row.get_object();
  if (text_view_or_empty(r, "instrument") != "option") return std::nullopt;
  std::string side = ascii_lower(text_view_or_empty(r, "side"));
  std::string type;
  // A substring test accepts labels beyond the canonical sides: "Covered CALL" is lowered and
  // gives a call. A label holding both words counts as a call, since that is tried first.
  if (side.find("call") != std::string::npos) {
    type = "call";
  } else if (side.find("put") != std::string::npos) {
    type = "put";
  } else {
    return std::nullopt;
  }
  auto contracts = number_of(r, "qty");
  auto premium = number_of(r, "open_price");
  auto strike = number_of(r, "strike");
  std::string_view expiry = text_view_or_empty(r, "expiry");
  if (!contracts || !premium || !strike || expiry.empty()) return std::nullopt;
  return Fingerprint{
      std::string(text_view_or_empty(r, "ticker")), type, *contracts, *premium, *strike, std::string(expiry)};
}

JournalSelection eligible_journal_rows(const JsonArray& rows, const FingerprintSet& wheel_fingerprints) {
  JournalSelection selection;
  for (const Json& row : rows) {
    if (!row.is_object()) {
      JsonObject excluded;
      // A bare value has no place for a reason key, so it is wrapped under "row".
      excluded["row"] = row;
      excluded[AGGREGATE_EXCLUDED_REASON_KEY] = JOURNAL_NEEDS_REVIEW_REASON;
      selection.excluded.emplace_back(std::move(excluded));
      continue;
    }
    const JsonObject& r = row.get_object();
    // The fingerprint is computed only for a row that passed the two tests before it. A row that
    // gives none, such as a stock row, has nothing to match and stays eligible.
    const char* reason = nullptr;
    if (text_view_or_empty(r, "review_status") != "ok") {
      reason = JOURNAL_NEEDS_REVIEW_REASON;
    } else if (!text_view_or_empty(r, "linked_wheel_event_id").empty() || text_view_or_empty(r, "source") == "wheel") {
      reason = JOURNAL_WHEEL_DERIVED_REASON;
    } else if (auto fingerprint = journal_duplicate_fingerprint(row);
               fingerprint && wheel_fingerprints.count(*fingerprint) > 0) {
      reason = JOURNAL_POSSIBLE_DUPLICATE_REASON;
    }
    if (reason == nullptr) {
      selection.eligible.push_back(row);
    } else {
      JsonObject copy = r;
      copy[AGGREGATE_EXCLUDED_REASON_KEY] = reason;
      selection.excluded.emplace_back(std::move(copy));
    }
  }
  return selection;
}

}  // namespace marrowkit::journal
