// The import routes over a real socket with real record files: the template
// downloads, the preview and its whole-text refusals, the key rule of the
// confirmation, a history template previewed, confirmed and shown in the
// answer's control room, and the origins the confirmation takes from the
// wiring.

#include <algorithm>

#include <gtest/gtest.h>

#include "marrowkit/core/text.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/record_size.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/status.h"
#include "tests/support/api_client.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

class ImportRoutesTest : public LiveApiTest {
 protected:
  static std::string preview_body(std::string_view csv_text) {
    return write_json(JsonObject{{"csv_text", csv_text}, {"source_name", "my-history.csv"}}, {});
  }
};

TEST_F(ImportRoutesTest, TemplatesDownloadAsCsvAttachments) {
  const struct {
    std::string path, file_name, text;
  } cases[] = {
      {"/api/import/template", "quillmarrow-import-template.csv", imports::import_template()},
      {"/api/import/history-template", "quillmarrow-history-import-template.csv", imports::history_import_template()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = send("GET", c.path);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"" + c.file_name + "\"");
    EXPECT_EQ(reply.text, c.text);
  }
}

TEST_F(ImportRoutesTest, APreviewedHistoryTemplateIsConfirmedAndShownInTheControlRoom) {
  auto previewed = send("POST", "/api/import/preview", preview_body(imports::history_import_template()));
  ASSERT_EQ(previewed.status, 200) << previewed.text;
  const Json& stage = previewed.body.at("preview");
  EXPECT_EQ(stage.at("source_name"), "my-history.csv");
  EXPECT_EQ(stage.at("summary").at("valid"), 2);
  const std::string confirm = write_json(JsonObject{{"stage_id", stage.at("stage_id")}}, {});
  EXPECT_FALSE(fs::exists(data() / "wheel_AAPL.json"));

  // The key is required before the stage is looked at.
  const std::string unknown = R"({"stage_id":"6f1c2d3e-4f5a-4b7c-8d9e-0f1a2b3c4d5e"})";
  const struct {
    std::string name, body;
    ApiHeaders headers;
    std::string field, message;
  } refusals[] = {
      {"no key, unknown stage", unknown, {}, "idempotency_key", "Import confirmation requires an idempotency key."},
      {"no key", confirm, {}, "idempotency_key", "Import confirmation requires an idempotency key."},
      {"overlong key", confirm, {{"Idempotency-Key", std::string(129, 'k')}}, "idempotency_key",
       "Use a non-empty idempotency key of 128 characters or fewer."},
      {"unknown stage", unknown, {{"Idempotency-Key", "k"}}, "stage_id", "Import preview was not found."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto reply = send("POST", "/api/import/confirm", r.body, r.headers);
    EXPECT_EQ(reply.status, 422) << reply.text;
    EXPECT_EQ(field_message(reply, r.field), r.message) << reply.text;
  }
  EXPECT_FALSE(fs::exists(data() / "wheel_AAPL.json"));

  auto confirmed = post_key("/api/import/confirm", confirm, "import-1");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  const Json& audit = confirmed.body.at("result");
  EXPECT_EQ(audit.at("imported"), 1);
  EXPECT_EQ(audit.at("tickers"), (JsonArray{"AAPL"}));
  bool shown = false;
  for (const auto& row : confirmed.body.at("snapshot").at("wheel_positions").as_array())
    if (row.at("ticker") == "AAPL") shown = true;
  EXPECT_TRUE(shown) << write_json(confirmed.body.at("snapshot").at("wheel_positions"), {});
  EXPECT_EQ(wheel::status("AAPL", env()).json().at("shares"), 100);

  // The same key again answers the same audit with a fresh snapshot.
  auto repeated = post_key("/api/import/confirm", confirm, "import-1");
  ASSERT_EQ(repeated.status, 200);
  EXPECT_EQ(repeated.body.at("result"), audit);
  EXPECT_TRUE(repeated.body.as_object().contains("snapshot"));
}

TEST_F(ImportRoutesTest, AHistoryThatWouldOutgrowItsRecordIsRefusedAndWritesNothing) {
  // 40 one-share buys of AAPL, each a lot; previewed where a record may be
  // large, confirmed where an import may use 1 MiB (a record 64 KiB).
  std::string text =
      "event_id,account_id,broker,ticker,event_type,event_date,quantity,price,fees,option_type,strike,expiry,"
      "multiplier,option_ref,leg_group_id\n";
  for (int n = 0; n < 40; ++n) {
    const int month = 1 + n / 20, day = 1 + n % 20;
    text += "f" + std::to_string(n) + ",acct-1,IBKR,AAPL,buy_shares,2026-0" + std::to_string(month) + "-" +
            (day < 10 ? "0" : "") + std::to_string(day) + ",1,50,1,,,,1,,\n";
  }
  auto previewed = send("POST", "/api/import/preview", preview_body(text));
  ASSERT_EQ(previewed.status, 200) << previewed.text;
  ASSERT_EQ(previewed.body.at("preview").at("summary").at("valid"), 40);
  const std::string confirm = write_json(JsonObject{{"stage_id", previewed.body.at("preview").at("stage_id")}}, {});
  ScopedEnv narrow(std::string(imports::IMPORT_MEMORY_ENV), "1");
  auto refused = post_key("/api/import/confirm", confirm, "too-large");
  EXPECT_EQ(refused.status, 422) << refused.text;
  EXPECT_EQ(field_message(refused, "import"), imports::record_too_large_message("AAPL", 64 << 10)) << refused.text;
  EXPECT_FALSE(fs::exists(data() / "wheel_AAPL.json"));
  // The service stays up and answers the next request.
  EXPECT_EQ(send("GET", "/api/health").status, 200);
}

TEST_F(ImportRoutesTest, WholeTextRefusalsAnswer422AndWriteNoStage) {
  const struct {
    std::string name, body, field, message;
  } cases[] = {
      {"blank text", preview_body(" \n\t "), "import", std::string(imports::EMPTY_IMPORT_MESSAGE)},
      {"no text", preview_body(""), "csv_text", ""},
      {"unknown format", preview_body("a,b\n1,2\n"), "import", std::string(imports::UNRECOGNISED_FORMAT_MESSAGE)},
      {"history with enrichments",
       write_json(JsonObject{{"csv_text", imports::history_import_template()},
                             {"enrichments", JsonObject{{"2", JsonObject{{"price", "1"}}}}}},
                  {}),
       "enrichments", std::string(imports::HISTORY_ENRICHMENTS_MESSAGE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = send("POST", "/api/import/preview", c.body);
    EXPECT_EQ(reply.status, 422) << reply.text;
    if (c.message.empty()) {
      EXPECT_FALSE(field_message(reply, c.field).empty()) << reply.text;
    } else {
      EXPECT_EQ(field_message(reply, c.field), c.message) << reply.text;
    }
  }
  EXPECT_TRUE(list_dir(product() / "import-staging").empty() ||
              std::none_of(list_dir(product() / "import-staging").begin(), list_dir(product() / "import-staging").end(),
                           [](const std::string& name) { return name.ends_with(".json"); }));
}

// The text reaches the preview as sent, so its stage checksum is that of the
// file's own bytes (here the template's final line feed and a blank line
// after it), the same as a preview of those bytes made directly.
TEST_F(ImportRoutesTest, ThePreviewChecksumIsOfTheTextAsSent) {
  const std::string text = imports::history_import_template() + "  \n";
  auto previewed = send("POST", "/api/import/preview", preview_body(text));
  ASSERT_EQ(previewed.status, 200) << previewed.text;
  const Json direct = imports::preview_csv_import(text, "my-history.csv", nullptr, nullptr, {}, env());
  EXPECT_EQ(previewed.body.at("preview").at("checksum"), direct.at("checksum"));
  const Json trimmed = imports::preview_csv_import(trim(text), "my-history.csv", nullptr, nullptr, {}, env());
  EXPECT_NE(direct.at("checksum"), trimmed.at("checksum"));
}

// An origin of a given name that adds its mark to its stages' audit.
class MarkingOrigin : public imports::ImportOrigin {
 public:
  explicit MarkingOrigin(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  JsonObject audit_keys(const Json&) const override { return JsonObject{{"marked_by", name_}}; }

 private:
  std::string name_;
};

TEST_F(ImportRoutesTest, TheConfirmationFindsTheStagesOriginByNameInTheWiringsTableAtCallTime) {
  // The history template's rows, moved to `ticker`: a stage of its own,
  // whose file's `origin` is then set to `origin` (none: left out, as a
  // stage written before stages named their origin).
  const auto confirm = [&](const std::string& ticker, std::optional<std::string> origin = "file") {
    std::string text = imports::history_import_template();
    for (auto [from, to] : {std::pair<std::string, std::string>{"AAPL", ticker}, {"event-0", ticker + "-0"}})
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    auto previewed = send("POST", "/api/import/preview", preview_body(text));
    EXPECT_EQ(previewed.status, 200) << previewed.text;
    const std::string stage_id(previewed.body.at("preview").at("stage_id").as_string());
    const fs::path path = product() / "import-staging" / (stage_id + ".json");
    JsonObject stage = parse_json(read_file(path))->as_object();
    EXPECT_EQ(stage.at("origin"), "file") << "a new stage names its origin";
    stage.erase("origin");
    if (origin) stage["origin"] = *origin;
    storage::atomic_write_json(path, Json(stage), env());
    return post_key("/api/import/confirm", write_json(JsonObject{{"stage_id", stage_id}}, {}), "import-" + ticker);
  };
  const auto recorded = [&](const std::string& ticker, std::optional<std::string> origin = "file") {
    const auto confirmed = confirm(ticker, origin);
    EXPECT_EQ(confirmed.status, 200) << confirmed.text;
    EXPECT_EQ(confirmed.body.at("result").at("tickers"), (JsonArray{Json(ticker)}));
    return confirmed.body.at("result");
  };
  // The program's file origin adds no mark.
  EXPECT_FALSE(recorded("AAPL").as_object().contains("marked_by"));

  wiring().import_origins = {std::make_shared<const MarkingOrigin>("connector"),
                             std::make_shared<const MarkingOrigin>("file")};
  EXPECT_EQ(recorded("MSFT").at("marked_by"), "file");
  // A stage written before stages named their origin, without a connector
  // or the phone's reader: an uploaded file's.
  EXPECT_EQ(recorded("IBM", std::nullopt).at("marked_by"), "file");

  // No origin of the stage's name: refused as a stage not found, nothing recorded.
  for (const auto& [ticker, table, origin] :
       std::vector<std::tuple<std::string, service::ImportOrigins, std::string>>{
           {"KO", {std::make_shared<const MarkingOrigin>("connector")}, "file"},
           {"PEP", {std::make_shared<const MarkingOrigin>("file")}, "elsewhere"}}) {
    SCOPED_TRACE(ticker);
    wiring().import_origins = table;
    const auto refused = confirm(ticker, origin);
    EXPECT_EQ(refused.status, 422) << refused.text;
    EXPECT_EQ(field_message(refused, "stage_id"), "Import preview was not found.") << refused.text;
    EXPECT_FALSE(fs::exists(data() / ("wheel_" + ticker + ".json")));
  }
}

}  // namespace
}  // namespace marrowkit::testing
