// The phone's LAN service over real sockets: the guard on the headers alone,
// the phone client pairing and sending entries and a photo, the raw cases a
// phone app would never send (chunks, a lying length, a slow body, one
// connection too many) and the listener following the switch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "tests/support/phone_client.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/service/phone_lan.h"
#include "tests/support/http_support.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {
namespace {

using testing::raw_http;
using testing::RawResponse;

// A connected socket to 127.0.0.1:port, reads bounded by a generous wait.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Narrowed to 16 bits first, because htons swaps exactly two bytes into network order.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection closes its descriptor and comes back as -1. The listener test relies on
  // that value to see that nothing listens on the port any more.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each recv to 30 seconds. A server that never answers then makes recv return -1, and
  // read_status gives up instead of blocking the test run.
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  return fd;
}

// send may take fewer bytes than it is offered, so what was taken is cut off the front and the
// rest is offered again. MSG_NOSIGNAL turns a write to a closed connection into an error return,
// where SIGPIPE would end the test program. An error just stops the sending, since callers judge
// by the answer they read afterwards.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the status line and headers of the first answer are in (or the server closes).
int read_status(int fd) {
  std::string got;
  char buffer[4096];
  // The first line break ends the status line, which is all that is parsed here. Later headers and
  // the body may still be unread when the loop stops.
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 408" is 12 characters: nine up to and including the space, then the three digits of
  // the code. Anything shorter holds no whole code and counts as 0, which is also the result when
  // the server closes without an answer.
  if (got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

// Gives "" for a body that is not JSON, is not an object or has no "error" member, so a test
// comparing codes fails with readable text instead of an exception.
std::string error_code(const RawResponse& response) {
  const auto body = parse_json(response.body);
  if (!body || !body->is_object() || !body->as_object().contains("error")) return "";
  return std::string(body->at("error").at("code").as_string());
}

// Runs a real listener on the loopback address over a sandboxed environment, with its keys held in
// memory. A new fixture, and so a new port, is made for each test.
class PhoneLanTest : public testing::SandboxTest {
 protected:
  // Changes only the stored setting. The listener keeps its socket until sync() is called, so a
  // test can look at both states: switched off but still answering, and switched off and closed.
  void switch_link(bool on) {
    app::SettingsUpdate update;
    update.features = JsonObject{{"mobile_link", on}};
    (void)app::update_settings(update, env());
  }
  PhoneLanTest() {
    // This call takes no environment, so what it clears does not belong to one fixture. It runs at
    // both ends of the fixture to keep a pairing offer from reaching the next test.
    phone::forget_pending();
    switch_link(true);
    ConnectionLimits limits = phone_connection_limits();
    limits.read_idle = std::chrono::milliseconds(300);  // the slow body's refusal comes soon
    // Port 0 lets the system choose a free port, so test programs running side by side do not
    // collide. The real number is read back after sync() has bound the socket.
    listener_ = std::make_unique<PhoneLinkListener>([] { return std::string("127.0.0.1"); }, 0,
                                                    std::chrono::seconds(5), limits, keys_.factory(),
                                                    [this] { ++paired_; }, env());
    // Must come before sync(): a listener that was never allowed stays closed even with the switch
    // on.
    listener_->allow();
    EXPECT_TRUE(listener_->sync());
    port_ = listener_->port();
    // The Host value the guard expects. The same port under the name localhost is refused as
    // wrong_host.
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  // The listener goes first, while the members its callback and key factory refer to are still
  // whole.
  ~PhoneLanTest() override {
    listener_.reset();
    phone::forget_pending();
  }

  // Whole seconds since the epoch. The phone's signing methods are handed the time as an argument.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::system_clock().now().time_since_epoch()).count();
  }

  // One request with the served Host header and Connection: close.
  RawResponse request(std::string_view method, std::string_view path, const std::map<std::string, std::string>& headers,
                      std::string_view body = {}, bool state_length = true) {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host_ +
                       "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    // A request without a body states no length at all, which suits the GET routes. Passing
    // state_length as false leaves the header out even when a body follows.
    if (state_length && !body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return raw_http(port_, text);
  }

  // Pairs `phone` through POST /api/mobile/pair.
  void pair(phone::PhoneClient& phone) {
    // The offer's QR text goes to the phone, the phone's answer goes to the service, and the
    // service's device id and confirmation go back to the phone, which accepts or refuses them.
    // ASSERT macros need a void function, so nothing is returned, and a failure leaves only this
    // helper, not the calling test.
    const phone::PairingOffer offer = phone::start_pairing([] { return std::optional<std::string>("127.0.0.1"); }, env());
    const auto pairing = phone.begin_pairing(offer.qr);
    ASSERT_TRUE(pairing.has_value());
    const RawResponse paired = request("POST", phone::PAIR_PATH, {{"Content-Type", "application/json"}},
                                       canonical_text(pairing->to_json()));
    ASSERT_EQ(paired.status, 200) << paired.body;
    const Json answer = *parse_json(paired.body);
    ASSERT_TRUE(phone.finish_pairing(answer.at("device_id").as_string(), answer.at("confirmation").as_string()));
  }

  std::map<std::string, std::string> signed_headers(const phone::SignedHeaders& headers) {
    std::map<std::string, std::string> out = headers.as_map();
    return out;
  }

  // listener_ is built from keys_.factory() and a callback that counts in paired_, so both are
  // declared ahead of it. The counter is atomic because the callback need not run on the test's
  // thread.
  testing::MemoryKeystore keys_;
  std::atomic<int> paired_{0};  // completed pairings, as the listener was told of them
  std::unique_ptr<PhoneLinkListener> listener_;
  int port_ = 0;
  std::string host_;
};

// Rows with two faults pin the order of the checks. A localhost Host together with a foreign
// Origin answers wrong_host, so Host is judged before Origin. An Origin on an unknown path answers
// 403 and not 404, so Origin is judged before the route.
TEST_F(PhoneLanTest, TheGuardRefusesOnTheHeadersInItsOrder) {
  struct Case {
    std::string name, request;
    int status;
    std::string code;
  };
  const std::string host = "Host: " + host_ + "\r\n";
  // The length is judged by its text as well as its value: 0000000001 means one byte, yet its ten
  // digits are refused as too_large. Length 0 on a GET passes that check and is stopped only at
  // the signature, with 401. A known path with the wrong method gives 405, while a route of the
  // desktop gives 404 here.
  const std::vector<Case> cases = {
      {"localhost host", "GET /api/mobile/snapshot HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                             "\r\nOrigin: http://evil\r\nConnection: close\r\n\r\n", 400, "wrong_host"},
      {"origin on an unknown path", "GET /nowhere HTTP/1.1\r\n" + host + "Origin: http://x\r\nConnection: close\r\n\r\n",
       403, "browser_refused"},
      {"chunked capture body", "POST /api/mobile/captures HTTP/1.1\r\n" + host +
                                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       411, "length_required"},
      {"no length", "POST /api/mobile/captures HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 411,
       "length_required"},
      // Stated one byte over the cap and never sent: refused before a byte is read.
      {"length over the cap", "POST /api/mobile/captures HTTP/1.1\r\n" + host +
                                  "Content-Length: 65537\r\nConnection: close\r\n\r\n", 413, "too_large"},
      {"ten digits", "POST /api/mobile/pair HTTP/1.1\r\n" + host + "Content-Length: 0000000001\r\nConnection: close\r\n\r\n",
       413, "too_large"},
      {"a GET with a body", "GET /api/mobile/snapshot HTTP/1.1\r\n" + host + "Content-Length: 5\r\nConnection: close\r\n\r\n",
       413, "too_large"},
      {"a GET with length 0 passes", "GET /api/mobile/snapshot HTTP/1.1\r\n" + host +
                                         "Content-Length: 0\r\nConnection: close\r\n\r\n", 401, "not_verified"},
      {"another method", "GET /api/mobile/pair HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 405,
       "method_not_allowed"},
      {"a desktop route", "GET /api/mobile/devices HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 404, "not_served"},
      // The signed headers are checked before the body: none of it is ever sent.
      {"unverified capture", "POST /api/mobile/captures HTTP/1.1\r\n" + host +
                                 "X-Link-Device: p0000000000000000\r\nContent-Length: 100\r\nConnection: close\r\n\r\n",
       401, "not_verified"},
  };
  for (const Case& c : cases) {
    const RawResponse response = raw_http(port_, c.request);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    EXPECT_EQ(error_code(response), c.code) << c.name;
  }
  // An overlong proof and text that is not JSON share the code unreadable. A body that parses but
  // names no pending pairing gets 401 instead.
  const RawResponse long_proof =
      request("POST", phone::PAIR_PATH, {}, canonical_text(JsonObject{{"pairing_id", "x"}, {"proof", std::string(129, 'a')}}));
  EXPECT_EQ(long_proof.status, 422);
  EXPECT_EQ(error_code(long_proof), "unreadable");
  const RawResponse not_json = request("POST", phone::PAIR_PATH, {}, "{nope");
  EXPECT_EQ(error_code(not_json), "unreadable");
  const RawResponse wrong_pairing = request("POST", phone::PAIR_PATH, {}, "{\"pairing_id\": \"abcdefghijklmnop\"}");
  EXPECT_EQ(wrong_pairing.status, 401);
  // The whole body is compared, so an added hint about why the pairing failed would break this
  // test.
  EXPECT_EQ(*parse_json(wrong_pairing.body),
            Json(JsonObject{{"error", JsonObject{{"code", "not_verified"},
                                                 {"message", phone::PAIRING_REFUSED_MESSAGE}}}}));
  EXPECT_EQ(paired_.load(), 0) << "a refused pairing is not announced";
}

// One scenario whose steps build on each other: the photo belongs to an entry sent earlier, the
// replay needs a request that has already succeeded, and the switch goes off last because the
// snapshot is refused from then on.
TEST_F(PhoneLanTest, APairedPhoneSendsEntriesAndAPhotoAndReadsTheDesk) {
  phone::PhoneClient phone("Pat's phone");
  pair(phone);
  // Read straight after the pairing answer, so the callback is expected to have run by the time
  // that answer arrives.
  EXPECT_EQ(paired_.load(), 1);

  // Only id, price and date vary. A changed price under a known id therefore tests the conflict
  // alone, and a changed date tests the date rule alone.
  auto entry = [](std::string id, std::string price, std::string date) {
    return JsonObject{{"id", id},          {"createdAt", "2026-09-21T10:00:00Z"}, {"eventType", "sell_put"},
                      {"ticker", "AAPL"},  {"date", date},          {"quantity", "1"},
                      {"price", price},    {"fees", "0.65"},        {"optionType", "put"},
                      {"strike", "170"},   {"expiry", "2027-10-15"}, {"note", ""}};
  };
  const std::string today = platform::iso_date(app::local_today(platform::system_clock()));
  // Worked out from today, because a fixed date would stop being in the future one day. Three days
  // leave room for midnight passing during the test.
  const std::string later = platform::iso_date(
      platform::Date(std::chrono::sys_days(app::local_today(platform::system_clock())) + std::chrono::days(3)));
  // Signs anew on each call, since headers used a second time are refused as a replay. The same
  // headers seal the entries and open the acknowledgement, which ties both to this one request.
  auto send = [&](const JsonArray& entries) {
    const phone::SignedHeaders headers = phone.capture_request(now());
    const RawResponse response =
        request("POST", phone::CAPTURES_PATH, signed_headers(headers), phone.seal_captures(headers, entries));
    EXPECT_EQ(response.status, 200) << response.body;
    const auto ack = phone.open_capture_ack(headers, *parse_json(response.body));
    EXPECT_TRUE(ack.has_value());
    return ack.value_or(Json());
  };
  (void)send(JsonArray{entry("n00000000000000a1", "2.35", today), entry("n00000000000000a2", "1.1", today)});
  // The first call stored a1 at 2.35 and a2 at 1.1. Now a1 comes unchanged and is already held, a2
  // comes at 9.9 and conflicts, a3 is new and received, and a4 is dated three days ahead and
  // refused. Its index 3 is its place in this array, counted from zero.
  const Json ack = send(JsonArray{entry("n00000000000000a1", "2.35", today), entry("n00000000000000a2", "9.9", today),
                                  entry("n00000000000000a3", "1.2", today), entry("n00000000000000a4", "1", later)});
  EXPECT_EQ(ack.at("schema"), Json("quillmarrow.capture-ack.v1"));
  EXPECT_EQ(ack.at("received"), Json(JsonArray{"n00000000000000a3"}));
  EXPECT_EQ(ack.at("already"), Json(JsonArray{"n00000000000000a1"}));
  EXPECT_EQ(ack.at("conflict"), Json(JsonArray{"n00000000000000a2"}));
  EXPECT_EQ(ack.at("refused"),
            Json(JsonArray{JsonObject{{"id", "n00000000000000a4"}, {"index", 3}, {"code", "future_date"}}}));
  EXPECT_TRUE(ack.at("at").as_string().ends_with("+00:00"));
  // The name given to the phone client at the start travels through pairing into the stored entry.
  EXPECT_EQ(phone::load_inbox(env()).at("captures").at("n00000000000000a3").at("received_from").at(0).at("name"),
            Json("Pat's phone"));

  // A photo of the confirmation of one entry.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xDB\x00\x04qq\xFF\xDA\x00\x04ss\x01\x02\x03\xFF\xD9", 19);
  // The request names the entry the photo belongs to, and the acknowledgement has to name the same
  // one.
  const phone::SignedHeaders photo = phone.photo_request(now(), "n00000000000000a1");
  const RawResponse photo_answer =
      request("POST", phone::PHOTO_PATH, signed_headers(photo), phone.seal_photo(photo, jpeg));
  ASSERT_EQ(photo_answer.status, 200) << photo_answer.body;
  const auto photo_ack = phone.open_photo_ack(photo, *parse_json(photo_answer.body));
  ASSERT_TRUE(photo_ack.has_value());
  EXPECT_EQ(photo_ack->at("result"), Json("received"));
  EXPECT_EQ(photo_ack->at("capture_id"), Json("n00000000000000a1"));

  // The sealed desk.
  const phone::SignedHeaders desk = phone.snapshot_request(now());
  const RawResponse snapshot = request("GET", phone::SNAPSHOT_PATH, signed_headers(desk));
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  const auto opened = phone.open_snapshot(desk, *parse_json(snapshot.body));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->at("schema"), Json("quillmarrow.mobile.v1"));

  // The same signed request again is a replay.
  const RawResponse replay = request("GET", phone::SNAPSHOT_PATH, signed_headers(desk));
  // This is the request that was answered with 200 a moment ago, so having been used once is the
  // only reason left to refuse it.
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(error_code(replay), "not_verified");

  // A body stating exactly the cap is read (and then found unreadable).
  const phone::SignedHeaders full = phone.capture_request(now());
  const RawResponse at_cap = request("POST", phone::CAPTURES_PATH, signed_headers(full),
                                     std::string(phone::MAX_CAPTURE_BODY, 'x'));
  // The status shows how far the request got: 413 would mean the length was refused and 401 the
  // signature, so 422 leaves only the content.
  EXPECT_EQ(at_cap.status, 422);
  EXPECT_EQ(error_code(at_cap), "unreadable");

  // Switched off while still answering: the route says so.
  switch_link(false);
  // No sync() follows the switch, so the socket is still open. The request is freshly signed, so
  // it cannot be taken for a replay.
  const phone::SignedHeaders late = phone.snapshot_request(now());
  const RawResponse off = request("GET", phone::SNAPSHOT_PATH, signed_headers(late));
  EXPECT_EQ(off.status, 404);
  // An unknown route answers 404 too; the code feature_off is what tells the two apart.
  EXPECT_EQ(*parse_json(off.body), Json(JsonObject{{"error", JsonObject{{"code", "feature_off"},
                                                                         {"feature", "mobile_link"},
                                                                         {"message", "This feature is switched off in "
                                                                                     "Settings → Features."}}}}));
}

// The phone is paired first so that its signed headers pass the guard and the service goes on to
// the body. The requests are written by hand, because request() states the true length and sends
// the whole body.
TEST_F(PhoneLanTest, RawBodiesThatLieStallOrCrowdAreRefused) {
  phone::PhoneClient phone;
  pair(phone);
  const std::string before = canonical_text(phone::load_inbox(env()));

  // A lying length: more stated than sent, then the phone stops sending.
  {
    const phone::SignedHeaders headers = phone.capture_request(now());
    std::string text = "POST /api/mobile/captures HTTP/1.1\r\nHost: " + host_ + "\r\n";
    for (const auto& [name, value] : headers.as_map()) text += name + ": " + value + "\r\n";
    // States 500 bytes and sends only the first ten of the sealed body.
    text += "Content-Length: 500\r\n\r\n" + phone.seal_captures(headers, JsonArray{}).substr(0, 10);
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_all(fd, text);
    ::shutdown(fd, SHUT_WR);
    // Only the sending side was shut down, so an answer can still be read. Status 0, a close
    // without an answer, is accepted as well as any 4xx.
    const int status = read_status(fd);
    ::close(fd);
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << status;
  }
  // A slow body: the headers, a part of the body, then nothing.
  {
    const phone::SignedHeaders headers = phone.capture_request(now());
    std::string text = "POST /api/mobile/captures HTTP/1.1\r\nHost: " + host_ + "\r\n";
    for (const auto& [name, value] : headers.as_map()) text += name + ": " + value + "\r\n";
    text += "Content-Length: 500\r\n\r\n{\"v\":";
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_all(fd, text);
    // This socket stays open both ways, so only the 300 ms idle limit set in the constructor can
    // end the wait. The 30 second limit of connect_to is far longer.
    EXPECT_EQ(read_status(fd), 408);
    ::close(fd);
  }
  // Neither partial body may leave a trace in the inbox.
  EXPECT_EQ(canonical_text(phone::load_inbox(env())), before);

  // Sixteen open connections; the seventeenth is turned away.
  std::vector<int> open;
  // Nothing is sent on these connections: being open is enough to take a place. They are kept in
  // the vector so that all of them are still open when the extra one arrives.
  for (std::size_t i = 0; i < PHONE_MAX_CONNECTIONS; ++i) {
    open.push_back(connect_to(port_));
    ASSERT_GE(open.back(), 0);
  }
  const int extra = connect_to(port_);
  ASSERT_GE(extra, 0);
  // The extra connection has sent no request, so the refusal comes from the count alone.
  EXPECT_EQ(read_status(extra), 503);
  ::close(extra);
  // The sixteen are still served.
  send_all(open.front(), "GET /nowhere HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(read_status(open.front()), 404);
  for (int fd : open) ::close(fd);
}

// Listening takes both the launcher's allow() and the switch. sync() brings the socket in line
// with them and returns whether it is listening.
TEST_F(PhoneLanTest, TheListenerFollowsTheSwitchAndTheLauncherAlone) {
  EXPECT_EQ(listener_->status(),
            Json(JsonObject{{"listening", true}, {"address", Json("127.0.0.1:" + std::to_string(port_))}}));
  switch_link(false);
  EXPECT_FALSE(listener_->sync());
  EXPECT_EQ(listener_->status(), Json(JsonObject{{"listening", false}, {"address", nullptr}}));
  EXPECT_EQ(connect_to(port_), -1);

  // Never allowed: never listens, whatever the switch says.
  switch_link(true);
  // It gets an empty key factory and an empty callback, as it never serves a request.
  PhoneLinkListener other([] { return std::string("127.0.0.1"); }, 0, std::chrono::seconds(5), phone_connection_limits(), {},
                          {}, env());
  EXPECT_FALSE(other.sync());
  EXPECT_EQ(other.status().at("listening"), Json(false));
  EXPECT_FALSE(other.allowed());

  // Back on: listening again on a fresh port.
  EXPECT_TRUE(listener_->sync());
  // No second allow() was needed: the permission given in the constructor outlasts the time
  // switched off.
  EXPECT_EQ(listener_->status().at("listening"), Json(true));
  // stop() closes the listener while the switch is still on.
  listener_->stop();
  EXPECT_EQ(listener_->status().at("listening"), Json(false));
}

}  // namespace
}  // namespace marrowkit::service
