/*
 * Exercises phone pairing, request checking, unpairing, the paired-phone register and message
 * sealing end to end, with `PhoneClient` playing the phone and the library playing the desktop. An
 * offer from `start_pairing` goes to the phone as text, the phone's request goes back through
 * `complete_pairing`, and `finish_pairing` checks the confirmation, after which both sides hold
 * one link key. That key then signs the headers given to the `verify_` functions and seals the
 * bodies and answers. The tests share a hand-moved clock, a sandboxed environment and an in-memory
 * keystore. Pending offers and cached keys live outside the fixture, so `forget_pending` clears
 * them around each test.
 */
#include "marrowkit/phone/link.h"

#include <gtest/gtest.h>

#include "tests/support/phone_client.h"
#include "marrowkit/phone/link_crypto.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/http_transport.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/memory_keystore.h"
#include "tests/support/test_support.h"
#include "tests/support/manual_clock.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::phone {
namespace {

using platform::ManualClock;
using platform::SysTime;

// Ten digits, in whole seconds. The 13-digit stamp tried further down is this same instant in
// milliseconds.
constexpr std::int64_t START = 1790000000;
// The desktop's address on the local network, as the offers name it.
const AddressProbe LAN = [] { return std::optional<std::string>("192.168.1.20"); };

// Members are built in declaration order, and two of them lean on earlier ones: `env_` takes the
// address of `clock_`, and `store_` is made from `keystore_`. Reordering them would hand over
// something not yet constructed.
class LinkTest : public testing::SandboxTest {
 protected:
  // `forget_pending` takes no arguments because the state it clears belongs to the process, not to
  // this object. Clearing in both constructor and destructor keeps `pending_count` exact whichever
  // test ran before.
  LinkTest() : clock_(SysTime(std::chrono::seconds(START))) {
    forget_pending();
  }
  ~LinkTest() override { forget_pending(); }

  // Drops any fraction of a second, since request stamps are whole seconds. With the clock at
  // START + 299.999999 s this gives START + 299.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  }

  // A phone paired through the library, as a phone does it.
  PhoneClient paired_phone(const std::string& name = "Test phone") {
    // The checks here are EXPECT and not ASSERT, because a fatal assertion returns without a value
    // and so cannot be used in a function that returns a phone. The finished phone carries its
    // device id and link key to the caller.
    PhoneClient phone(name);
    const PairingOffer offer = start_pairing(LAN, env_);
    const std::optional<PairRequest> request = phone.begin_pairing(offer.qr);
    EXPECT_TRUE(request.has_value());
    const PairingResult result =
        complete_pairing(*store_, request->pairing_id, request->public_key, request->proof, request->name, {}, env_);
    EXPECT_TRUE(phone.finish_pairing(result.device_id, result.confirmation));
    return phone;
  }

  // Turns a call into text that can be compared: the message of a `MobileLinkError`, or "accepted"
  // when nothing is thrown. An exception of another type passes straight through and fails the
  // test, so a storage failure is not mistaken for a refusal.
  template <typename F>
  std::string refusal(F&& call) {
    try {
      call();
    } catch (const MobileLinkError& error) {
      return error.what();
    }
    return "accepted";
  }

