/*
 * Tests the JPEG walk on byte strings built by hand, and the photo store in a sandbox directory.
 * Small helpers assemble markers and segments, so a malformed case differs from a good image in
 * one spot. The store tests start from two inbox entries and check the answers, the files on disk
 * and the inbox together, including after a killed writer, at the size limit and when the folder
 * cannot be listed.
 */
#include "marrowkit/phone/photos.h"

#include <fstream>

#include <gtest/gtest.h>

#include "marrowkit/core/digest.h"
#include "marrowkit/phone/inbox.h"
#include "tests/support/faulting_fs.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::phone {
namespace {

using platform::SysTime;

// Takes ints so that values above 0x7F can be written without a narrowing error.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// One marker segment: FF, the marker, the big-endian length, the payload.
std::string segment(int marker, std::string_view payload = "ab") {
  // The length field counts itself: the default payload "ab" gives 4, written as 00 04.
  const std::size_t length = payload.size() + 2;
  return bytes({0xFF, marker, static_cast<int>(length >> 8), static_cast<int>(length & 0xFF)}) + std::string(payload);
}

const std::string SOI = bytes({0xFF, 0xD8});
const std::string EOI = bytes({0xFF, 0xD9});
// Scan data with a stuffed FF 00 and a restart marker inside.
const std::string SCAN = segment(0xDA, "scan") + bytes({0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD3, 0x78});

// 40 bytes or so of plain structure: two table segments, one scan, and EOI at the end.
std::string baseline() { return SOI + segment(0xDB, "quant") + segment(0xC0, "frame") + SCAN + EOI; }

// Table of inputs with the expected code, where null means accepted. The text in `what` is printed
// on failure to identify the row.
TEST(JpegWalker, AcceptsPlainImagesAndRefusesMetadataAndMalformedSequences) {
  struct Case {
    const char* what;
    std::string data;
    std::optional<std::string> code;
  };
  const std::optional<std::string> ok;
  const std::string bad(NOT_A_PHOTO_CODE), meta(HAS_METADATA_CODE);
  // The rows reach different exits of the walk. "too short" has 4 bytes and fails the 8-byte
  // minimum; "EOI not at the end" starts and ends correctly, so only the walk finds the early FF
  // D9; "APP1 between two scans" needs the walk to go on after the first scan.
  const std::vector<Case> cases = {
      {"baseline", baseline(), ok},
      {"JFIF APP0", SOI + segment(0xE0, "JFIF") + SCAN + EOI, ok},
      {"fill bytes before a marker", SOI + bytes({0xFF, 0xFF}) + segment(0xDB) + SCAN + EOI, ok},
      {"progressive, several scans", SOI + segment(0xC2, "frame") + SCAN + segment(0xC4, "huff") + SCAN + SCAN + EOI, ok},
      {"EXIF in APP1", SOI + segment(0xE1, "Exif") + SCAN + EOI, meta},
      {"IPTC in APP13", SOI + segment(0xED, "Photoshop") + SCAN + EOI, meta},
      {"a comment", SOI + segment(0xFE, "hello") + SCAN + EOI, meta},
      {"APP1 between two scans", SOI + segment(0xC2) + SCAN + segment(0xE1, "XMP") + SCAN + EOI, meta},
      {"a byte after EOI", baseline() + bytes({0x00}), bad},
      {"EOI not at the end", SOI + SCAN + EOI + segment(0xDB) + EOI, bad},
      {"no scan before EOI", SOI + segment(0xDB, "quantization") + EOI, bad},
      {"too short", SOI + bytes({0xFF, 0xD9}), bad},
      {"no SOI", bytes({0xFF, 0xD7}) + segment(0xDB) + SCAN + EOI, bad},
      {"a length below 2", SOI + bytes({0xFF, 0xDB, 0x00, 0x01}) + SCAN + EOI, bad},
      {"a segment past the end", SOI + bytes({0xFF, 0xDB, 0x40, 0x00}) + SCAN + EOI, bad},
      {"a restart marker outside a scan", SOI + bytes({0xFF, 0xD0}) + SCAN + EOI, bad},
      {"a second SOI", SOI + SOI + SCAN + EOI, bad},
      {"a byte that is no marker", SOI + bytes({0x00, 0xDB}) + SCAN + EOI, bad},
  };
  for (const Case& c : cases) EXPECT_EQ(check_jpeg(c.data), c.code) << c.what;

  // Size first: 409,601 bytes are too large whatever they hold; 409,600 fit.
  EXPECT_EQ(check_jpeg(std::string(409601, 'x')), std::string(TOO_LARGE_CODE));
  // SOI and the scan segment take 2 + 8 = 10 bytes, the filler 409,588 and EOI 2, which makes
  // 409,600. The filler is 0x11 because an FF would be read as a marker.
  std::string largest = SOI + segment(0xDA, "scan");
  largest += std::string(409600 - largest.size() - 2, '\x11');
  largest += EOI;
  ASSERT_EQ(largest.size(), 409600u);
  EXPECT_EQ(check_jpeg(largest), std::nullopt);
}

// Puts two entries into the inbox before each test, since a photo is refused for an id the inbox
// does not hold.
class PhotoStoreTest : public testing::SandboxTest {
 protected:
  PhotoStoreTest() {
    const JsonObject entry{{"id", ID},           {"createdAt", "2026-03-10T14:30:00Z"}, {"eventType", "buy_shares"},
                           {"ticker", "AAPL"},   {"date", "2026-03-10"},                {"quantity", "100"},
                           {"price", "180.25"},  {"fees", "0"},                         {"optionType", nullptr},
                           {"strike", nullptr},  {"expiry", nullptr},                   {"note", ""}};
    // A copy that differs in its id alone, which is enough to make it a separate entry.
    JsonObject other = entry;
    other["id"] = OTHER_ID;
    const platform::Date today{std::chrono::year(2026), std::chrono::month(3), std::chrono::day(10)};
    // If the entries were not taken, later failures would only show as unknown captures, so the
    // setup checks itself.
    EXPECT_EQ(receive(JsonArray{entry, other}, "p0123456789abcdef", "Pat", today, NOW, env()).received.size(), 2u);
  }
  // A valid 64-byte image: 2 for SOI, 44 for the segment, 16 for the scan, 2 for EOI. Another fill
  // character changes the digest but not the size, which the size limit tests rely on.
  static std::string photo(char fill) { return SOI + segment(0xDB, std::string(40, fill)) + SCAN + EOI; }

