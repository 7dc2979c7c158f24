// A confirmed Ticker Intelligence brief in the research ledger is read back
// through the draft schema: a draft the schema accepts reads (rendered in
// its field order), anything else makes the ledger's read fail with the
// brief's sentence.

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "marrowkit/research/store.h"
#include "tests/support/intelligence_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

Json ledger_with_brief(const Json& draft) {
  Json ledger = research::default_research_ledger();
  JsonObject current{{"id", "AAPL"}, {"draft", draft}};
  ledger.as_object()["intelligence_briefs"] = JsonObject{{"AAPL", JsonObject{{"current", current}, {"history", JsonArray{}}}}};
  return ledger;
}

std::string read_failure(Json ledger) {
  try {
    research::validate_ledger_document(ledger);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ResearchBriefDraft, TheLedgerChecksEveryBriefAgainstTheDraftSchema) {
  EXPECT_EQ(read_failure(ledger_with_brief(sample_draft("AAPL"))), "");

  JsonObject broken = sample_draft("AAPL");
  broken.erase("ticker");
  EXPECT_EQ(read_failure(ledger_with_brief(broken)), "Ticker Intelligence brief AAPL is invalid.");
  EXPECT_EQ(read_failure(ledger_with_brief(Json("not a draft"))), "Ticker Intelligence brief AAPL is invalid.");
}

}  // namespace
}  // namespace marrowkit::testing
