// The desktop's phone and inbox routes over the real local API: pairing and
// unpairing, the synced folder, and an entry from the phone reviewed,
// previewed, confirmed into the wheel ledger and undone there; and entries
// sent over the phone's LAN service walked to the ledger.
#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/imports/stage.h"
#include "tests/support/phone_client.h"
#include "marrowkit/phone/folder.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/phone/photos.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/service/phone_lan.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/wiring.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/lifecycle.h"
#include "tests/support/api_client.h"
#include "tests/support/http_support.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/wheel_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

// Each test starts with the phone link switched on and every device key in keys_, an in-memory
// store used both by the API service and by the tests' own phone:: calls. That sharing lets a test
// begin a pairing over the route and finish it by a direct call.
class PhoneRoutesTest : public LiveApiTest {
 protected:
  PhoneRoutesTest() {
    // This comes before the first request, so the service never works with another key store than
    // the one keys_.store() hands to complete_pairing.
    wiring().credential_store_factory = keys_.factory();
    // Pending pairings are taken by no argument and so belong to the process, not to one test's
    // data. Clearing them here and in the destructor keeps an offer from one test out of the next
    // one's pending_count().
    phone::forget_pending();
    switch_link(true);
  }
  ~PhoneRoutesTest() override { phone::forget_pending(); }

  // The switch goes through the settings route instead of a written file, because saving there
  // also syncs a wired LAN listener. The assertion leaves only this helper, so after a failure the
  // calling test still runs on.
  void switch_link(bool on) {
    ApiReply saved = send("PUT", "/api/settings", canonical_text(JsonObject{{"features", JsonObject{{"mobile_link", on}}}}));
    ASSERT_EQ(saved.status, 200) << saved.text;
  }

  // Pairs without a network: the route makes the offer, a PhoneClient answers its QR text, and the
  // desktop side is completed by a direct call. The phone never gets the confirmation, which is
  // enough for tests that only need a paired device and its id.
  std::string pair_phone(const std::string& name) {
    const ApiReply offer = send("POST", "/api/mobile/pairings");
    // A gtest ASSERT needs a function returning void, so this helper, which returns the id, can
    // only use EXPECT.
    EXPECT_EQ(offer.status, 200) << offer.text;
    phone::PhoneClient phone(name);
    const auto request = phone.begin_pairing(offer.body.at("qr").as_string());
    auto store = keys_.store();
    const phone::PairingResult paired =
        phone::complete_pairing(*store, request->pairing_id, request->public_key, request->proof, request->name, {}, env());
    return paired.device_id;
  }

  // Puts an entry in the inbox as if a phone had sent it, with no pairing or sealing; the sending
  // device id is just a label here, as no such phone was paired. One received id shows that the
  // entry was accepted.
  void receive(const JsonObject& entry) {
    const phone::ReceiveResult result =
        phone::receive(JsonArray{entry}, "p00000000000000a1", "Phone", app::local_today(platform::system_clock()),
                       platform::system_clock().now(), env());
    ASSERT_EQ(result.received.size(), 1u) << result.to_json();
  }

  // Reads the same clock and local day that receive() passes on, so an entry dated with it falls
  // on the day of its arrival.
  static std::string today() { return platform::iso_date(app::local_today(platform::system_clock())); }

  MemoryKeystore keys_;
};

// A complete one-contract put sale at strike 150 for 2.5, with quantities and prices as strings,
// as the phone sends them. The id matters later: entry n00000000000000b1 appears in the ledger
// with the source reference phone-n00000000000000b1.
JsonObject sale(std::string id, std::string ticker, std::string date) {
  return JsonObject{{"id", id},        {"createdAt", "2026-01-01T10:00:00Z"}, {"eventType", "sell_put"},
                    {"ticker", ticker}, {"date", date},     {"quantity", "1"},  {"price", "2.5"},
                    {"fees", "0.65"},   {"optionType", "put"}, {"strike", "150"}, {"expiry", "2030-01-18"},
                    {"note", "from the phone"}};
}