  // Advancing this clock is how the tests age offers, stamps and nonces without waiting, as the
  // library reads time through `env_`.
  ManualClock clock_;
  platform::Env env_ = in_sandbox({.clock = &clock_});
  // Shared with `store_`, so a test can look at or alter the raw entries behind the store's back
  // and count its reads.
  std::shared_ptr<testing::MemorySecrets> keystore_ = std::make_shared<testing::MemorySecrets>();
  std::unique_ptr<app::CredentialStore> store_ = testing::memory_credential_store(keystore_);
};

TEST_F(LinkTest, APhonePairsThroughTheLibraryAndSharesTheDesktopsKey) {
  // The listener runs after the register is written and outside every lock:
  // it may take the register's file lock and read the pending pairings.
  int paired_calls = 0;
  std::size_t devices_seen = 0;
  // Starts at a value the test does not expect, so a listener that did not run cannot pass for one
  // that saw no pending offers.
  std::size_t pending_seen = 99;
  const PairingListener on_paired = [&] {
    ++paired_calls;
    storage::FileLock lock(devices_path(env()), env());
    devices_seen = list_devices(env()).size();
    pending_seen = pending_count();
  };
  const PairingOffer offer = start_pairing(LAN, env_);
  EXPECT_EQ(offer.pairing_id.size(), 16u);
  // An offer lives 300 s: made at 1790000000, it expires at 1790000300.
  EXPECT_EQ(offer.expires_at, platform::format_audit_timestamp(SysTime(std::chrono::seconds(START + 300))));
  const std::optional<PairingInvite> invite = parse_pairing_text(offer.qr);
  ASSERT_TRUE(invite.has_value());
  EXPECT_EQ(invite->host, "192.168.1.20");
  EXPECT_EQ(invite->port, 8767);
  // `rfind` with position 0 is a starts-with test. The text is pinned up to `code=`, and the code
  // itself differs from offer to offer.
  EXPECT_EQ(offer.qr.rfind("quillmarrow://pair?v=1&host=192.168.1.20&port=8767&id=" + offer.pairing_id + "&code=", 0), 0u);
  EXPECT_EQ(offer.qr_modules.size(), 49u);
  EXPECT_EQ(pending_count(), 1u);

  PhoneClient phone("  Pat's\t\tphone  ");
  const PairRequest request = *phone.begin_pairing(offer.qr);
  const PairingResult result =
      complete_pairing(*store_, request.pairing_id, request.public_key, request.proof, request.name, on_paired, env_);
  // Completing takes the offer out, which is also what the listener saw, so the removal comes
  // before the listener is called.
  EXPECT_EQ(pending_count(), 0u);
  EXPECT_TRUE(is_device_id(result.device_id));
  ASSERT_TRUE(phone.finish_pairing(result.device_id, result.confirmation));
  EXPECT_EQ(paired_calls, 1);
  EXPECT_EQ(devices_seen, 1u);
  EXPECT_EQ(pending_seen, 0u);

  // Neither side sends the link key. Each derives it from the exchange, so equality here shows
  // that both derivations agree.
  EXPECT_EQ(link_key_for(*store_, result.device_id, env()), phone.link_key());
  const std::string stored = keystore_->entries.at("connector:mobile_link:" + result.device_id);
  EXPECT_EQ(stored, base64url_encode(phone.link_key()));
  // The stored text of the key is masked by `redact`, so a log line that quotes it shows the
  // placeholder instead.
  EXPECT_EQ(platform::redact("key " + stored), "key " + std::string(platform::REDACTED));
  const std::vector<PairedDevice> devices = list_devices(env());
  ASSERT_EQ(devices.size(), 1u);
  // The name was sent with outer spaces and two tabs inside. The outer ones are trimmed and the
  // inner run becomes one space.
  EXPECT_EQ(devices[0].name, "Pat's phone");
  EXPECT_EQ(devices[0].paired_at, platform::format_audit_timestamp(clock_.now()));
  const std::string text = testing::read_file(devices_path(env()));
  EXPECT_EQ(text.find(stored), std::string::npos) << "the key never reaches the register";
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos);
  // A wrong confirmation is not taken by the phone.
  PhoneClient other;
  (void)other.begin_pairing(start_pairing(LAN, env_).qr);
  // This phone began from a different offer, so a confirmation made for the first phone's exchange
  // does not match what it computes.
  EXPECT_FALSE(other.finish_pairing(result.device_id, result.confirmation));
}

// The paired-phone register cannot be written (a full disk): the key the
// pairing stored is taken out again, so the refused pairing changes nothing.
class RegisterNotWritten : public platform::FileSystem {
 public:
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Throws before the move, so the register's old state stays in place. Matching on the file
    // name leaves other renames working, which confines the failure to this one step.
    if (to.filename() == "mobile_devices.json") throw std::system_error(ENOSPC, std::generic_category(), "rename");
    platform::FileSystem::rename(from, to);
  }
};

TEST_F(LinkTest, APairingWhoseRegisterCannotBeWrittenLeavesNoKeyBehind) {
  // Declared before `env`, which keeps its address, so it must live at least as long.
  RegisterNotWritten full;
  const platform::Env env = in_sandbox({.clock = &clock_, .fs = &full});
  PhoneClient phone;
  const PairRequest r = *phone.begin_pairing(start_pairing(LAN, env).qr);
  // The disk error reaches the caller as `std::system_error`, not as a pairing refusal, which is
  // why `refusal` is not used here.
  EXPECT_THROW(complete_pairing(*store_, r.pairing_id, r.public_key, r.proof, r.name, {}, env), std::system_error);
  // No phone was paired earlier in this test, so any entry left would be the key of the failed
  // pairing.
  EXPECT_TRUE(keystore_->snapshot().empty());
  EXPECT_TRUE(list_devices(env).empty());
}

