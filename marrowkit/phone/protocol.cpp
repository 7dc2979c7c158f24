/*
 * Checks the text forms of the phone link's identifiers, splits snapshot file names and builds the
 * strings that are signed or used as associated data. The checks compare whole texts against plain
 * ASCII ranges, so the locale has no influence. None of the forms they accept can hold an LF, the
 * separator that the builders put between fields through lines(). The builders themselves take
 * their fields as given and check nothing.
 */
#include "marrowkit/phone/protocol.h"

#include <charconv>
#include <initializer_list>

namespace marrowkit::phone {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_prefixed_hex(std::string_view text, char prefix) {
  // The length is tested first, so an empty text never reaches text[0].
  if (text.size() != 17 || text[0] != prefix) return false;
  for (std::size_t i = 1; i < text.size(); ++i)
    if (!is_lower_hex(text[i])) return false;
  return true;
}

std::string lines(std::initializer_list<std::string_view> fields) {
  std::string out;
  // A flag rather than out.empty() decides on the separator, so an empty first field still keeps
  // its line: {"", "a"} gives "\na". No LF follows the last field.
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out.push_back('\n');
    out.append(field);
    first = false;
  }
  return out;
}

}  // namespace

bool is_device_id(std::string_view text) { return is_prefixed_hex(text, 'p'); }
bool is_capture_id(std::string_view text) { return is_prefixed_hex(text, 'n'); }

bool is_pairing_id(std::string_view text) {
  if (text.size() < 16 || text.size() > 32) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_time_stamp(std::string_view text) {
  if (text.empty() || text.size() > 12) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<SnapshotFileName> parse_snapshot_file_name(std::string_view name) {
  const std::string_view suffix = ".kvelt";
  // The shortest name has 17 + 1 + 1 + 6 = 25 characters. Testing this first keeps name[17] and
  // both substr offsets below within the text.
  if (name.size() < 17 + 1 + 1 + suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return std::nullopt;
  const std::string_view device = name.substr(0, 17);
  if (!is_device_id(device) || name[17] != '-') return std::nullopt;
  const std::string_view digits = name.substr(18, name.size() - 18 - suffix.size());
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // On overflow from_chars leaves value at 0, which would sort the file lowest, so the largest
  // number is set by hand. Twenty nines take this path.
  if (error == std::errc::result_out_of_range) value = UINT64_MAX;
  else if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return SnapshotFileName{std::string(device), value};
}

std::string request_message(std::string_view method, std::string_view path, std::string_view device_id,
                            std::string_view stamp, std::string_view nonce) {
  return lines({method, path, device_id, stamp, nonce});
}

std::string photo_request_message(std::string_view device_id, std::string_view stamp, std::string_view nonce,
                                  std::string_view capture_id) {
  // The capture id is an extra sixth line, so this message differs from request_message with the
  // same method and path.
  return lines({"POST", PHOTO_PATH, device_id, stamp, nonce, capture_id});
}

std::string snapshot_aad(std::string_view device_id, std::string_view request_nonce) {
  return lines({device_id, request_nonce});
}

std::string folder_aad(std::string_view device_id, std::uint64_t sequence) {
  // Plain decimal without padding: a file name ending in "-007.kvelt" parses to 7 and enters the
  // associated data as "7".
  const std::string digits = std::to_string(sequence);
  return lines({FOLDER_PREFIX, device_id, digits});
}

std::string capture_body_aad(std::string_view device_id, std::string_view stamp, std::string_view request_nonce) {
  return lines({CAPTURE_BODY_PREFIX, device_id, stamp, request_nonce});
}

std::string capture_ack_aad(std::string_view device_id, std::string_view stamp, std::string_view request_nonce) {
  return lines({CAPTURE_ACK_PREFIX, device_id, stamp, request_nonce});
}

std::string photo_body_aad(std::string_view device_id, std::string_view stamp, std::string_view request_nonce,
                           std::string_view capture_id) {
  return lines({PHOTO_BODY_PREFIX, device_id, stamp, request_nonce, capture_id});
}

std::string photo_ack_aad(std::string_view device_id, std::string_view stamp, std::string_view request_nonce,
                          std::string_view capture_id) {
  return lines({PHOTO_ACK_PREFIX, device_id, stamp, request_nonce, capture_id});
}

}  // namespace marrowkit::phone