TEST_F(PhoneRoutesTest, EveryRouteFollowsTheSwitch) {
  switch_link(false);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/mobile/inbox"}, {"GET", "/api/mobile/status"}, {"POST", "/api/mobile/pairings"},
           {"GET", "/api/mobile/devices"}, {"GET", "/api/mobile/folder"}}) {
    const ApiReply reply = send(method, path);
    // The status alone would not prove the switch was the cause, since an unknown device or entry
    // is also answered with 404. The feature_off code tells the two apart.
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body.at("error").at("code"), Json("feature_off")) << path;
  }
  // This service was not started by the desktop launcher: it never listens on the LAN.
  switch_link(true);
  const ApiReply status = send("GET", "/api/mobile/status");
  // With no listener the address is null, not an empty text or a missing member; the whole body is
  // compared, so an added member would fail too.
  EXPECT_EQ(status.body, Json(JsonObject{{"listening", false}, {"address", nullptr}}));
}

// Follows one listener through closed, open, closed and open again. Nothing in the test calls
// sync() itself, so each change after allow() must come from a settings save.
TEST_F(PhoneRoutesTest, TheWiredLanListenerAnswersTheStatusAndFollowsTheSwitchSaves) {
  auto lan = std::make_shared<service::PhoneLinkListener>([] { return std::string("127.0.0.1"); }, 0,
                                                          std::chrono::seconds(5), service::phone_connection_limits(),
                                                          keys_.factory(), phone::PairingListener{}, env());
  // Permission to listen does not open the port: the status checked below is still false, although
  // the fixture has already switched the link on.
  lan->allow();
  wiring().phone_link = lan;
  // Wiring a listener does not start it either; that waits for the next save.
  EXPECT_EQ(send("GET", "/api/mobile/status").body, Json(JsonObject{{"listening", false}, {"address", nullptr}}));
  switch_link(true);  // the save syncs the wired listener
  ASSERT_NE(lan->port(), 0);
  // The port is chosen when the listener opens, so the expected address is built from lan->port()
  // and not from a fixed number.
  EXPECT_EQ(send("GET", "/api/mobile/status").body,
            Json(JsonObject{{"listening", true}, {"address", "127.0.0.1:" + std::to_string(lan->port())}}));
  (void)send("POST", "/api/mobile/pairings");
  // One offer is left open on purpose, so that switching off has something to drop and the count
  // can fall from 1 to 0.
  EXPECT_EQ(phone::pending_count(), 1u);
  switch_link(false);
  EXPECT_EQ(lan->port(), 0);
  EXPECT_EQ(phone::pending_count(), 0u);
  switch_link(true);
  // The port may differ from the first one, so only its being open is checked.
  EXPECT_NE(lan->port(), 0);
  // The wiring refers to the listener as well, so it is closed here explicitly and not left to the
  // end of this scope.
  lan->stop();
}

