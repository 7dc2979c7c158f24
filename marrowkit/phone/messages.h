/*
 * Keeps the phone link's texts in one place as compile-time views of string literals, so using one
 * allocates nothing and the text lasts for the whole run. Being `inline`, each constant keeps a
 * single definition however many source files include the header. Most are complete sentences, but
 * two hold a placeholder in braces that nothing here fills in, and a few are short labels or a
 * default name.
 */
#pragma once
// Every sentence the phone link says to the user or to the phone.

#include <string_view>

namespace marrowkit::phone {

// QR encoder.
inline constexpr std::string_view QR_TOO_LONG_MESSAGE =
    "Text too long for this QR encoder (versions 1 to 10, level M).";

// A state file of a version this build does not read ({name} is its file name).
inline constexpr std::string_view UNSUPPORTED_STATE_MESSAGE =
    "{name} was written in a form this version of quillmarrow does not read and was isolated for recovery.";
// A lowercase hyphenated tag, not a sentence; it differs from the inbox's tag further down, so the
// two cases can be told apart.
inline constexpr std::string_view UNSUPPORTED_BACKUP_LABEL = "unsupported-version";

// Link protocol and paired phones.
inline constexpr std::string_view PAIRING_REFUSED_MESSAGE =
    "This pairing has expired or was already used. Start a new one on the desktop.";
// One text covers two causes, an unknown phone and a failed check, so the answer does not tell
// which one applied.
inline constexpr std::string_view REQUEST_REFUSED_MESSAGE =
    "This phone is not paired, or the request could not be verified.";
inline constexpr std::string_view STORED_KEY_UNREADABLE_MESSAGE = "The request could not be read.";
inline constexpr std::string_view ENTRIES_UNREADABLE_MESSAGE = "The entries could not be read.";
inline constexpr std::string_view PHOTO_UNREADABLE_MESSAGE = "The photo could not be read.";
inline constexpr std::string_view DEFAULT_PHONE_NAME = "Phone";

// Capture inbox.
inline constexpr std::string_view INBOX_UNSUPPORTED_MESSAGE =
    "phone_captures.json was written in a form this version of quillmarrow does not read and was isolated for "
    "recovery.";
inline constexpr std::string_view INBOX_BACKUP_LABEL = "unsupported-inbox";
inline constexpr std::string_view CAPTURE_NOT_FOUND_MESSAGE = "This entry is not in the inbox.";
// What the computer's review answers for an id the inbox does not hold.
inline constexpr std::string_view NO_ENTRY_DETAIL = "No entry from the phone has that id.";
inline constexpr std::string_view SET_ASIDE_REASON_MESSAGE = "Choose why this entry is set aside.";
inline constexpr std::string_view ALREADY_ADDED_MESSAGE =
    "This entry is already in your records. To take it out, undo it in Positions.";
inline constexpr std::string_view ALREADY_UNDONE_MESSAGE =
    "This entry was added to your records and undone there; it stays listed as undone.";

// Synced folder (field `path`).
inline constexpr std::string_view FOLDER_PATH_MESSAGE = "Enter the full path of a folder.";
inline constexpr std::string_view FOLDER_ABSOLUTE_MESSAGE = "Enter the full path of a folder, starting from the top.";
inline constexpr std::string_view FOLDER_MISSING_MESSAGE = "That folder does not exist on this computer.";
inline constexpr std::string_view FOLDER_UNWRITABLE_MESSAGE = "quillmarrow cannot write in that folder.";

}  // namespace marrowkit::phone

namespace marrowkit::phone {
// Capture review and confirmation.
inline constexpr std::string_view NOT_OFFERED_MESSAGE = "Choose one of the offered options.";
inline constexpr std::string_view NOT_WAITING_MESSAGE =
    "This entry is no longer waiting to be added; refresh the list.";
// Says that nothing was added, so it fits only where the whole batch was turned down, not where
// part of it went through.
inline constexpr std::string_view MOVED_ON_MESSAGE =
    "An entry in this preview was set aside or recorded after the preview. Nothing was added; preview again.";
inline constexpr std::string_view CAPTURE_STAGE_ATTENTION_MESSAGE =
    "Some entries need attention; nothing was added. Leave them out and preview again.";
// {max} has to be replaced by the actual limit before the text is shown. The lower end is fixed at
// 1, so an empty choice is outside the range.
inline constexpr std::string_view PREVIEW_COUNT_MESSAGE = "Choose 1 to {max} entries to preview.";
// The last sentence quotes a choice by its wording, so the two have to change together.
inline constexpr std::string_view BASIS_PARITY_MESSAGE =
    "Record this in Positions for now. Added through an import, the earlier option premium would not reduce "
    "these shares' premium-adjusted basis, as the desk's own entry does (a known import difference, reported "
    "for a fix). Then choose Recorded by hand.";
}  // namespace marrowkit::phone
