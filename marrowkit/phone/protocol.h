#pragma once
// The phone link's wire constants, shared word for word by the desktop
// (link.h) and the test phone client (tests/support/phone_client.h): labels mixed into keys and
// messages, associated-data prefixes, paths, schema tags, limits and the
// identifier forms. docs/phone-link.md gives the same values to a phone team.
//
// Widths are fixed by the protocol; the five associated-data prefixes differ
// from one another and the snapshot answer has none, so no sealed item opens
// under the associated data of another use.
//
// Pure constants and pure helpers: no state, no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marrowkit::phone {

// --- Labels ---------------------------------------------------------------------
inline constexpr std::string_view PROTOCOL = "quillmarrow-phone-link-v01";  // 26 bytes
inline constexpr std::string_view MAC_PURPOSE = "mac";                      // 3
inline constexpr std::string_view ENCRYPTION_PURPOSE = "enc";               // 3
inline constexpr std::string_view CAPTURE_PURPOSE = "capture";              // 7
inline constexpr std::string_view PAIR_PROOF_LABEL = "pair";                // 4
inline constexpr std::string_view CONFIRMATION_LABEL = "confirm";           // 7
inline constexpr std::string_view FOLDER_PREFIX = "folder";                 // 6
inline constexpr std::string_view CAPTURE_BODY_PREFIX = "entries";          // 7
inline constexpr std::string_view CAPTURE_ACK_PREFIX = "entries-ack";       // 11
inline constexpr std::string_view PHOTO_BODY_PREFIX = "capture-photo";      // 13
inline constexpr std::string_view PHOTO_ACK_PREFIX = "capture-photo-ack";   // 17

// --- Service, paths and schema tags -----------------------------------------------
inline constexpr int LINK_PORT = 8767;
inline constexpr std::int64_t PAIRING_TTL_SECONDS = 300;
inline constexpr std::int64_t REQUEST_WINDOW_SECONDS = 120;
inline constexpr std::int64_t NONCE_KEEP_SECONDS = 2 * REQUEST_WINDOW_SECONDS;
inline constexpr std::string_view PAIRING_SCHEME = "quillmarrow://pair?";
inline constexpr std::string_view PAIR_PATH = "/api/mobile/pair";
inline constexpr std::string_view SNAPSHOT_PATH = "/api/mobile/snapshot";
inline constexpr std::string_view CAPTURES_PATH = "/api/mobile/captures";
inline constexpr std::string_view PHOTO_PATH = "/api/mobile/captures/photo";
inline constexpr std::string_view CAPTURE_SCHEMA = "quillmarrow.capture.v1";
inline constexpr std::string_view CAPTURE_ACK_SCHEMA = "quillmarrow.capture-ack.v1";
inline constexpr std::string_view CAPTURE_PHOTO_SCHEMA = "quillmarrow.capture-photo.v1";
inline constexpr std::string_view CAPTURE_PHOTO_ACK_SCHEMA = "quillmarrow.capture-photo-ack.v1";
inline constexpr std::string_view PHONE_SNAPSHOT_SCHEMA = "quillmarrow.mobile.v1";
// Request headers.
inline constexpr std::string_view DEVICE_HEADER = "X-Link-Device";
inline constexpr std::string_view TIME_HEADER = "X-Link-Time";
inline constexpr std::string_view NONCE_HEADER = "X-Link-Nonce";
inline constexpr std::string_view SIGNATURE_HEADER = "X-Link-Signature";
inline constexpr std::string_view CAPTURE_ID_HEADER = "X-Capture-Id";

// --- Limits ----------------------------------------------------------------------
inline constexpr std::size_t MAX_CAPTURE_ENTRIES = 25;
inline constexpr std::size_t MAX_CAPTURE_BODY = 65536;
inline constexpr std::size_t MAX_CAPTURE_PLAIN = 45000;
inline constexpr std::size_t MAX_PHOTO_BODY = 760000;
inline constexpr std::size_t MAX_PHOTO_PLAIN = 570000;
inline constexpr std::size_t MAX_PHOTO_BYTES = 409600;
inline constexpr std::string_view KEYSTORE_ID = "mobile_link";
inline constexpr std::size_t MAX_NAME = 40;
inline constexpr std::int64_t STATE_VERSION = 1;

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t CODE_BYTES = 16;
inline constexpr std::size_t REQUEST_NONCE_BYTES = 16;
inline constexpr std::size_t GCM_NONCE_BYTES = 12;
inline constexpr std::size_t GCM_TAG_BYTES = 16;

// --- Identifier forms (each matched against the whole text) ----------------------
bool is_device_id(std::string_view text);   // "p" and 16 lowercase hex digits
bool is_capture_id(std::string_view text);  // "n" and 16 lowercase hex digits
bool is_pairing_id(std::string_view text);  // 16 to 32 of A-Z a-z 0-9 _ -
bool is_time_stamp(std::string_view text);  // 1 to 12 decimal digits

// A folder snapshot file's name "<device id>-<sequence>.kvelt" (1 to 20
// digits): its device id and sequence. A sequence past the largest 64-bit
// number reads as that number, so such a file still sorts above the others.
struct SnapshotFileName {
  std::string device_id;
  std::uint64_t sequence = 0;
};
std::optional<SnapshotFileName> parse_snapshot_file_name(std::string_view name);

// --- Messages signed and associated data (fields joined by LF) -------------------
std::string request_message(std::string_view method, std::string_view path, std::string_view device_id,
                            std::string_view stamp, std::string_view nonce);
std::string photo_request_message(std::string_view device_id, std::string_view stamp, std::string_view nonce,
                                  std::string_view capture_id);
std::string snapshot_aad(std::string_view device_id, std::string_view request_nonce);
std::string folder_aad(std::string_view device_id, std::uint64_t sequence);
std::string capture_body_aad(std::string_view device_id, std::string_view stamp, std::string_view request_nonce);
std::string capture_ack_aad(std::string_view device_id, std::string_view stamp, std::string_view request_nonce);
std::string photo_body_aad(std::string_view device_id, std::string_view stamp, std::string_view request_nonce,
                           std::string_view capture_id);
std::string photo_ack_aad(std::string_view device_id, std::string_view stamp, std::string_view request_nonce,
                          std::string_view capture_id);

}  // namespace marrowkit::phone
