// Broker exports over the local API, one file per broker: recognised,
// previewed with the rows that ask for values, completed with the user's
// values, confirmed whole into the records and shown in the control room.

#include <algorithm>

#include <gtest/gtest.h>

#include "marrowkit/core/text.h"
#include "marrowkit/imports/broker_adapters.h"
#include "marrowkit/platform/source_tree.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/api_client.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::testing {
namespace {

// One broker's export and what importing it must lead to. The keys of enrichments name the rows
// the values belong to, and valid_after is checked twice: as the valid count of the completed
// preview and as the imported count of the confirmation.
struct BrokerFile {
  std::string fixture;
  std::string_view adapter;
  JsonObject enrichments;    // what the user supplies in the preview
  int valid_after;           // rows ready once they are supplied
  std::vector<std::pair<std::string, int>> shares;  // ticker → shares recorded
  std::string covered_call;  // a ticker whose call is recorded too, or ""
};

class BrokerImportRoutesTest : public LiveApiTest {
 protected:
  // Sends a Windows path as the source name, so that import_file can check that only "broker.csv"
  // is kept. Without values the enrichments key is left out of the body altogether.
  ApiReply preview(const std::string& text, const JsonObject& enrichments) {
    JsonObject body{{"csv_text", text}, {"source_name", "C:\\exports\\broker.csv"}};
    if (!enrichments.empty()) body["enrichments"] = enrichments;
    return send("POST", "/api/import/preview", write_json(body, {}));
  }

  // Runs the whole path for one file: a bare preview, a second one with the user's values, the
  // confirmation, then the same confirmation again. It returns void because the ASSERT macros
  // leave by a plain return; the trace adds the fixture's name to each failure.
  void import_file(const BrokerFile& file) {
    SCOPED_TRACE(file.fixture);
    const std::string text = read_file(source_tree() / "testdata" / "imports" / file.fixture);
    auto first = preview(text, {});
    ASSERT_EQ(first.status, 200) << first.text;
    // A reference into first.body, still read after the second preview for the checksum
    // comparison, so first has to outlive it.
    const Json& asked = first.body.at("preview");
    EXPECT_EQ(asked.at("adapter"), Json(file.adapter));
    EXPECT_EQ(asked.at("mode"), "current_state");
    EXPECT_EQ(asked.at("source_name"), "broker.csv");
    EXPECT_GT(asked.at("summary").at("needs_input").as_int64(), 0) << "every file here asks for something";

    auto completed = preview(text, file.enrichments);
    ASSERT_EQ(completed.status, 200) << completed.text;
    const Json& stage = completed.body.at("preview");
    EXPECT_EQ(stage.at("summary").at("valid"), file.valid_after) << write_json(stage.at("rows"), {});
    // The text is the same in both previews, so the difference comes from the supplied values: the
    // checksum covers them as well.
    EXPECT_NE(stage.at("checksum"), asked.at("checksum"));
    // A preview only stages; no position file may exist for these tickers until the confirmation.
    for (const auto& [ticker, shares] : file.shares) EXPECT_FALSE(fs::exists(data() / ("wheel_" + ticker + ".json")));

    // Carries nothing but the id of the completed stage, so the rows and the user's values must
    // come from what the second preview kept.
    const std::string confirm = write_json(JsonObject{{"stage_id", stage.at("stage_id")}}, {});
    auto confirmed = post_key("/api/import/confirm", confirm, "broker-import-1");
    ASSERT_EQ(confirmed.status, 200) << confirmed.text;
    EXPECT_EQ(confirmed.body.at("result").at("imported"), file.valid_after);
    for (const auto& [ticker, shares] : file.shares) {
      // Read back through the wheel's own status, so the check covers the stored record and not
      // just the answer of the confirmation.
      EXPECT_EQ(wheel::status(ticker, env()).json().at("shares"), shares) << ticker;
      bool shown = false;
      for (const auto& row : confirmed.body.at("snapshot").at("wheel_positions").as_array())
        if (row.at("ticker") == Json(ticker)) shown = true;
      EXPECT_TRUE(shown) << ticker;
    }
    if (!file.covered_call.empty()) {
      EXPECT_EQ(wheel::status(file.covered_call, env()).json().at("state"), "covered_call");
    }
    // Confirming again answers the same audit and writes nothing new.
    auto repeated = post_key("/api/import/confirm", confirm, "broker-import-1");
    ASSERT_EQ(repeated.status, 200);
    EXPECT_EQ(repeated.body.at("result"), confirmed.body.at("result"));
  }
};

// Row 4 is given both share and option fees, row 5 only share fees, where an explicit "0" counts
// as an answer. Two rows are ready for two tickers although AAPL also gets a call, so the call
// adds nothing to the count.
TEST_F(BrokerImportRoutesTest, IBKRActivityStatement) {
  import_file({"ibkr-activity.csv",
               imports::IBKR_ADAPTER_NAME,
               {{"4", JsonObject{{"share_fees", "1"}, {"option_fees", "1.30"}}}, {"5", JsonObject{{"share_fees", "0"}}}},
               2,
               {{"AAPL", 200}, {"MSFT", 1200}},
               "AAPL"});
}

// The ticker is supplied as "ko" and expected as "KO" in the records, so lower case from the user
// has to be normalised on the way.
TEST_F(BrokerImportRoutesTest, DEGIROTransactions) {
  import_file({"degiro-en-tab.csv", imports::DEGIRO_ADAPTER_NAME, {{"2", JsonObject{{"ticker", "ko"}}}}, 1,
               {{"KO", 100}}, "KO"});
}

// Shows that a row still waiting does not block the confirmation: the two ready rows are imported
// without it.
TEST_F(BrokerImportRoutesTest, Trading212Export) {
  // The Vodafone price is in pence and stays waiting; the fractional
  // holding is tracked as ten whole shares.
  import_file({"trading212.csv", imports::TRADING212_ADAPTER_NAME, {{"7", JsonObject{{"shares", "10"}}}}, 2,
               {{"AAPL", 120}, {"VWRL", 10}}, ""});
}

// Here the user supplies only tickers, for rows 2 and 7; the share counts 8 and 5 come from the
// file.
TEST_F(BrokerImportRoutesTest, TradeRepublicExport) {
  import_file({"trade-republic-de.csv",
               imports::TRADE_REPUBLIC_ADAPTER_NAME,
               {{"2", JsonObject{{"ticker", "AAPL"}}}, {"7", JsonObject{{"ticker", "MSFT"}}}},
               2,
               {{"AAPL", 8}, {"MSFT", 5}},
               ""});
}

TEST_F(BrokerImportRoutesTest, AnUnreadableBrokerNumberRefusesThePreviewAndWritesNoStage) {
  // The quantity holds a capital letter O between the digits, so it is not a number. The whole
  // preview is refused with 422, and the message under "import" quotes the text as it was sent.
  auto reply = preview("Symbol,AssetClass,Quantity,CostPrice\nAAPL,STK,1O0,185\n", {});
  EXPECT_EQ(reply.status, 422) << reply.text;
  EXPECT_EQ(field_message(reply, "import"), "Could not parse broker number: 1O0.");
  EXPECT_TRUE(list_dir(product() / "import-staging").empty() ||
              std::none_of(list_dir(product() / "import-staging").begin(), list_dir(product() / "import-staging").end(),
                           [](const std::string& name) { return name.ends_with(".json"); }));
}

}  // namespace
}  // namespace marrowkit::testing
