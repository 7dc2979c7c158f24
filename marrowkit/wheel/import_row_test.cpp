/*
 * Checks that a history row keeps its values when read from JSON and written back, that the
 * default multiplier follows the event type, and that the link and current-state builders give
 * exact ids and details. The builder checks compare whole objects with literal JSON, so a renamed,
 * added or dropped key fails them.
 */
#include "marrowkit/wheel/import_row.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/wheel/event_kinds.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::wheel {
namespace {

Json parse(std::string_view text) { return parse_json_or_throw(text); }

TEST(WheelImportedHistoryEvent, ReadsAndWritesItsFields) {
  const Json row = parse(R"({"event_id":"T-1","account_id":"U123","account_name":null,"broker":"ibkr",
      "event_type":"sell_put","event_date":"2026-01-02","quantity":1,"price":"1.50","fees":1.25,
      "multiplier":0,"option_ref":"ABC 260116P20","strike":"20","expiry":"2026-01-16",
      "leg_group_id":null,"source_name":"history.csv","row_number":7})");
  // The row gives price as text but fees as the JSON number 1.25, so this also covers a number
  // being read into a decimal text field.
  const ImportedHistoryEvent event = ImportedHistoryEvent::from_json(row);
  EXPECT_EQ(event.event_id, "T-1");
  EXPECT_EQ(event.fees, "1.25");
  EXPECT_EQ(event.effective_multiplier(), 100);
  EXPECT_EQ(event.option_ref, "ABC 260116P20");
  EXPECT_EQ(event.account_name, std::nullopt);
  // Compares the JSON forms of one and two passes, which covers the null fields as well.
  EXPECT_EQ(ImportedHistoryEvent::from_json(event.to_json()).to_json(), event.to_json());
  ImportedHistoryEvent shares = event;
  shares.event_type = "buy_shares";
  EXPECT_EQ(shares.effective_multiplier(), 1);
  // A row with only an event_id and a row whose quantity is the word "one" must both throw.
  EXPECT_THROW(ImportedHistoryEvent::from_json(parse(R"({"event_id":"x"})")), InvalidValueError);
  EXPECT_THROW(ImportedHistoryEvent::from_json(parse(R"({"event_id":"x","account_id":"a","event_type":"expired",
      "event_date":"2026-01-02","quantity":"one"})")), InvalidValueError);
}

TEST(WheelCaptureLink, ReferenceMutationIdAndDetails) {
  EXPECT_EQ(linked_option_reference("o-1"), "leg:o-1");
  EXPECT_EQ(link_option_mutation_id("imp-9", "o-1"), "imp-9:link:o-1");
  EXPECT_EQ(link_option_reference_details("B", "o-1", "imp-9", "cap-3"),
            parse(R"({"account_id":"B","option_id":"o-1","option_ref":"leg:o-1",
                "provenance":{"source":"phone-capture-link","import_id":"imp-9","capture_event_id":"cap-3"}})"));
  // Decimals are written without trailing zeros: 2150.50 becomes "2150.5" and 1.0 becomes "1".
  EXPECT_EQ(current_state_import_details("imp-1", 100, Decimal::parse("2150.50"), Decimal::parse("1.0"),
                                         Json(nullptr)),
            parse(R"({"import_id":"imp-1","shares":100,"raw_basis":"2150.5","share_fees":"1",
                "open_option":null,"scope":"current_state_only"})"));
  EXPECT_TRUE(kind_in(NO_PREMIUM_EVENTS, event_kind::import_current_state));
  EXPECT_FALSE(kind_in(NO_PREMIUM_EVENTS, event_kind::link_option_reference));
}

}  // namespace
}  // namespace marrowkit::wheel