TEST_F(LinkTest, OffersExpireAtTheirTimeAndAreSpentByTheFirstAttempt) {
  const std::string refused(PAIRING_REFUSED_MESSAGE);
  {  // a moment before expiry: accepted
    PhoneClient phone;
    const PairRequest r = *phone.begin_pairing(start_pairing(LAN, env_).qr);
    // One microsecond short of 300 s. The clock is not set back between the blocks, so each later
    // offer counts its own 300 s from wherever the clock then stands.
    clock_.advance(std::chrono::microseconds(299'999'999));
    EXPECT_EQ(refusal([&] { complete_pairing(*store_, r.pairing_id, r.public_key, r.proof, r.name, {}, env_); }), "accepted");
  }
  {  // at expiry: refused
    PhoneClient phone;
    const PairRequest r = *phone.begin_pairing(start_pairing(LAN, env_).qr);
    // Expiry is exclusive: at exactly 300 s the offer is already gone.
    clock_.advance(std::chrono::seconds(300));
    EXPECT_EQ(refusal([&] { complete_pairing(*store_, r.pairing_id, r.public_key, r.proof, r.name, {}, env_); }), refused);
  }
  {  // a wrong proof spends the offer; the right one then finds nothing
    PhoneClient phone;
    const PairRequest r = *phone.begin_pairing(start_pairing(LAN, env_).qr);
    std::string wrong = *base64url_decode(r.proof);
    // Flips one bit and keeps the length, so the refusal has to come from comparing the proof and
    // not from its form.
    wrong[0] = static_cast<char>(wrong[0] ^ 1);
    EXPECT_EQ(refusal([&] { complete_pairing(*store_, r.pairing_id, r.public_key, base64url_encode(wrong), r.name, {}, env_); }),
              refused);
    // The proof is right this time, but the failed attempt already took the offer. One offer thus
    // allows one guess.
    EXPECT_EQ(refusal([&] { complete_pairing(*store_, r.pairing_id, r.public_key, r.proof, r.name, {}, env_); }), refused);
  }
  {  // a second completion, even with the right proof
    PhoneClient phone;
    const PairRequest r = *phone.begin_pairing(start_pairing(LAN, env_).qr);
    EXPECT_EQ(refusal([&] { complete_pairing(*store_, r.pairing_id, r.public_key, r.proof, r.name, {}, env_); }), "accepted");
    EXPECT_EQ(refusal([&] { complete_pairing(*store_, r.pairing_id, r.public_key, r.proof, r.name, {}, env_); }), refused);
  }
  // A later start drops the expired offers.
  (void)start_pairing(LAN, env_);
  clock_.advance(std::chrono::seconds(300));
  (void)start_pairing(LAN, env_);
  // The first of the two offers reached its 300 s before the second start, so just the new one is
  // counted.
  EXPECT_EQ(pending_count(), 1u);
  // Two of the attempts above were accepted: the one just before expiry and the first half of the
  // double completion.
  EXPECT_EQ(list_devices(env()).size(), 2u);
}

TEST_F(LinkTest, MalformedPairingsAreRefusedAndWriteNothing) {
  const std::string refused(PAIRING_REFUSED_MESSAGE);
  int paired_calls = 0;
  const PairingListener on_paired = [&] { ++paired_calls; };
  // Each try needs its own offer, because an attempt spends the one it names. `spoil` also gets
  // the parsed invite, so a case can work out a matching proof for a key it has changed.
  const auto attempt = [&](const std::function<void(PairRequest&, const PairingInvite&)>& spoil) {
    PhoneClient phone;
    const PairingOffer offer = start_pairing(LAN, env_);
    PairRequest r = *phone.begin_pairing(offer.qr);
    spoil(r, *parse_pairing_text(offer.qr));
    return refusal([&] { complete_pairing(*store_, r.pairing_id, r.public_key, r.proof, r.name, on_paired, env_); });
  };
  // The lengths 31 and 33 sit on either side of the 32 bytes required, for the key here and for
  // the proof below.
  EXPECT_EQ(attempt([](PairRequest& r, const PairingInvite&) { r.public_key = base64url_encode(random_bytes(31)); }), refused);
  EXPECT_EQ(attempt([](PairRequest& r, const PairingInvite&) { r.public_key = base64url_encode(random_bytes(33)); }), refused);
  EXPECT_EQ(attempt([](PairRequest& r, const PairingInvite&) { r.proof = base64url_encode(random_bytes(31)); }), refused);
  EXPECT_EQ(attempt([](PairRequest& r, const PairingInvite&) { r.proof = base64url_encode(random_bytes(33)); }), refused);
  EXPECT_EQ(attempt([](PairRequest& r, const PairingInvite&) { r.proof = "not base64url!"; }), refused);
  EXPECT_EQ(attempt([](PairRequest& r, const PairingInvite&) { r.pairing_id += "*"; }), refused);
  // An all-zero public key with a valid proof: the key exchange gives zero.
  EXPECT_EQ(attempt([](PairRequest& r, const PairingInvite& invite) {
              // The proof is computed again over the zero key, so it passes its own check and the
              // refusal must come from the key exchange. With the old proof the case would stop
              // earlier and show nothing about the exchange.
              const std::string zero(32, '\0');
              r.public_key = base64url_encode(zero);
              r.proof = base64url_encode(pair_proof(invite.code, invite.pairing_id, zero));
            }),
            refused);
  // A malformed id takes nothing out.
  (void)start_pairing(LAN, env_);
  // Compared with a count taken beforehand and not with 1, since the earlier try with a malformed
  // id also left its offer pending.
  const std::size_t before = pending_count();
  EXPECT_EQ(refusal([&] { complete_pairing(*store_, "short", "", "", std::nullopt, on_paired, env_); }), refused);
  EXPECT_EQ(pending_count(), before);
  EXPECT_TRUE(list_devices(env()).empty());
  // Stronger than an empty list: a refused pairing does not even create the register file.
  EXPECT_FALSE(std::filesystem::exists(devices_path(env())));
  EXPECT_TRUE(keystore_->entries.empty());
  EXPECT_EQ(paired_calls, 0);
}