  static constexpr std::string_view ID = "n0000000000000001";
  static constexpr std::string_view OTHER_ID = "n0000000000000002";
  // 2026-03-10 13:40:00 UTC, the day the entries are dated. As a member with an initializer it is
  // ready before the constructor body uses it.
  const SysTime NOW = SysTime(std::chrono::seconds(1773150000));
};

TEST_F(PhotoStoreTest, PhotosAreKeptOncePerContentWithOneOtherVersionAtMost) {
  // The image itself is valid, so the refusal comes from the inbox look-up; the next call has a
  // known id and fails in the JPEG check instead.
  EXPECT_EQ(receive_photo("n9999999999999999", photo('a'), "p0123456789abcdef", NOW, env()).code,
            std::string(UNKNOWN_CAPTURE_CODE));
  EXPECT_EQ(receive_photo(ID, photo('a') + "x", "p0123456789abcdef", NOW, env()).code, std::string(NOT_A_PHOTO_CODE));
  EXPECT_TRUE(testing::list_dir(photos_dir(env())).empty());

  EXPECT_EQ(receive_photo(ID, photo('a'), "p0123456789abcdef", NOW, env()).result, "received");
  EXPECT_EQ(receive_photo(ID, photo('a'), "p0123456789abcdef", NOW, env()).result, "already");
  // 'b' is stored as the one other version. Sending it again is recognised by its digest, and 'c'
  // meets the limit; the three answers look alike, so the file count below tells them apart.
  EXPECT_EQ(receive_photo(ID, photo('b'), "p0123456789abcdef", NOW, env()).result, "conflict");
  EXPECT_EQ(receive_photo(ID, photo('b'), "p0123456789abcdef", NOW, env()).result, "conflict");
  EXPECT_EQ(receive_photo(ID, photo('c'), "p0123456789abcdef", NOW, env()).result, "conflict");
  EXPECT_EQ(testing::list_dir(photos_dir(env())).size(), 2u) << "the third photo is not stored";
  // Another entry sending a photo already kept: no second file.
  EXPECT_EQ(receive_photo(OTHER_ID, photo('a'), "p0123456789abcdef", NOW, env()).result, "received");
  EXPECT_EQ(testing::list_dir(photos_dir(env())).size(), 2u);

  const std::optional<std::filesystem::path> first = photo_file(ID, false, env());
  const std::optional<std::filesystem::path> second = photo_file(ID, true, env());
  ASSERT_TRUE(first && second);
  // Reading the bytes back shows that the first photo was kept and not replaced by the later one.
  EXPECT_EQ(testing::read_file(*first), photo('a'));
  EXPECT_EQ(testing::read_file(*second), photo('b'));
  EXPECT_EQ(first->filename().string(), sha256_hex(photo('a')) + ".jpg");
  EXPECT_EQ(std::filesystem::status(*first).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(photo_file(OTHER_ID, true, env()).has_value());

  // The listing shows the first photo's details but only a number for the other versions.
  const Json view = list_captures(env()).at(ID);
  EXPECT_EQ(view.at("photo").at("bytes"), Json(photo('a').size()));
  EXPECT_EQ(view.at("photo").at("here"), Json(true));
  EXPECT_EQ(view.at("photo_conflicts"), Json(1));
  // Deleting the file leaves the inbox record in place, so the listing still shows the photo with
  // `here` false, while photo_file gives nothing.
  std::filesystem::remove(*first);
  EXPECT_EQ(list_captures(env()).at(ID).at("photo").at("here"), Json(false));
  EXPECT_FALSE(photo_file(ID, false, env()).has_value());
}

// A photo's temporary that a kill left behind is swept by the next photo
// written, whatever its name: photos are written under the inbox's lock.
TEST_F(PhotoStoreTest, ATemporaryLeftByAKilledWriterIsSweptByTheNextPhoto) {
  // The writer is stopped until a temporary is really left behind; without that assertion the
  // sweep below could pass with nothing to sweep.
  ASSERT_TRUE(testing::kill_until_temporary_left(photos_dir(env()), [&](platform::FileSystem& seam) {
    (void)receive_photo(ID, photo('a'), "p0123456789abcdef", NOW, in_sandbox({.fs = &seam}));
  }));
  // A different entry and a different image, so the sweep cannot depend on the name of the photo
  // being written.
  EXPECT_EQ(receive_photo(OTHER_ID, photo('z'), "p0123456789abcdef", NOW, env()).result, "received");
  EXPECT_TRUE(testing::temporaries_in(photos_dir(env())).empty());
  // The interrupted photo never got its final name, so only the new one is listed.
  EXPECT_EQ(testing::list_dir(photos_dir(env())), std::vector<std::string>{sha256_hex(photo('z')) + ".jpg"});
}

TEST_F(PhotoStoreTest, AFullStoreRefusesNewPhotosAndKeepsTheOthers) {
  std::filesystem::create_directories(photos_dir(env()));
  // The name ends in .jpg, so the file is counted although its content is no image.
  const std::filesystem::path filler = photos_dir(env()) / (std::string(64, '0') + ".jpg");
  { std::ofstream(filler).put('x'); }
  // Leaves exactly 64 bytes free, that is 1,000,000,000 - 64 = 999,999,936 already taken.
  std::filesystem::resize_file(filler, MAX_PHOTO_STORE - photo('a').size());  // sparse
  EXPECT_EQ(receive_photo(ID, photo('a'), "p0123456789abcdef", NOW, env()).result, "received") << "exactly full fits";
  // The same size as the photo just stored, but now there is no room left.
  EXPECT_EQ(receive_photo(OTHER_ID, photo('b'), "p0123456789abcdef", NOW, env()).code, std::string(PHOTOS_FULL_CODE));
  EXPECT_EQ(receive_photo(OTHER_ID, photo('a'), "p0123456789abcdef", NOW, env()).result, "received")
      << "a photo already kept needs no room";
}

// The photos folder lists before every photo is written (its leftovers are
// swept, then what it holds is counted against the bound): a count that
// cannot be made refuses the photo, never taking the full store for empty.
TEST_F(PhotoStoreTest, APhotosFolderThatCannotBeCountedStoresNoPhoto) {
  std::filesystem::create_directories(photos_dir(env()));
  const std::filesystem::path filler = photos_dir(env()) / (std::string(64, '0') + ".jpg");
  { std::ofstream(filler).put('x'); }
  std::filesystem::resize_file(filler, MAX_PHOTO_STORE);  // sparse
  const std::string before = testing::read_file(inbox_path(env()));

  // The one spared listing is the sweep's; the second, made by the count, fails. With none spared
  // the sweep would fail first and the count would not be tested.
  testing::FailingListing uncounted(photos_dir(env()), /*spared=*/1);
  // The error has to leave receive_photo as an exception, since stored_bytes catches failures of
  // single files only.
  EXPECT_THROW((void)receive_photo(ID, photo('a'), "p0123456789abcdef", NOW, in_sandbox({.fs = &uncounted})),
               std::system_error);
  EXPECT_EQ(uncounted.failed(), 1);
  EXPECT_EQ(testing::list_dir(photos_dir(env())), std::vector<std::string>{filler.filename().string()});
  // The failure came before the entry was changed, so the inbox file is the same byte for byte.
  EXPECT_EQ(testing::read_file(inbox_path(env())), before);
  // With a listing that works, the same photo is refused as photos_full, which shows that the
  // store really was full during the failed attempt.
  EXPECT_EQ(receive_photo(ID, photo('a'), "p0123456789abcdef", NOW, env()).code, std::string(PHOTOS_FULL_CODE));
}

}  // namespace
}  // namespace marrowkit::phone