// Both removals need the X-Confirm-Record header, and the files in the synced folder show whether
// a request took effect: their number may change only after a confirmed one.
TEST_F(PhoneRoutesTest, UnpairingAndStoppingTheFolderAskForConfirmation) {
  const std::string device = pair_phone("Pat's phone");
  EXPECT_EQ(send("GET", "/api/mobile/devices").body.at("devices").at(0).at("name"), Json("Pat's phone"));

  TempDir drive;
  const ApiReply chosen = send("PUT", "/api/mobile/folder", canonical_text(JsonObject{{"path", drive.path().string()}}));
  ASSERT_EQ(chosen.status, 200) << chosen.text;
  // One phone is paired, so one file is written. The files go into a subfolder of the chosen path,
  // which is why the counts below look there and not in the path itself.
  EXPECT_EQ(chosen.body.at("written"), Json(1));
  const fs::path subfolder = drive.path() / phone::SUBFOLDER;
  EXPECT_EQ(list_dir(subfolder).size(), 1u);
  EXPECT_EQ(send("PUT", "/api/mobile/folder", "{\"path\": \"\"}").status, 422);

  // A missing header and a header naming another device get the same refusal, whose message spells
  // out the id to send.
  for (const ApiHeaders& wrong : {ApiHeaders{}, ApiHeaders{{"X-Confirm-Record", "p0000000000000000"}}}) {
    const ApiReply refused = send("DELETE", "/api/mobile/devices/" + device, "", wrong);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(field_message(refused, "confirmation"), "Confirm unpairing by sending " + device + ".");
  }
  // Here the header does match the id in the URL, so the confirmation is satisfied and the 404 can
  // only mean that no such phone is paired.
  const ApiReply never = send("DELETE", "/api/mobile/devices/p0000000000000000", "",
                              {{"X-Confirm-Record", "p0000000000000000"}});
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.body, Json(JsonObject{{"detail", "No phone with that id is paired."}}));
  // Neither the two refusals nor the unknown id touched the file of the phone that is still
  // paired.
  EXPECT_EQ(list_dir(subfolder).size(), 1u);

  // Spaces around the id do not spoil the confirmation.
  const ApiReply unpaired = send("DELETE", "/api/mobile/devices/" + device, "", {{"X-Confirm-Record", " " + device + " "}});
  ASSERT_EQ(unpaired.status, 200) << unpaired.text;
  EXPECT_EQ(unpaired.body, Json(JsonObject{{"devices", JsonArray{}}}));
  // Unpairing also takes the phone's file out of the synced folder.
  EXPECT_EQ(list_dir(subfolder).size(), 0u);

  (void)pair_phone("Second phone");
  // Choosing the folder again writes for the phones paired now: the first is gone, so the count is
  // 1, not 2.
  EXPECT_EQ(send("PUT", "/api/mobile/folder", canonical_text(JsonObject{{"path", drive.path().string()}})).body.at("written"),
            Json(1));
  // The folder has no record id to repeat, so the word to send back is simply folder.
  const ApiReply unconfirmed = send("DELETE", "/api/mobile/folder");
  EXPECT_EQ(field_message(unconfirmed, "confirmation"), "Confirm by sending folder.");
  const ApiReply stopped = send("DELETE", "/api/mobile/folder", "", {{"X-Confirm-Record", "folder"}});
  ASSERT_EQ(stopped.status, 200) << stopped.text;
  EXPECT_EQ(stopped.body.at("folder"), Json(nullptr));
  EXPECT_EQ(list_dir(subfolder).size(), 0u);
}