TEST_F(LinkTest, WithoutAKeystoreThePairingIsRefusedWithTheStoresSentence) {
  platform::NoKeystore none;
  app::CredentialStore keystoreless(in_sandbox({.keystore = &none}));
  PhoneClient phone;
  const PairRequest r = *phone.begin_pairing(start_pairing(LAN, env_).qr);
  int paired_calls = 0;
  // Caught by hand because the store's own error type is expected here, with its sentence
  // unchanged, and `refusal` handles another type.
  try {
    complete_pairing(keystoreless, r.pairing_id, r.public_key, r.proof, r.name, [&] { ++paired_calls; }, env_);
    ADD_FAILURE() << "paired without a keystore";
  } catch (const app::CredentialStoreError& error) {
    EXPECT_EQ(std::string(error.what()), app::NO_KEYSTORE_CONNECTOR_MESSAGE);
  }
  EXPECT_EQ(paired_calls, 0);
  EXPECT_TRUE(list_devices(env()).empty());
  // The same request with a working keystore is still refused, since the attempt that failed on
  // storage had already spent the offer. The phone has to start from a new one.
  EXPECT_EQ(refusal([&] { complete_pairing(*store_, r.pairing_id, r.public_key, r.proof, r.name, {}, env_); }),
            std::string(PAIRING_REFUSED_MESSAGE));
}

