// A phone, driven through the phone client library, pairs with the desktop
// from the QR symbol as an independent reader decodes it, sends entries and
// a photo over the sealed protocol and opens the desk from the synced folder.
#include <gtest/gtest.h>

#include "marrowkit/app/settings.h"
#include "tests/support/phone_client.h"
#include "marrowkit/phone/folder.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/phone/photos.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "tests/support/independent_readers.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::phone {
namespace {

using platform::SysTime;

// Fixture that gives the desktop side a clock set by hand, a sandboxed environment and a
// credential store in memory. The members depend on each other in declaration order, so reordering
// them would hand out pointers to objects not yet built.
class PhoneLinkTest : public testing::SandboxTest {
 protected:
  // 1790000000 seconds is 2026-09-21 14:13:20 UTC, the trade date of the entry sent below and a
  // little after its createdAt. The two calls clear state that lives outside the fixture, so an
  // earlier test in the same process cannot leak into this one.
  PhoneLinkTest() : clock_(SysTime(std::chrono::seconds(1790000000))) {
    forget_pending();
    forget_written();
  }
  // Clears the same outside state again, so that nothing from this test reaches the next one.
  ~PhoneLinkTest() override {
    forget_pending();
    forget_written();
  }
  // Whole seconds since the epoch, read from the same clock that env_ carries, so the times the
  // phone signs agree with the time the desktop sees.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }

  // Declared before env_, which stores its address.
  platform::ManualClock clock_;
  platform::Env env_ = in_sandbox({.clock = &clock_});
  // Declared before store_, whose initializer takes it.
  std::shared_ptr<testing::MemorySecrets> keystore_ = std::make_shared<testing::MemorySecrets>();
  std::unique_ptr<app::CredentialStore> store_ = testing::memory_credential_store(keystore_);
};

// Runs the whole exchange in the order a real phone would: pair, send an entry, attach a photo to
// it, then read the desk twice. The later steps rely on the earlier ones, since the photo needs
// the entry in the inbox and both snapshots report that entry's state.
TEST_F(PhoneLinkTest, APhonePairsSendsEntriesAndAPhotoAndReadsTheFolderSnapshot) {
  app::SettingsUpdate update;
  update.features = JsonObject{{"mobile_link", true}};
  (void)app::update_settings(update, env());

  // Pairing from the symbol on the screen, read by zbarimg.
  const PairingOffer offer = start_pairing({}, env_);
  const std::string scanned = testing::read_qr(offer.qr_modules);
  // The decoded text must match the offer exactly, because the phone goes on from the scanned copy
  // and not from offer.qr.
  ASSERT_EQ(scanned, offer.qr);
  PhoneClient phone("Pat's phone");
  const std::optional<PairRequest> request = phone.begin_pairing(scanned);
  ASSERT_TRUE(request.has_value());
  const PairingResult paired =
      complete_pairing(*store_, request->pairing_id, request->public_key, request->proof, request->name, {}, env_);
  // Pairing is mutual: the phone has to accept the desktop's confirmation before it can sign
  // anything below.
  ASSERT_TRUE(phone.finish_pairing(paired.device_id, paired.confirmation));

  // Entries: signed, sealed, verified, opened, kept, acknowledged.
  const JsonObject entry{{"id", "n00000000000000a1"}, {"createdAt", "2026-09-21T10:00:00Z"}, {"eventType", "sell_put"},
                         {"ticker", "AAPL"}, {"date", "2026-09-21"}, {"quantity", "1"}, {"price", "2.35"},
                         {"fees", "0.65"}, {"optionType", "put"}, {"strike", "170"}, {"expiry", "2026-10-16"},
                         {"note", "Sold at the open — café"}};
  const SignedHeaders capture = phone.capture_request(now());
  const std::string body = phone.seal_captures(capture, JsonArray{entry});
  ASSERT_LE(body.size(), MAX_CAPTURE_BODY);
  // Verification comes first and yields the key. The same key then opens the body and seals the
  // acknowledgement, each time with the device, time and nonce of this one request.
  const std::string key =
      verify_capture_request(*store_, capture.device, capture.time, capture.nonce, capture.signature, env_);
  const JsonArray entries = open_captures(key, capture.device, capture.time, capture.nonce, body);
  // The same day as the entry's date, so the entry is not dated in the future.
  const platform::Date today{std::chrono::year(2026), std::chrono::month(9), std::chrono::day(21)};
  const ReceiveResult received = receive(entries, capture.device, list_devices(env_)[0].name, today, clock_.now(), env_);
  const JsonObject ack{{"schema", CAPTURE_ACK_SCHEMA}, {"result", received.to_json()}};
  const SealedAnswer sealed_ack = seal_capture_ack(key, capture.device, capture.time, capture.nonce, canonical_text(ack));
  const std::optional<Json> opened_ack = phone.open_capture_ack(capture, sealed_ack.to_json());
  ASSERT_TRUE(opened_ack.has_value());
  EXPECT_EQ(opened_ack->at("result").at("received").at(0), Json("n00000000000000a1"));
  // The name given to PhoneClient at the start has travelled through pairing and the device list
  // into the entry's record.
  EXPECT_EQ(load_inbox(env_).at("captures").at("n00000000000000a1").at("received_from").at(0).at("name"), Json("Pat's phone"));

  // A photo of the confirmation.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xDB\x00\x04qq\xFF\xDA\x00\x04ss\x01\x02\x03\xFF\xD9", 19);
  // Unlike the entries request, this one carries the capture id in its headers, and the id is
  // passed again to verify, open and acknowledge the photo.
  const SignedHeaders photo = phone.photo_request(now(), "n00000000000000a1");
  const std::string photo_body = phone.seal_photo(photo, jpeg);
  const std::string photo_key =
      verify_photo_request(*store_, photo.device, photo.time, photo.nonce, photo.signature, *photo.capture_id, env_);
  const std::string bytes = open_photo(photo_key, photo.device, photo.time, photo.nonce, *photo.capture_id, photo_body);
  // The 19 bytes pass as a JPEG: FF D8, a DB segment of length 4, a DA segment of length 4, three
  // scan bytes, then FF D9 at the very end. The explicit 19 is needed because the literal contains
  // zero bytes.
  EXPECT_EQ(receive_photo(*photo.capture_id, bytes, photo.device, clock_.now(), env_).result, "received");
  const SealedAnswer photo_ack = seal_photo_ack(photo_key, photo.device, photo.time, photo.nonce, *photo.capture_id, "{}");
  EXPECT_TRUE(phone.open_photo_ack(photo, photo_ack.to_json()).has_value());
  EXPECT_EQ(testing::read_file(*photo_file("n00000000000000a1", false, env_)), jpeg);

  // The desk over the LAN answer and through the synced folder.
  const SignedHeaders look = phone.snapshot_request(now());
  const std::string look_key = verify_request(*store_, look.device, look.time, look.nonce, look.signature, env_);
  // Built by hand with just two fields; only the capture states come from the inbox.
  const Json snapshot = JsonObject{{"schema", "quillmarrow.mobile.v1"}, {"captures", states_for_phone(clock_.now(), env_)}};
  const std::optional<Json> over_lan = phone.open_snapshot(look, seal_snapshot(look_key, look.device, look.nonce, snapshot).to_json());
  ASSERT_TRUE(over_lan.has_value());
  EXPECT_EQ(over_lan->at("captures").at(0).at("state"), Json("waiting"));

  testing::TempDir drive;
  (void)set_folder(drive.path().string(), env_);
  // One phone is paired, so one snapshot is expected.
  EXPECT_EQ(write_snapshots(*store_, true, env_), 1);
  const std::optional<FolderReading> reading = phone.read_folder(drive / std::string(SUBFOLDER));
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->snapshot.at("schema"), Json("quillmarrow.mobile.v1"));
  EXPECT_EQ(reading->snapshot.at("captures"),
            Json(JsonArray{JsonObject{{"id", "n00000000000000a1"}, {"state", "waiting"}}}));
  // The hand-built snapshot above has no such field, so this shows that the folder copy was put
  // together by write_snapshots itself.
  EXPECT_TRUE(reading->snapshot.at("wheel_positions").is_array());
}

}  // namespace
}  // namespace marrowkit::phone