TEST_F(PhoneRoutesTest, AnEntryIsConfirmedIntoTheLedgerAndUndone) {
  // The entry is dated today and AAPL has no ledger yet, so everything found in the record further
  // down comes from this one entry.
  receive(sale("n00000000000000b1", "AAPL", today()));
  const ApiReply listed = send("GET", "/api/mobile/inbox");
  ASSERT_EQ(listed.status, 200) << listed.text;
  const Json& view = listed.body.at("captures").at(0);
  EXPECT_EQ(view.at("state"), Json("waiting"));
  EXPECT_EQ(view.at("review").at("status"), Json("ready"));
  // The review tells the desktop whether the entry is ready but keeps the ledger row built from it
  // out of the reply.
  EXPECT_FALSE(view.at("review").as_object().contains("row"));
  // All five states are listed even at zero, and the object is compared whole, so a new state must
  // be added here as well.
  EXPECT_EQ(listed.body.at("counts"),
            Json(JsonObject{{"waiting", 1}, {"added", 0}, {"set_aside", 0}, {"by_hand", 0}, {"undone", 0}}));

  // The same id is sent twice to show that a repeated entry is staged once; otherwise one sale
  // could reach the ledger as two. The single row that comes back has row number 2, not 1.
  const ApiReply staged =
      send("POST", "/api/mobile/inbox/preview", "{\"capture_ids\": [\"n00000000000000b1\", \"n00000000000000b1\"]}");
  ASSERT_EQ(staged.status, 200) << staged.text;
  EXPECT_EQ(staged.body.at("rows"), Json(JsonArray{JsonObject{{"row_number", 2}, {"capture_id", "n00000000000000b1"}}}));
  const std::string stage_id(staged.body.at("preview").at("stage_id").as_string());
  // The phone has no confirm route of its own: its stages go through the same import confirmation
  // as others, found by stage_id.
  const ApiReply confirmed = post_key("/api/import/confirm", canonical_text(JsonObject{{"stage_id", stage_id}}), "c-1");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  const Json record = load_wheel_record("AAPL", env());
  EXPECT_EQ(record.at("open_options").at(0).at("source_reference"), Json("phone-n00000000000000b1"));
  // Nothing here marks the entry by hand; the inbox reports it as added after the confirmation
  // alone.
  EXPECT_EQ(send("GET", "/api/mobile/inbox").body.at("captures").at(0).at("state"), Json("added"));

  // Added entries are not set aside; after the undo in Positions the entry reads as undone.
  const ApiReply refused = send("POST", "/api/mobile/inbox/n00000000000000b1/set-aside", "{\"reason\": \"not_needed\"}");
  EXPECT_EQ(refused.status, 422);
  // Only the presence of a message on the capture field is checked, so its wording can change
  // freely.
  EXPECT_FALSE(field_message(refused, "capture").empty());
  // The undo is the ordinary one for the ticker and knows nothing of the phone in its request, yet
  // the inbox follows it.
  const ApiReply undone = send("POST", "/api/portfolio/AAPL/undo", "{\"reason\": \"phone entry was wrong\"}",
                               {{"Idempotency-Key", "u-1"}});
  ASSERT_EQ(undone.status, 200) << undone.text;
  EXPECT_EQ(send("GET", "/api/mobile/inbox").body.at("captures").at(0).at("state"), Json("undone"));
}

// A stage of phone entries names the phone as its origin; one written before
// stages named their origin (its phone reader the only mark) is still the
// phone's: its confirmation follows the switch and records the entry.
TEST_F(PhoneRoutesTest, AStageOfEntriesWrittenBeforeStagesNamedTheirOriginIsStillThePhones) {
  receive(sale("n00000000000000c1", "AAPL", today()));
  const ApiReply staged = send("POST", "/api/mobile/inbox/preview", "{\"capture_ids\": [\"n00000000000000c1\"]}");
  ASSERT_EQ(staged.status, 200) << staged.text;
  const std::string stage_id(staged.body.at("preview").at("stage_id").as_string());
  const std::filesystem::path path = imports::stage_path(stage_id, env());
  JsonObject stage = parse_json(read_file(path))->as_object();
  // Checking the member before erasing it proves that the rewritten stage really differs from the
  // one the preview saved.
  EXPECT_EQ(stage.at("origin"), "phone");
  stage.erase("origin");
  // The stage is replaced on disk between preview and confirmation, so the confirmation has only
  // this altered file to go by.
  storage::atomic_write_json(path, Json(stage), env());

  switch_link(false);
  // Import confirmation is not a phone route, so a 404 with the switch off shows that the stage
  // was still recognised as the phone's without its origin.
  const ApiReply off = post_key("/api/import/confirm", canonical_text(JsonObject{{"stage_id", stage_id}}), "c-old");
  EXPECT_EQ(off.status, 404) << off.text;
  // AAPL had no ledger before, so any wheel file at this point would mean that the refused
  // confirmation had written something.
  EXPECT_FALSE(std::filesystem::exists(data() / "wheel_AAPL.json"));
  switch_link(true);
  // The key is the one the refused attempt used: a refusal must not be kept as that key's answer,
  // or the entry could never be confirmed with it.
  const ApiReply confirmed = post_key("/api/import/confirm", canonical_text(JsonObject{{"stage_id", stage_id}}), "c-old");
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(load_wheel_record("AAPL", env()).at("open_options").at(0).at("source_reference"), Json("phone-n00000000000000c1"));
  EXPECT_EQ(send("GET", "/api/mobile/inbox").body.at("captures").at(0).at("state"), Json("added"));
}