TEST_F(LinkTest, RequestsAreCheckedCheapestFirstAndANonceIsSpentOnlyByAPassingRequest) {
  PhoneClient phone = paired_phone();
  const std::string refused(REQUEST_REFUSED_MESSAGE);
  const std::string device = phone.device_id();
  forget_pending();  // empty the key cache so keystore reads can be counted
  // Pairing may have read the keystore already, so the later counts are taken relative to this
  // value.
  const int reads_before = keystore_->reads;
  const auto verify = [&](const SignedHeaders& h) {
    return refusal([&] { verify_request(*store_, h.device, h.time, h.nonce, h.signature, env_); });
  };
  struct Case {
    const char* what;
    std::function<void(SignedHeaders&)> spoil;
  };
  // Each case damages one header of an otherwise valid request. The stamps are 121 s off because
  // 120 s is still accepted.
  const std::vector<Case> cheap = {
      {"device id form", [](SignedHeaders& h) { h.device = "P" + h.device.substr(1); }},
      {"stamp form", [](SignedHeaders& h) { h.time = "12a"; }},
      {"stamp of 13 digits", [](SignedHeaders& h) { h.time = "1790000000000"; }},
      {"121 s behind", [&](SignedHeaders& h) { h.time = std::to_string(now() - 121); }},
      {"121 s ahead", [&](SignedHeaders& h) { h.time = std::to_string(now() + 121); }},
      {"signature of 31 bytes", [](SignedHeaders& h) { h.signature = base64url_encode(random_bytes(31)); }},
      {"nonce of 15 bytes", [](SignedHeaders& h) { h.nonce = base64url_encode(random_bytes(15)); }},
      {"nonce not base64url", [](SignedHeaders& h) { h.nonce = "AAECAwQFBgcICQoLDA0OD="; }},
  };
  for (const Case& c : cheap) {
    SignedHeaders h = phone.snapshot_request(now());
    // The signature is not made again after the change, so a late check would refuse some of these
    // too. It is the unchanged read count after the loop that proves the refusal came before the
    // key was fetched.
    c.spoil(h);
    EXPECT_EQ(verify(h), refused) << c.what;
  }
  EXPECT_EQ(keystore_->reads, reads_before) << "no cheap refusal reaches the keystore";

  // 120 s either way is accepted (signed over the stamp as sent).
  EXPECT_EQ(verify(phone.snapshot_request(now() - 120)), "accepted");
  EXPECT_EQ(verify(phone.snapshot_request(now() + 120)), "accepted");
  EXPECT_EQ(keystore_->reads, reads_before + 1) << "the key is read once and then cached";

  // A bad signature leaves no nonce behind; the good request then passes once.
  SignedHeaders good = phone.snapshot_request(now());
  // Carries the same nonce as `good`. If a refused request recorded its nonce, the good one would
  // then be turned away as a repeat, and anyone could block a phone by sending junk signatures.
  SignedHeaders bad = good;
  bad.signature = base64url_encode(random_bytes(32));
  EXPECT_EQ(verify(bad), refused);
  EXPECT_EQ(verify(good), "accepted");
  // Exactly the same headers again: the signature still holds, but the nonce is now spent.
  EXPECT_EQ(verify(good), refused);
  // Signed for another route: refused.
  const SignedHeaders capture = phone.capture_request(now());
  // The route is part of what is signed, so the wrong check fails on the signature and does not
  // spend the nonce. That is why the same headers pass the capture check next.
  EXPECT_EQ(verify(capture), refused);
  EXPECT_EQ(refusal([&] { verify_capture_request(*store_, capture.device, capture.time, capture.nonce, capture.signature, env_); }),
            "accepted");
  // A nonce is kept 240 s and pruned by the phone's next accepted request.
  clock_.advance(std::chrono::seconds(241));
  // This request does the pruning, so it has to come before the reuse below. Keeping nonces 240 s
  // covers the whole stamp window: a stamp 120 s ahead stays acceptable until 240 s after it
  // arrives.
  EXPECT_EQ(verify(phone.snapshot_request(now())), "accepted");
  SignedHeaders reused = good;
  reused.time = std::to_string(now());
  // Signed again over a new stamp, because the old one is 241 s behind and would be refused for
  // its age before the nonce was looked at.
  reused.signature = base64url_encode(request_signature(phone.link_key(), device, reused.time, reused.nonce));
  EXPECT_EQ(verify(reused), "accepted");

  // Photo requests sign the capture id; a malformed one is refused first.
  const SignedHeaders photo = phone.photo_request(now(), "n0123456789abcdef");
  EXPECT_EQ(refusal([&] { verify_photo_request(*store_, photo.device, photo.time, photo.nonce, photo.signature, "n0123456789abcdeF", env_); }),
            refused);
  // This id is well formed but is not the one signed, so the signature check refuses it. Neither
  // refusal spends the nonce, and the right id then passes with the same headers.
  EXPECT_EQ(refusal([&] { verify_photo_request(*store_, photo.device, photo.time, photo.nonce, photo.signature, "n0123456789abcdee", env_); }),
            refused);
  EXPECT_EQ(refusal([&] { verify_photo_request(*store_, photo.device, photo.time, photo.nonce, photo.signature, "n0123456789abcdef", env_); }),
            "accepted");
}

TEST_F(LinkTest, UnlistedPhonesAndUnreadableStoredKeysAreRefused) {
  PhoneClient phone = paired_phone();
  const std::string device = phone.device_id();
  // Listed but its key is not 32 bytes.
  keystore_->entries["connector:mobile_link:" + device] = base64url_encode(random_bytes(31));
  // Drops the cached key, so the next check has to read the altered entry.
  forget_pending();
  SignedHeaders h = phone.snapshot_request(now());
  EXPECT_EQ(refusal([&] { verify_request(*store_, h.device, h.time, h.nonce, h.signature, env_); }),
            std::string(STORED_KEY_UNREADABLE_MESSAGE));
  // The key back, but the phone taken off the register by hand: refused.
  keystore_->entries["connector:mobile_link:" + device] = base64url_encode(phone.link_key());
  // The key is valid again but no row names the phone. A stored key alone is not enough: the
  // register must list the device too.
  testing::write_file(devices_path(env()), "{\"version\": 1, \"devices\": []}\n");
  h = phone.snapshot_request(now());
  EXPECT_EQ(refusal([&] { verify_request(*store_, h.device, h.time, h.nonce, h.signature, env_); }),
            std::string(REQUEST_REFUSED_MESSAGE));
}

TEST_F(LinkTest, UnpairingRemovesKeyRowNoncesAndCache) {
  PhoneClient first = paired_phone("first");
  PhoneClient second = paired_phone("second");
  // A well-formed id that is not listed gives false and leaves both rows in place.
  EXPECT_FALSE(unpair(*store_, "p0000000000000000", env()));
  EXPECT_EQ(list_devices(env()).size(), 2u);
  EXPECT_TRUE(unpair(*store_, first.device_id(), env()));
  ASSERT_EQ(list_devices(env()).size(), 1u);
  EXPECT_EQ(list_devices(env())[0].id, second.device_id());
  EXPECT_EQ(keystore_->entries.count("connector:mobile_link:" + first.device_id()), 0u);
  // The phone still holds its key and signs correctly, so the refusal comes from the desktop
  // having forgotten it.
  const SignedHeaders h = first.snapshot_request(now());
  EXPECT_EQ(refusal([&] { verify_request(*store_, h.device, h.time, h.nonce, h.signature, env_); }),
            std::string(REQUEST_REFUSED_MESSAGE));
}

