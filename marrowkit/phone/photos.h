#pragma once
// The photo store: at most one photo per capture entry (and one different
// later photo beside it), kept once per content as
// <product>/phone-captures/photos/<sha256>.jpg (atomic writer, mode 0600),
// never rewritten and never removed. Photos stay on this computer: backups
// collect only the top-level JSON files of the product directory.
//
// A photo is accepted only as a plain JPEG: SOI first, EOI last, a scan
// before it, well-formed segments, and no metadata (APP1 carries EXIF and
// XMP, APP13 IPTC, COM comments).
//
// Locks: receive_photo holds the capture inbox's lock across the look-up,
// the file write and the inbox write (inbox.h); the photos are written only
// under it, so the atomic writer's temporaries that a killed writer left
// among the photos are swept under it before the next photo is written.
// The inbox, the photo file and that sweep go through the Env each call is
// handed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::phone {

inline constexpr std::uint64_t MAX_PHOTO_STORE = 1000000000;
inline constexpr std::size_t MAX_PHOTO_CONFLICTS = 1;
inline constexpr unsigned char APP1_MARKER = 0xE1;
inline constexpr unsigned char APP13_MARKER = 0xED;
inline constexpr unsigned char COM_MARKER = 0xFE;

inline constexpr std::string_view NOT_A_PHOTO_CODE = "not_a_photo";
inline constexpr std::string_view HAS_METADATA_CODE = "has_metadata";
inline constexpr std::string_view TOO_LARGE_CODE = "too_large";
inline constexpr std::string_view UNKNOWN_CAPTURE_CODE = "unknown_capture";
inline constexpr std::string_view PHOTOS_FULL_CODE = "photos_full";

// Null for an acceptable JPEG, else "not_a_photo", "has_metadata" or "too_large".
std::optional<std::string> check_jpeg(std::string_view data);

struct PhotoReceipt {
  std::string result;  // "received", "already", "conflict" or "refused"
  std::optional<std::string> code;
  Json to_json() const;  // {result} and {code} when refused
};
PhotoReceipt receive_photo(std::string_view capture_id, std::string_view data, std::string_view device_id,
                           platform::SysTime now, const platform::Env& env);

// The file of the entry's first photo (with `other`: its second), or nothing.
std::optional<std::filesystem::path> photo_file(std::string_view capture_id, bool other,
                                                const platform::Env& env);
// Whether a digest names a photo file that is here (64 lowercase hex digits).
bool photo_present(std::string_view digest, const platform::Env& env);

}  // namespace marrowkit::phone
