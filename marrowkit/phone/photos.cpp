/*
 * Checks photos sent by a phone, stores them by content and ties them to inbox entries. A photo
 * first passes a structural JPEG walk without any lock; its SHA-256 then names the file, and the
 * inbox record is looked up and changed inside one store transaction. The file is written before
 * the record that points to it, so a failure in between leaves at worst an unreferenced file that
 * a retry reuses. Readers go the other way, from the record's digest to the file, and report
 * nothing when either is missing.
 */
#include "marrowkit/phone/photos.h"

#include "marrowkit/core/digest.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/inbox_store.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/temporaries.h"
#include "marrowkit/storage/versioned_store.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::phone {
namespace {

// Exactly 64 characters of 0-9 and a-f; uppercase hex is refused, as sha256_hex names must match
// letter for letter.
bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The bytes the photos take. A folder that cannot be listed fails the count
// (it is never taken for an empty store, which would let the store outgrow
// its bound); a photo that cannot be looked at counts nothing.
std::uint64_t stored_bytes(const platform::Env& env) {
  std::uint64_t total = 0;
  const std::filesystem::path folder = photos_dir(env);
  for (const platform::FolderEntry& item : env.fs->list_folder(folder)) {
    // Temporaries and other names are left out, and so is a bare ".jpg" with no stem. The stem is
    // not checked for being a digest.
    if (!item.name.ends_with(".jpg") || item.name == ".jpg") continue;
    // The try covers a single file, so one that vanishes or cannot be read is skipped while the
    // listing above still throws to the caller.
    try {
      const platform::EntryInfo info = env.fs->entry_info(folder / item.name, true);
      if (info.kind == platform::EntryKind::regular) total += info.size;
    } catch (const std::system_error&) {
    }
  }
  return total;
}

// False for a missing record, a record that is no object, or one without a text sha256.
bool same_photo(const Json* record, std::string_view digest) {
  return record != nullptr && record->is_object() &&
         find_string(record->get_object(), "sha256") == std::optional<std::string_view>(digest);
}

}  // namespace

// Walks the segments from just after SOI, jumping by each declared length, and accepts only if it
// lands on an EOI that is the last two bytes after at least one scan. No pixel data is decoded.
std::optional<std::string> check_jpeg(std::string_view data) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };
  if (data.size() > MAX_PHOTO_BYTES) return std::string(TOO_LARGE_CODE);
  const std::string not_a_photo(NOT_A_PHOTO_CODE);
  const std::size_t n = data.size();
  // The length test must stay first, since byte(n - 2) would read out of bounds on very short
  // input. Eight bytes is SOI, EOI and one empty segment.
  if (n < 8 || byte(0) != 0xFF || byte(1) != 0xD8 || byte(n - 2) != 0xFF || byte(n - 1) != 0xD9) return not_a_photo;
  bool scanned = false;
  std::size_t at = 2;
  while (at < n) {
    if (byte(at) != 0xFF) return not_a_photo;
    if (at + 1 >= n) return not_a_photo;
    const unsigned char marker = byte(at + 1);
    // Moves one byte only, so the second FF can itself start the marker.
    if (marker == 0xFF) {  // a fill byte
      at += 1;
      continue;
    }
    if (marker == 0xD9) return scanned && at + 2 == n ? std::nullopt : std::optional<std::string>(not_a_photo);
    // These markers carry no length, so reading one as a segment would take unrelated bytes for
    // its size.
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) return not_a_photo;
    if (at + 4 > n) return not_a_photo;
    const std::size_t length = (static_cast<std::size_t>(byte(at + 2)) << 8) | byte(at + 3);
    // The length counts its own two bytes, hence the minimum of 2. For FF DB 40 00 it is 16384,
    // refused unless that many bytes follow the marker.
    if (length < 2 || at + 2 + length > n) return not_a_photo;
    if (marker == APP1_MARKER || marker == APP13_MARKER || marker == COM_MARKER) return std::string(HAS_METADATA_CODE);
    at += 2 + length;
    // Only the scan header has been skipped so far; the data after it has no length and must be
    // searched for the next real marker. On leaving, `at` is on an FF for the outer loop, so
    // further scans or metadata between scans are still checked.
    if (marker == 0xDA) {
      scanned = true;
      // Entropy-coded data: FF 00 and the restart markers belong to it.
      while (true) {
        while (at < n && byte(at) != 0xFF) ++at;
        if (at + 1 >= n) return not_a_photo;
        const unsigned char next = byte(at + 1);
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
          at += 2;
          continue;
        }
        break;
      }
    }
  }
  // Reached when a segment's declared length runs exactly to the end and so swallows the closing
  // FF D9.
  return not_a_photo;
}