TEST_F(LinkTest, TheRegisterReadsLenientlyAndIsolatesAnotherVersion) {
  testing::write_file(devices_path(env()),
                      "{\"version\": 1, \"devices\": [{\"id\": \"p0123456789abcdef\"}, {\"id\": \"bad\"}, 7,"
                      " {\"id\": \"p1111111111111111\", \"name\": \"Kept\", \"paired_at\": \"2026-01-01T00:00:00+00:00\"}]}\n");
  std::vector<PairedDevice> devices = list_devices(env());
  // The row with a bad id and the bare number are skipped without losing their neighbours. The
  // first row has no name or time and gets "Phone" and an empty string.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "Phone");
  EXPECT_EQ(devices[0].paired_at, "");
  EXPECT_EQ(devices[1].name, "Kept");
  testing::write_file(devices_path(env()), "{\"version\": 1, \"devices\": {}}\n");
  EXPECT_TRUE(list_devices(env()).empty());

  // Another version: backed up, isolated with a recovery issue, never rewritten.
  const std::string other = "{\"version\": 2, \"devices\": [{\"id\": \"p2222222222222222\", \"name\": \"Later\"}]}\n";
  testing::write_file(devices_path(env()), other);
  EXPECT_TRUE(list_devices(env()).empty());
  // Reading is what moves the file away. The isolated copy and the backup are separate files, and
  // both must hold the original bytes.
  EXPECT_FALSE(std::filesystem::exists(devices_path(env())));
  const auto issues = issues_with(storage::UNSUPPORTED_SCHEMA_CODE);
  ASSERT_EQ(issues.size(), 1u);
  ASSERT_TRUE(issues[0].quarantined_path.has_value());
  EXPECT_EQ(testing::read_file(*issues[0].quarantined_path), other);
  const std::vector<std::string> backups = testing::list_dir(product() / "backups" / "files");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(testing::read_file(product() / "backups" / "files" / backups[0]), other);
  // The next pairing starts a fresh register.
  PhoneClient phone = paired_phone();
  // One row, not two: the phone listed in the isolated file is not carried over.
  ASSERT_EQ(list_devices(env()).size(), 1u);
  EXPECT_EQ(list_devices(env())[0].id, phone.device_id());
}

TEST_F(LinkTest, PhoneNamesAreCleanedToFortyPrintableCharacters) {
  struct Case {
    std::optional<std::string_view> raw;
    std::string kept;
  };
  // The cases hold string views, so this string must outlive the loop that reads it.
  const std::string fifty(50, 'x');
  // Runs of white space shrink to one space, while control characters and the zero-width space
  // vanish without leaving one. Letters outside ASCII are kept, and a name with nothing left
  // becomes "Phone".
  for (const Case& c : std::vector<Case>{{std::nullopt, "Phone"},
                                         {"   \t\n ", "Phone"},
                                         {"", "Phone"},
                                         {"  a \t\n b  ", "a b"},
                                         {fifty, std::string(40, 'x')},
                                         {"Pat\x01's\x7f phone", "Pat's phone"},
                                         {"Zoë’s phone\u200b", "Zoë’s phone"},
                                         {"\x01\x02", "Phone"}}) {
    EXPECT_EQ(clean_device_name(c.raw), c.kept) << (c.raw ? std::string(*c.raw) : "none");
  }
}

TEST_F(LinkTest, WithoutARouteThePairingTextCarriesTheLoopbackAddress) {
  EXPECT_EQ(parse_pairing_text(start_pairing([] { return std::optional<std::string>(); }, env_).qr)->host, "127.0.0.1");
  const std::string found = lan_address();
  EXPECT_FALSE(found.empty());
  // The real address depends on the machine running the test, so just its dotted form is checked.
  EXPECT_EQ(std::count(found.begin(), found.end(), '.'), 3);
}

TEST_F(LinkTest, TheLanAddressProbeGoesThroughTheConnectionGuard) {
  std::vector<std::string> seen;
  std::mutex mutex;
  platform::set_outbound_connection_guard([&](const platform::OutboundAddress& address) -> std::optional<std::string> {
    // The guard may be called from another thread, so the list it fills is locked.
    std::lock_guard hold(mutex);
    seen.push_back(address.text);
    return "refused " + address.text;
  });
  const std::string found = lan_address();
  // The guard is process-wide and refers to this test's locals, so it is taken off before the
  // checks and before those locals go out of scope.
  platform::set_outbound_connection_guard({});
  EXPECT_EQ(seen, std::vector<std::string>{"192.0.2.1:9"});
  // The refused probe found nothing: the loopback address stands in.
  EXPECT_EQ(found, "127.0.0.1");
}