// The phone's origin as the wiring holds it, counting what the
// confirmation asks of it.
class CountingOrigin : public imports::ImportOrigin {
 public:
  // Wraps another origin and forwards every call to it, so the confirmation behaves as usual while
  // the test counts.
  explicit CountingOrigin(std::shared_ptr<const imports::ImportOrigin> inner) : inner_(std::move(inner)) {}
  // The inner name is passed on because a stage is matched to its origin by name; with another
  // name the wrapper would not be found.
  std::string_view name() const override { return inner_->name(); }
  void check_stage(const Json& stage, std::string_view key, const platform::Env& env) const override {
    // Counted before forwarding, so a check that throws is counted too.
    ++checks;
    inner_->check_stage(stage, key, env);
  }
  void before_replay(Json& record, wheel::ImportedHistoryEvent& event, std::string_view import_id,
                     const std::optional<std::string>& baseline, const platform::Env& env) const override {
    // A new id starts at zero in the map, so the first replay makes it 1. The id is read before
    // the inner origin gets the event, which it may change.
    ++replays[event.event_id];
    inner_->before_replay(record, event, import_id, baseline, env);
  }
  // The overridden methods are const, so the counters have to be mutable.
  mutable int checks = 0;
  mutable std::map<std::string, int> replays;  // by event id

 private:
  std::shared_ptr<const imports::ImportOrigin> inner_;
};

