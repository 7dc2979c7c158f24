/*
 * Turns an imported history row into JSON and back, and builds the details and ids for
 * current-state imports and for linking an option to its captured event. Reading a row checks that
 * required fields are present and that each value has a usable JSON type; it does not judge
 * whether dates, event types or amounts make sense. Prices, fees and strikes travel as text.
 */
#include "marrowkit/wheel/import_row.h"

#include <cmath>
#include <limits>

#include "marrowkit/core/errors.h"
#include "marrowkit/wheel/record.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace app; }

namespace marrowkit::wheel {

namespace {

// A missing key and an explicit null count as the same, so the nulls to_json writes for unset
// fields read back as unset.
bool absent(const Json* value) { return value == nullptr || value->is_null(); }

// Being noreturn lets the number readers below end in a call to it without returning a value. A
// message reads "History row field 'quantity' is missing."
[[noreturn]] void refuse(std::string_view key, std::string_view problem) {
  throw InvalidValueError("History row field '" + std::string(key) + "' " + std::string(problem) +
                          ".");
}

}  // namespace

// Zero or less means that the row gave no multiplier. A stored 10 is used as it is; a stored 0
// gives 1 for buy_shares and OPTION_MULTIPLIER for any other event type.
std::int64_t ImportedHistoryEvent::effective_multiplier() const {
  if (multiplier > 0) return multiplier;
  return event_type == "buy_shares" ? 1 : OPTION_MULTIPLIER;
}

// Unset optional fields are written as null and not left out, so each row has the same keys. The
// multiplier is the stored one, not the effective one, so "not given" survives a round trip.
Json ImportedHistoryEvent::to_json() const {
  auto optional = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  JsonObject row;
  row["event_id"] = event_id;
  row["account_id"] = account_id;
  row["account_name"] = optional(account_name);
  row["broker"] = broker;
  row["event_type"] = event_type;
  row["event_date"] = event_date;
  row["quantity"] = quantity;
  row["price"] = price;
  row["fees"] = fees;
  row["multiplier"] = multiplier;
  row["option_ref"] = optional(option_ref);
  row["strike"] = optional(strike);
  row["expiry"] = optional(expiry);
  row["leg_group_id"] = optional(leg_group_id);
  row["source_name"] = source_name;
  row["row_number"] = row_number;
  return row;
}

// Throws InvalidValueError at the first field that does not fit, so no half-read event is
// returned. Keys it does not know are ignored.
ImportedHistoryEvent ImportedHistoryEvent::from_json(const Json& row) {
  if (!row.is_object()) throw InvalidValueError("A history row must be a map.");
  const JsonObject& object = row.get_object();
  // Required means present and not null; an empty string still passes.
  auto text = [&](std::string_view key, bool required) -> std::optional<std::string> {
    const Json* value = object.if_contains(key);
    if (absent(value)) {
      if (required) refuse(key, "is missing");
      return std::nullopt;
    }
    if (!value->is_string()) refuse(key, "is not text");
    return std::string(value->get_string());
  };
  // Text is passed on as written, so "1.10" keeps its last zero. Integers become their digits, and
  // doubles go through Decimal. NaN and infinity fall through to the refusal.
  auto number_text = [&](std::string_view key) -> std::optional<std::string> {
    const Json* value = object.if_contains(key);
    if (absent(value)) return std::nullopt;
    if (value->is_string()) return std::string(value->get_string());
    if (value->is_int64()) return std::to_string(value->get_int64());
    if (value->is_uint64()) return std::to_string(value->get_uint64());
    if (value->is_double() && std::isfinite(value->get_double()))
      return Decimal::from_double(value->get_double()).to_string();
    refuse(key, "is not a number");
  };
  // An absent optional field gives 0. Doubles and text are refused, even 5.0 or "5".
  auto whole = [&](std::string_view key, bool required) -> std::int64_t {
    const Json* value = object.if_contains(key);
    if (absent(value)) {
      if (required) refuse(key, "is missing");
      return 0;
    }
    if (value->is_int64()) return value->get_int64();
    // The range is checked before the cast, which would otherwise turn a large value negative:
    // 9223372036854775807 passes, 9223372036854775808 is refused.
    if (value->is_uint64() &&
        value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(value->get_uint64());
    refuse(key, "is not a whole number");
  };
  ImportedHistoryEvent event;
  // The dereference relies on the true argument: text() then either returns a value or throws.
  event.event_id = *text("event_id", true);
  event.account_id = *text("account_id", true);
  event.account_name = text("account_name", false);
  event.broker = text("broker", false).value_or("");
  event.event_type = *text("event_type", true);
  event.event_date = *text("event_date", true);
  event.quantity = whole("quantity", true);
  // A missing price or fee becomes "0", while a missing strike further down stays unset and so
  // differs from a strike of zero.
  event.price = number_text("price").value_or("0");
  event.fees = number_text("fees").value_or("0");
  event.multiplier = whole("multiplier", false);
  event.option_ref = text("option_ref", false);
  event.strike = number_text("strike");
  event.expiry = text("expiry", false);
  event.leg_group_id = text("leg_group_id", false);
  event.source_name = text("source_name", false).value_or("");
  event.row_number = whole("row_number", false);
  return event;
}

// Basis and fees are stored as decimal text, which avoids rounding through a double. The open
// option goes in as given, null included.
Json current_state_import_details(std::string_view import_id, std::int64_t shares,
                                  const Decimal& raw_basis, const Decimal& share_fees,
                                  const Json& open_option) {
  JsonObject details;
  details["import_id"] = import_id;
  details["shares"] = shares;
  details["raw_basis"] = decimal_text(raw_basis);
  details["share_fees"] = decimal_text(share_fees);
  details["open_option"] = open_option;
  details["scope"] = CURRENT_STATE_SCOPE;
  return details;
}

std::string linked_option_reference(std::string_view option_id) {
  std::string reference = "leg:";
  reference += option_id;
  return reference;
}

// Built from the two ids alone, with no clock or random part, so the same link gets the same id
// each time: "imp1" and "opt7" give "imp1:link:opt7".
std::string link_option_mutation_id(std::string_view import_id, std::string_view option_id) {
  std::string id(import_id);
  id += ":link:";
  id += option_id;
  return id;
}

// The reference is derived here from the option id, so option_id and option_ref cannot disagree.
Json link_option_reference_details(std::string_view account_id, std::string_view option_id,
                                   std::string_view import_id,
                                   std::string_view capture_event_id) {
  JsonObject provenance;
  provenance["source"] = PHONE_CAPTURE_LINK_SOURCE;
  provenance["import_id"] = import_id;
  provenance["capture_event_id"] = capture_event_id;
  JsonObject details;
  details["account_id"] = account_id;
  details["option_id"] = option_id;
  details["option_ref"] = linked_option_reference(option_id);
  // Moved in, so anything to be added to the provenance must be set before this line.
  details["provenance"] = std::move(provenance);
  return details;
}

}  // namespace marrowkit::wheel