TEST_F(LinkTest, EachSealedItemOpensOnlyUnderItsOwnAssociatedData) {
  PhoneClient phone = paired_phone();
  const std::string key = phone.link_key();
  const std::string device = phone.device_id();
  // A photo request is used because it carries all four fields, device, stamp, nonce and capture
  // id, that the cases below change one at a time.
  const SignedHeaders h = phone.photo_request(now(), "n0123456789abcdef");
  // Works on its own copy, so the original headers stay good for the next case. The numbers 0 to 3
  // stand for device, stamp, nonce and capture id.
  const auto changed = [](SignedHeaders base, int field) {
    if (field == 0) base.device = "p1111111111111111";
    if (field == 1) base.time = std::to_string(std::stoll(base.time) + 1);
    if (field == 2) base.nonce = base64url_encode(random_bytes(16));
    if (field == 3) base.capture_id = "n1111111111111111";
    return base;
  };
  const Json snapshot = JsonObject{{"schema", "quillmarrow.mobile.v1"}, {"note", "café ✓"}};

  // Snapshot answer: device id and request nonce; plain ASCII inside.
  const Json answer = seal_snapshot(key, device, h.nonce, snapshot).to_json();
  EXPECT_EQ(phone.open_snapshot(h, answer), Json(snapshot));
  EXPECT_FALSE(phone.open_snapshot(changed(h, 2), answer).has_value());
  {
    // The copy holds the right link key, so the failure comes from the device id in the associated
    // data and not from a wrong key.
    PhoneClient impostor = phone;
    EXPECT_FALSE(impostor.open_snapshot(changed(h, 0), answer).has_value());
  }
  // Acknowledgements: device, stamp, nonce (and capture id for a photo).
  const Json capture_ack = seal_capture_ack(key, device, h.time, h.nonce, "{\"ok\":true}").to_json();
  EXPECT_TRUE(phone.open_capture_ack(h, capture_ack).has_value());
  for (int field : {1, 2}) EXPECT_FALSE(phone.open_capture_ack(changed(h, field), capture_ack).has_value()) << field;
  EXPECT_FALSE(phone.open_snapshot(h, capture_ack).has_value()) << "an acknowledgement is no snapshot answer";
  const Json photo_ack = seal_photo_ack(key, device, h.time, h.nonce, *h.capture_id, "{\"ok\":true}").to_json();
  EXPECT_TRUE(phone.open_photo_ack(h, photo_ack).has_value());
  for (int field : {1, 2, 3}) EXPECT_FALSE(phone.open_photo_ack(changed(h, field), photo_ack).has_value()) << field;
  EXPECT_FALSE(phone.open_capture_ack(h, photo_ack).has_value());
  // Folder file: prefix, device id and sequence; it is no LAN answer.
  const std::string file = seal_for_folder(key, device, 17, canonical_text(snapshot, true));
  EXPECT_EQ(file.rfind("{\"v\":1,\"device_id\":\"" + device + "\",\"sequence\":17,\"nonce\":\"", 0), 0u);
  const std::optional<FolderReading> reading = phone.open_folder_file(file);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->sequence, 17u);
  EXPECT_EQ(reading->snapshot, Json(snapshot));
  std::string renumbered = file;
  // The sequence stands in readable text outside the sealed part. Swapping 13 characters for 13
  // keeps the file well formed, so the refusal shows that the number is bound to the seal.
  renumbered.replace(renumbered.find("\"sequence\":17"), 13, "\"sequence\":18");
  EXPECT_FALSE(phone.open_folder_file(renumbered).has_value());
  const Json as_answer = parse_json_or_throw(file);
  EXPECT_FALSE(phone.open_snapshot(h, as_answer).has_value());

  // Capture body: prefix, device, stamp, nonce.
  const JsonArray entries{JsonObject{{"id", "n0123456789abcdef"}}};
  const SignedHeaders c = phone.capture_request(now());
  const std::string body = phone.seal_captures(c, entries);
  EXPECT_EQ(open_captures(key, device, c.time, c.nonce, body), entries);
  for (int field : {0, 1, 2}) {
    const SignedHeaders other = changed(c, field);
    EXPECT_THROW(open_captures(key, other.device, other.time, other.nonce, body), CaptureUnreadable) << field;
  }
  // The key and headers are right but the body was sealed as captures. The purpose separates the
  // two kinds, and the last check of this test tries the reverse.
  EXPECT_THROW(open_photo(key, device, c.time, c.nonce, "n0123456789abcdef", body), CaptureUnreadable);
  // Photo body: prefix, device, stamp, nonce, capture id.
  const std::string jpeg = std::string("\xff\xd8 picture \xff\xd9", 13);
  const std::string photo_body = phone.seal_photo(h, jpeg);
  EXPECT_EQ(open_photo(key, device, h.time, h.nonce, *h.capture_id, photo_body), jpeg);
  for (int field : {0, 1, 2, 3}) {
    const SignedHeaders other = changed(h, field);
    EXPECT_THROW(open_photo(key, other.device, other.time, other.nonce, *other.capture_id, photo_body),
                 CaptureUnreadable)
        << field;
  }
  EXPECT_THROW(open_captures(key, device, h.time, h.nonce, photo_body), CaptureUnreadable);
}

