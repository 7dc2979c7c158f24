#pragma once
// What the import and phone-capture confirmations pass to the wheel ledger:
// one transaction-history row (ImportedHistoryEvent), and the details of the
// two event kinds they write themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::wheel {

// One validated transaction-history row, as import confirmation (and
// phone-capture confirmation) passes it to the history replay with the
// confirmation's import id. The option type and the ticker choose the record
// and are not read by the ledger.
struct ImportedHistoryEvent {
  std::string event_id;                       // the broker's id of the event
  std::string account_id;
  std::optional<std::string> account_name;
  std::string broker;                         // may be empty
  std::string event_type;                     // buy_shares, sell_put, sell_call, buy_to_close,
                                              // expired, assigned, called_away
  std::string event_date;                     // ISO day
  std::int64_t quantity = 0;                  // shares for buy_shares, contracts otherwise
  std::string price = "0";                    // decimal text, 0 or more, per share
  std::string fees = "0";                     // decimal text, 0 or more
  std::int64_t multiplier = 0;                // 0: 1 for buy_shares, 100 otherwise
  // Option events only.
  std::optional<std::string> option_ref;      // the broker's contract reference
  std::optional<std::string> strike;          // decimal text above 0
  std::optional<std::string> expiry;          // ISO day
  std::optional<std::string> leg_group_id;
  std::string source_name;                    // the file or source name
  std::int64_t row_number = 0;

  // The multiplier in force: `multiplier`, or 1 for buy_shares and 100
  // otherwise when it is 0.
  std::int64_t effective_multiplier() const;
  // The row as a map with the field names above (nulls for absent options).
  Json to_json() const;
  // Reads a row in that form; InvalidValueError naming the field when a
  // field is missing or of the wrong kind. (Validation of the values is the
  // import's; this only reads them.)
  static ImportedHistoryEvent from_json(const Json& row);
};

// The values of the two kinds that the import and phone-capture subsystems
// write (their events are appended with the mutation gate's event append).

// Details of an `import_current_state` event: {import_id, shares, raw_basis,
// share_fees, open_option (the imported option terms or null), scope
// "current_state_only"}; it carries no account_id.
Json current_state_import_details(std::string_view import_id, std::int64_t shares,
                                  const Decimal& raw_basis, const Decimal& share_fees,
                                  const Json& open_option);
inline constexpr std::string_view CURRENT_STATE_SCOPE = "current_state_only";
inline constexpr std::string_view CURRENT_STATE_IMPORT_SOURCE = "csv-import";

// The reference a phone capture links to an open leg: "leg:<option id>".
std::string linked_option_reference(std::string_view option_id);
// The mutation id of a `link_option_reference` event: "<import id>:link:<option id>".
std::string link_option_mutation_id(std::string_view import_id, std::string_view option_id);
// Details of a `link_option_reference` event: {account_id, option_id,
// option_ref, provenance {source "phone-capture-link", import_id, capture_event_id}}.
Json link_option_reference_details(std::string_view account_id, std::string_view option_id,
                                   std::string_view import_id, std::string_view capture_event_id);
inline constexpr std::string_view PHONE_CAPTURE_LINK_SOURCE = "phone-capture-link";

}  // namespace marrowkit::wheel