Json PhotoReceipt::to_json() const {
  JsonObject out{{"result", result}};
  if (code) out["code"] = *code;
  return out;
}

// The answer depends on what the entry already holds: no photo gives "received", the same first
// photo "already", a different one "conflict". Paths that change nothing call write.skip(), so the
// inbox is not rewritten.
PhotoReceipt receive_photo(std::string_view capture_id, std::string_view data, std::string_view device_id,
                           platform::SysTime now, const platform::Env& env) {
  if (const std::optional<std::string> refusal = check_jpeg(data)) return PhotoReceipt{"refused", refusal};
  const std::string digest = sha256_hex(data);
  const JsonObject record{{"sha256", digest},
                          {"bytes", data.size()},
                          {"at", platform::format_audit_timestamp(now)},
                          {"device_id", device_id}};
  auto stored = storage::with_store(inbox_path(env), inbox_store_policy(), [&](JsonObject& document, storage::StoreWrite& write) {
    JsonObject& captures = document["captures"].as_object();
    auto it = captures.find(capture_id);
    if (it == captures.end() || !it->value().is_object()) {
      write.skip();
      return PhotoReceipt{"refused", std::string(UNKNOWN_CAPTURE_CODE)};
    }
    JsonObject& kept = it->value().as_object();
    const Json* photo = kept.if_contains("photo");
    const bool has_photo = photo != nullptr && photo->is_object();
    if (has_photo && same_photo(photo, digest)) {
      write.skip();
      return PhotoReceipt{"already", std::nullopt};
    }
    const Json* others = kept.if_contains("photo_conflicts");
    const std::size_t other_count = others != nullptr && others->is_array() ? others->get_array().size() : 0;
    if (has_photo) {
      bool known = false;
      if (others != nullptr && others->is_array())
        for (const Json& o : others->get_array()) known = known || same_photo(&o, digest);
      // With a limit of 1, a second different photo is stored further down and answered
      // "conflict"; a repeat of it, or a third one, gets the same answer here without being
      // stored.
      if (known || other_count >= MAX_PHOTO_CONFLICTS) {
        write.skip();
        return PhotoReceipt{"conflict", std::nullopt};
      }
    }
    const std::filesystem::path file = photos_dir(env) / (digest + ".jpg");
    // Photos are written only under the inbox's lock, held here: a photo's
    // temporary found now was left by a writer that died.
    storage::remove_orphaned_temporaries_in(photos_dir(env), *env.fs);
    // An existing file has the same content by its name, so it needs neither room nor a rewrite,
    // even when another entry brought it.
    if (platform::followed_kind(file, *env.fs) == platform::EntryKind::none) {
      // Reaching the limit exactly is allowed: 999,999,936 bytes stored plus 64 new ones fit, one
      // more does not.
      if (stored_bytes(env) + data.size() > MAX_PHOTO_STORE) {
        write.skip();
        return PhotoReceipt{"refused", std::string(PHOTOS_FULL_CODE)};
      }
      storage::atomic_write_bytes(file, data, env);
    }
    // The document is first touched here, after the file is in place, so an exception above leaves
    // the entry as it was.
    if (!has_photo) {
      kept["photo"] = record;
      return PhotoReceipt{"received", std::nullopt};
    }
    if (others == nullptr || !others->is_array()) kept["photo_conflicts"] = JsonArray{};
    kept["photo_conflicts"].as_array().push_back(record);
    return PhotoReceipt{"conflict", std::nullopt};
  }, env);
  return stored.result;
}

// The digest test runs first, so text that is not plain hex never becomes part of a path.
bool photo_present(std::string_view digest, const platform::Env& env) {
  return is_digest(digest) &&
         platform::followed_kind(photos_dir(env) / (std::string(digest) + ".jpg"), *env.fs) == platform::EntryKind::regular;
}

// Gives nothing for an unknown entry, an entry without that photo, or a record whose file is gone.
// It reads the inbox and changes nothing.
std::optional<std::filesystem::path> photo_file(std::string_view capture_id, bool other, const platform::Env& env) {
  const JsonObject document = load_inbox(env);
  const Json* kept = document.at("captures").get_object().if_contains(capture_id);
  if (kept == nullptr || !kept->is_object()) return std::nullopt;
  const Json* record = nullptr;
  if (!other) {
    record = kept->get_object().if_contains("photo");
  } else if (const Json* others = kept->get_object().if_contains("photo_conflicts");
             others != nullptr && others->is_array() && !others->get_array().empty()) {
    record = &others->get_array().front();
  }
  if (record == nullptr || !record->is_object()) return std::nullopt;
  const std::string digest(find_string(record->get_object(), "sha256").value_or(""));
  if (!photo_present(digest, env)) return std::nullopt;
  return photos_dir(env) / (digest + ".jpg");
}

}  // namespace marrowkit::phone