// A capture body sealed by hand, to break its form on purpose.
std::string sealed_body(const std::string& key, const SignedHeaders& h, const std::string& plain,
                        const std::string& extra = "", int version = 1) {
  // Uses the real subkey and associated data, so the body decrypts and a refusal has to come from
  // its form. `extra` goes in just before the closing brace to add an unknown field.
  const SealedBytes sealed = seal_bytes(subkey(key, CAPTURE_PURPOSE), plain, capture_body_aad(h.device, h.time, h.nonce));
  return "{\"v\":" + std::to_string(version) + ",\"nonce\":\"" + base64url_encode(sealed.nonce) + "\",\"sealed\":\"" +
         base64url_encode(sealed.sealed) + "\"" + extra + "}";
}

TEST_F(LinkTest, MalformedCaptureBodiesAreUnreadable) {
  PhoneClient phone = paired_phone();
  const std::string key = phone.link_key();
  const SignedHeaders h = phone.capture_request(now());
  // Gives the number of entries, or 0 when the body is unreadable, in which case the message is
  // checked too. An empty list of entries also counts as 0.
  const auto opens = [&](const std::string& body) {
    try {
      return open_captures(key, h.device, h.time, h.nonce, body).size();
    } catch (const CaptureUnreadable& error) {
      EXPECT_EQ(std::string(error.what()), ENTRIES_UNREADABLE_MESSAGE);
      return std::size_t{0};
    }
  };
  const auto payload = [](std::size_t count, const std::string& schema = "quillmarrow.capture.v1") {
    JsonArray entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back(JsonObject{{"i", i}});
    return canonical_text(JsonObject{{"schema", schema}, {"entries", entries}});
  };
  EXPECT_EQ(opens(sealed_body(key, h, payload(1))), 1u);
  // The largest batch taken is 25 entries; 26 is refused whole and not cut down.
  EXPECT_EQ(opens(sealed_body(key, h, payload(25))), 25u);
  EXPECT_EQ(opens(sealed_body(key, h, payload(0))), 0u);
  EXPECT_EQ(opens(sealed_body(key, h, payload(26))), 0u);
  // Unknown fields are refused both here, beside the sealed part, and inside the plaintext further
  // down.
  EXPECT_EQ(opens(sealed_body(key, h, payload(1), ",\"x\":1")), 0u);
  EXPECT_EQ(opens(sealed_body(key, h, payload(1), "", 2)), 0u);
  EXPECT_EQ(opens(sealed_body(key, h, payload(1, "quillmarrow.capture.v2"))), 0u);
  EXPECT_EQ(opens(sealed_body(key, h, "{\"schema\":\"quillmarrow.capture.v1\",\"entries\":[{}],\"more\":1}")), 0u);
  EXPECT_EQ(opens(sealed_body(key, h, "not json")), 0u);
  EXPECT_EQ(opens("{\"v\":1,\"nonce\":\"AAAA\",\"sealed\":\"AAAA\"}"), 0u);
  EXPECT_EQ(opens("[]"), 0u);
  // A plaintext over 45,000 bytes, though it opens, is refused.
  const std::string filler(45000, 'x');
  // The text around the filler is 50 bytes long, so this plaintext comes to 45,050 bytes.
  const std::string big = "{\"schema\":\"quillmarrow.capture.v1\",\"entries\":[\"" + filler + "\"]}";
  EXPECT_EQ(opens(sealed_body(key, h, big)), 0u);
  const std::string fits = "{\"schema\":\"quillmarrow.capture.v1\",\"entries\":[\"" +
                           std::string(45000 - 50, 'x') + "\"]}";
  // With the same 50 bytes around it, 44,950 of filler gives exactly 45,000, so the next check
  // shows that the limit itself is still accepted.
  ASSERT_LE(fits.size(), 45000u);
  EXPECT_EQ(opens(sealed_body(key, h, fits)), 1u);
}

}  // namespace
}  // namespace marrowkit::phone