TEST_F(PhoneRoutesTest, EntriesSentOverTheLanReachTheLedgerThroughOnePreviewAndOneConfirmation) {
  // A put entered on the desk, partly bought back on the phone, and a new put.
  (void)wheel::sell_put("AAPL", Json("150"), Json("2"), Json(2), Json("2030-01-18"), {.opened_at = Json(day_from_today(-10))},
                        env());
  // Both entries share ticker, expiry and option type, and the strike tells them apart: 150
  // matches the desk's put of two contracts, of which one is bought back, while 140 opens a new
  // leg.
  auto entry = [](std::string id, std::string kind, std::string price, std::string strike) {
    return JsonObject{{"id", id},           {"createdAt", "2026-01-01T10:00:00Z"}, {"eventType", kind},
                      {"ticker", "AAPL"},   {"date", today()},  {"quantity", "1"},   {"price", price},
                      {"fees", "0.65"},     {"optionType", "put"}, {"strike", strike}, {"expiry", "2030-01-18"},
                      {"note", ""}};
  };
  const JsonArray entries{entry("n00000000000000d1", "buy_to_close", "0.5", "150"),
                          entry("n00000000000000d2", "sell_put", "2.5", "140")};

  // The phone pairs and sends them to the LAN service.
  service::PhoneLinkListener lan([] { return std::string("127.0.0.1"); }, 0, std::chrono::seconds(5),
                                 service::phone_connection_limits(), keys_.factory(), {}, env());
  // This listener is not wired, so settings saves do not reach it. It has to be allowed and then
  // synced by hand, in that order.
  lan.allow();
  ASSERT_TRUE(lan.sync());
  phone::PhoneClient client("Pat's phone");
  // The offer comes from the API service and not from the listener; both work on the same pending
  // pairings and key store.
  const auto pairing = client.begin_pairing(send("POST", "/api/mobile/pairings").body.at("qr").as_string());
  ASSERT_TRUE(pairing.has_value());
  auto store = keys_.store();
  const phone::PairingResult paired = phone::complete_pairing(*store, pairing->pairing_id, pairing->public_key,
                                                              pairing->proof, pairing->name, {}, env());
  // Unlike pair_phone, this takes the desktop's confirmation back to the client, because the same
  // client goes on to sign and seal a request.
  ASSERT_TRUE(client.finish_pairing(paired.device_id, paired.confirmation));
  const phone::SignedHeaders headers = client.capture_request(
      std::chrono::duration_cast<std::chrono::seconds>(platform::system_clock().now().time_since_epoch()).count());
  // The body is sealed for these very headers, and the same ones open the acknowledgement later,
  // so they must be sent unchanged and not made anew.
  const std::string body = client.seal_captures(headers, entries);
  std::string request = "POST " + std::string(phone::CAPTURES_PATH) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(lan.port()) + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers.as_map()) request += name + ": " + value + "\r\n";
  // Content-Length is the size of the sealed text in bytes, not of the entries, and the blank line
  // ends the headers.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const RawResponse sent = raw_http(lan.port(), request);
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The acknowledgement is sealed as well; once opened it names both ids in the order they were
  // sent.
  EXPECT_EQ(client.open_capture_ack(headers, *parse_json(sent.body))->at("received"),
            Json(JsonArray{"n00000000000000d1", "n00000000000000d2"}));

  // The inbox shows both ready; the preview stages both from the same reading.
  const ApiReply listed = send("GET", "/api/mobile/inbox");
  ASSERT_EQ(listed.status, 200) << listed.text;
  for (const Json& view : listed.body.at("captures").as_array())
    EXPECT_EQ(view.at("review").at("status"), Json("ready")) << view;
  const ApiReply staged = send("POST", "/api/mobile/inbox/preview",
                               "{\"capture_ids\": [\"n00000000000000d1\", \"n00000000000000d2\"]}");
  ASSERT_EQ(staged.status, 200) << staged.text;
  EXPECT_EQ(staged.body.at("held"), Json(JsonArray{}));
  EXPECT_EQ(staged.body.at("preview").at("summary").at("valid"), Json(2));
  // The origin is kept in the saved stage, as the next check shows, but left out of the reply to
  // the desktop.
  EXPECT_FALSE(staged.body.at("preview").as_object().contains(imports::ORIGIN_KEY));
  const std::string stage_id(staged.body.at("preview").at("stage_id").as_string());
  EXPECT_EQ(imports::read_stage(stage_id, env()).at(imports::ORIGIN_KEY), Json("phone"));

  // The confirmation finds the phone's origin by that name and replays each entry once.
  auto counting = std::make_shared<CountingOrigin>(service::capture_import_origin());
  wiring().import_origins = service::program_import_origins();
  // The loop takes each pointer by reference; with a copy the wiring would keep the plain phone
  // origin and every counter would stay at zero.
  for (auto& origin : wiring().import_origins)
    if (origin->name() == "phone") origin = counting;
  // The same key is sent twice on purpose. Both replies report two imported events, although only
  // the first request may write them.
  for (const std::string key : {"w-1", "w-1"}) {
    const ApiReply confirmed = post_key("/api/import/confirm", canonical_text(JsonObject{{"stage_id", stage_id}}), key);
    ASSERT_EQ(confirmed.status, 200) << confirmed.text;
    EXPECT_EQ(confirmed.body.at("result").at("imported_events"), Json(2));
  }
  // The stage is checked on each request, the repeat included, which gives 2, while each entry is
  // replayed just once.
  EXPECT_EQ(counting->checks, 2);
  EXPECT_EQ(counting->replays,
            (std::map<std::string, int>{{"phone-n00000000000000d1", 1}, {"phone-n00000000000000d2", 1}}));
  std::map<std::string, int> kinds;
  const Json record = load_wheel_record("AAPL", env());
  for (const Json& event : record.at("events").as_array()) ++kinds[std::string(event.at("event").as_string())];
  // Beyond one import event per entry the ledger holds a single link_option_reference, and the
  // repeated confirmation added none of the three again.
  EXPECT_EQ(kinds["link_option_reference"], 1);
  EXPECT_EQ(kinds["import_buy_to_close"], 1);
  EXPECT_EQ(kinds["import_sell_put"], 1);
  const ApiReply after = send("GET", "/api/mobile/inbox");
  for (const Json& view : after.body.at("captures").as_array()) EXPECT_EQ(view.at("state"), Json("added")) << view;
}

TEST_F(PhoneRoutesTest, InboxRequestsAreCheckedBeforeAnythingIsStaged) {
  receive(sale("n00000000000000c1", "MSFT", today()));
  JsonArray many;
  for (int i = 0; i < 201; ++i) {
    char id[20];
    // The ids run from n0000000000000000 to n00000000000000c8, which is 200 in hexadecimal. All
    // are well formed, so their spelling cannot be the reason for the refusal.
    std::snprintf(id, sizeof(id), "n%016x", i);
    many.emplace_back(id);
  }
  // In order: too many ids, an id in capitals, an unknown member inside a choice, and an unknown
  // member beside capture_ids. Apart from these, the last three name the entry that does exist.
  const std::vector<std::string> bad = {
      canonical_text(JsonObject{{"capture_ids", many}}),
      "{\"capture_ids\": [\"N00000000000000C1\"]}",
      "{\"capture_ids\": [\"n00000000000000c1\"], \"choices\": {\"n00000000000000c1\": {\"account_id\": \"a\", "
      "\"extra\": 1}}}",
      "{\"capture_ids\": [\"n00000000000000c1\"], \"more\": 1}",
  };
  for (const std::string& body : bad) EXPECT_EQ(send("POST", "/api/mobile/inbox/preview", body).status, 422) << body;

  // The entry exists, so the 422 is about the reason; in the next request the reason is valid and
  // the 404 is about the id.
  const ApiReply reason = send("POST", "/api/mobile/inbox/n00000000000000c1/set-aside", "{\"reason\": \"bored\"}");
  EXPECT_EQ(reason.status, 422);
  const ApiReply unknown = send("POST", "/api/mobile/inbox/n00000000000000ff/set-aside", "{\"reason\": \"not_needed\"}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, Json(JsonObject{{"detail", "No entry from the phone has that id."}}));
  // An id of the wrong form is simply not found on this route, while the preview body answers 422
  // for one.
  EXPECT_EQ(send("POST", "/api/mobile/inbox/nope/put-back").status, 404);

  const ApiReply aside = send("POST", "/api/mobile/inbox/n00000000000000c1/set-aside", "{\"reason\": \"broker_fetch\"}");
  ASSERT_EQ(aside.status, 200) << aside.text;
  EXPECT_EQ(aside.body.at("capture").at("state"), Json("set_aside"));
  // Putting back returns the entry to waiting, so setting aside loses nothing.
  EXPECT_EQ(send("POST", "/api/mobile/inbox/n00000000000000c1/put-back").body.at("capture").at("state"), Json("waiting"));

  // One photo only: the second is not there.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xDB\x00\x04qq\xFF\xDA\x00\x04ss\x01\x02\x03\xFF\xD9", 19);
  // The photo is stored by a direct call. Its text is built with an explicit length of 19 because
  // it contains zero bytes, at which a plain C string would end.
  ASSERT_EQ(
      phone::receive_photo("n00000000000000c1", jpeg, "p00000000000000a1", platform::system_clock().now(), env()).result,
      "received");
  const ApiReply photo = send("GET", "/api/mobile/inbox/n00000000000000c1/photo");
  ASSERT_EQ(photo.status, 200);
  EXPECT_EQ(photo.text, jpeg);
  EXPECT_EQ(photo.header("content-type"), "image/jpeg");
  // no-store keeps the private photo out of browser caches, and nosniff holds the browser to the
  // declared image type.
  EXPECT_EQ(photo.header("cache-control"), "no-store");
  EXPECT_EQ(photo.header("x-content-type-options"), "nosniff");
  // The entry itself exists and has one photo, so the 404 concerns only the second.
  const ApiReply other = send("GET", "/api/mobile/inbox/n00000000000000c1/photo?other=true");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, Json(JsonObject{{"detail", "No photo from the phone is on this computer for that entry."}}));
}

}  // namespace
}  // namespace marrowkit::testing
