#pragma once
// Every sentence the wheel ledger says to the user (refusals, conflicts,
// recovery issues) and the reasons it stores with an event or a review.
// Placeholders are named where a function fills them in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrowkit::wheel {

// -------------------------------------------------------------- the record
// The review reason of a split by shares.
inline constexpr std::string_view SPLIT_BY_SHARES_REASON =
    "The premium-adjusted basis is now kept per account. This position's history could not be "
    "replayed, so its earlier premium was split between the accounts by shares held. Check each "
    "account's figure, and set each account's premium under Accounts on this position if it is "
    "not right.";
inline constexpr std::string_view DATE_FORMAT_MESSAGE = "Enter the date as YYYY-MM-DD.";

// ---------------------------------------------- the gate: undo and archive
inline constexpr std::string_view DEFAULT_ARCHIVE_REASON = "Archived by user";
inline constexpr std::string_view SERVICE_ARCHIVE_REASON =
    "Archived after explicit ticker confirmation";
inline constexpr std::string_view UNARCHIVE_REASON = "Brought back from the archive";
inline constexpr std::string_view UNDO_REASON_MESSAGE = "Explain why this event is being reversed.";
inline constexpr std::string_view NO_EVENT_TO_UNDO_MESSAGE = "There is no event to undo.";
inline constexpr std::string_view CANNOT_REVERSE_MESSAGE =
    "The most recent event cannot be reversed automatically.";
// "Wheel position <TICKER> was not found."
std::string position_not_found_message(std::string_view ticker);
// "<TICKER> still holds <held>. Archived, they would leave ... open."
std::string archive_with_open_message(std::string_view ticker, std::int64_t shares,
                                      std::int64_t open_legs);
// "<TICKER> is not archived."
std::string not_archived_message(std::string_view ticker);

// --------------------------------------------------------------- lifecycle
inline constexpr std::string_view OPTION_NOT_FOUND_MESSAGE = "The selected open option was not found.";
inline constexpr std::string_view NO_MATCHING_OPTION_MESSAGE =
    "There is no matching open option to settle.";
inline constexpr std::string_view CHOOSE_OPTION_MESSAGE =
    "Choose an option leg explicitly when more than one matching leg is open.";
inline constexpr std::string_view POLICY_BLOCKED_MESSAGE =
    "This option is blocked by the recorded operating policy.";
inline constexpr std::string_view OVERRIDE_REASON_MESSAGE =
    "Record why you are overriding the policy warning.";
inline constexpr std::string_view INVALID_EXPIRY_MESSAGE =
    "The open option expiry is invalid. Correct it before recording expiry.";
inline constexpr std::string_view NOT_ENOUGH_SHARES_MESSAGE =
    "The selected account and lots do not contain enough shares for this event.";
inline constexpr std::string_view ASSIGNMENT_BASIS_DEFINITION =
    "Raw basis is assignment strike plus assignment fees. Premium-adjusted basis subtracts net "
    "realized option P&L from the active wheel cycle.";
// "Account <account> has <uncovered> uncovered shares and can cover at most
// <n> additional call contracts."
std::string uncovered_calls_message(std::string_view account_id, std::int64_t uncovered);
// "This option cannot be marked expired before <expiry>."
std::string expired_too_early_message(std::string_view expiry);
// "An option expires on its expiry day, <expiry>."
std::string expiry_day_message(std::string_view expiry);

// ------------------------------------------------------------------- rolls
inline constexpr std::string_view ROLL_POLICY_BLOCKED_MESSAGE =
    "This replacement is blocked by the recorded operating policy.";
inline constexpr std::string_view ROLL_TYPE_MESSAGE = "Only a short call or short put can be rolled.";
inline constexpr std::string_view ROLL_UNCOVERED_MESSAGE =
    "The replacement call would exceed covered shares in this account.";
inline constexpr std::string_view ROLL_NO_LEGS_MESSAGE = "At least one roll leg is required.";
// "Roll leg <n> is incomplete." (n counts from 1)
std::string roll_leg_incomplete_message(std::size_t position);
// "The multi-leg roll would leave uncovered calls in account <account id>."
std::string multi_leg_uncovered_message(std::string_view account_id);

// ------------------------------------------------------------- corrections
inline constexpr std::string_view EVENT_DATES_NOTHING_MESSAGE =
    "Every event is already dated by the day it happened.";
inline constexpr std::string_view PREMIUM_ALLOCATION_NOTHING_MESSAGE =
    "This position has no option premium left outside its premium-adjusted basis.";
inline constexpr std::string_view ACCOUNT_SPLIT_REASON_MESSAGE =
    "Explain where each account's figure comes from.";
inline constexpr std::string_view ACCOUNT_SPLIT_PREMIUM_MESSAGE = "Give each account's premium.";
inline constexpr std::string_view ACCOUNT_SPLIT_NO_CYCLE_MESSAGE =
    "This position has no active cycle to correct.";
inline constexpr std::string_view CORRECTION_REASON_MESSAGE =
    "Explain why this correction is needed.";
inline constexpr std::string_view NO_SHARE_LOT_MESSAGE = "There is no current share lot to edit.";
inline constexpr std::string_view CHOOSE_SHARE_LOT_MESSAGE =
    "Choose a share lot explicitly when more than one lot is open.";
inline constexpr std::string_view SETTLED_OPTION_MESSAGE =
    "Settled option fields are immutable. Undo the settlement before correcting them.";
// The reason stored with a premium-allocation correction.
inline constexpr std::string_view PREMIUM_ALLOCATION_REASON =
    "Imported before 2026-09-25, when the import left option P&L realised while no shares were "
    "held outside the premium-adjusted basis once shares arrived.";
// "<account> is not an account of this position."
std::string not_an_account_message(std::string_view account_id);
// "The accounts must add up to this cycle's option P&L, <total>." (<total> in
// cents with exactly two places).
std::string account_split_total_message(std::string_view total);
// "The open calls require at least <needed> shares in this account."
std::string open_calls_need_shares_message(std::int64_t needed);
// "This account can cover at most <n> contracts on this leg."
std::string cover_at_most_contracts_message(std::int64_t contracts);

// ------------------------------------------------------- per-account basis
// The recovery message of a conversion that could not be saved; {file} is the
// record's file name (unsaved_conversion_message fills it in).
inline constexpr std::string_view UNSAVED_CONVERSION_MESSAGE =
    "{file} now keeps its premium-adjusted basis per account, but the change could not be saved "
    "(the disk may be full or the data folder read-only). The figures shown are the new ones; "
    "nothing was changed in the file. Free some space and open the position again.";
std::string unsaved_conversion_message(std::string_view file_name);

// ----------------------------------------------------- transaction history
inline constexpr std::string_view IMPORTED_CALLS_UNCOVERED_MESSAGE =
    "Imported short calls exceed covered shares in this account.";
inline constexpr std::string_view EVENT_QUANTITY_EXCEEDS_MESSAGE =
    "The event quantity exceeds the remaining option quantity.";
inline constexpr std::string_view ONLY_PUT_ASSIGNED_MESSAGE = "Only a short put can be assigned.";
inline constexpr std::string_view ONLY_CALL_CALLED_AWAY_MESSAGE =
    "Only a short call can be called away.";
// A history row of an option event without its reference, strike or expiry
// (the import checks rows before they get here; this guards the ledger).
inline constexpr std::string_view HISTORY_OPTION_TERMS_MESSAGE =
    "This history row lacks the option reference, strike or expiry of its option.";
// "Option reference <ref> is already open."
std::string option_reference_open_message(std::string_view option_ref);
// "Option reference <ref> is not open in account <account>."
std::string option_reference_not_open_message(std::string_view option_ref,
                                              std::string_view account_id);
// "This option expires on <expiry>; it can't be marked expired before then."
std::string expires_later_message(std::string_view expiry);
// "Unsupported history event: <type>."
std::string unsupported_history_event_message(std::string_view event_type);

// ----------------------------------------------------- interrupted imports
inline constexpr std::string_view IMPORT_INTERRUPTED_MESSAGE =
    "An import was cut off (quillmarrow or the computer stopped while it was being recorded). "
    "Nothing of it was recorded; the positions are as they were before it. Preview the file "
    "again.";
// A journal that cannot be read: it is isolated under this message.
inline constexpr std::string_view IMPORT_JOURNAL_UNREADABLE_MESSAGE =
    "An import was cut off and its journal could not be read, so it could not be put back "
    "automatically. Any records it had set aside were kept, not deleted; send the diagnostics "
    "from Help to support.";
// "<name>" + this: a file isolated because a held record was put back in its place.
inline constexpr std::string_view IMPORT_DISPLACED_MESSAGE_TAIL =
    " stood where a record from before an interrupted import was put back, so it was isolated "
    "for recovery instead of being deleted.";
// "<name>" + this: a record that only the interrupted import had placed (no
// held copy), isolated under RECOVERY_UNPLACED_CODE (journaled_swap.h)
// instead of being deleted, since a change may have been recorded in it
// between the crash and the recovery.
inline constexpr std::string_view IMPORT_UNPLACED_MESSAGE_TAIL =
    " had been put in place by an import that was cut off, so it was isolated for recovery "
    "instead of being deleted, with anything recorded in it since. Your positions are as they "
    "were before the import; if something you recorded after it is missing, send the "
    "diagnostics from Help to support.";

// ------------------------------------------------------------ manual marks
// The sentences of the refusals (FinancialValidationError, field in brackets).
// [ticker] "Open position <TICKER> was not found."
std::string open_position_not_found_message(std::string_view ticker);
inline constexpr std::string_view CHOOSE_OPEN_LEG_MESSAGE = "Choose an open option leg.";  // [option_id]
inline constexpr std::string_view NOT_AN_OPEN_LEG_MESSAGE =
    "Manual marks can only be attached to a currently open option leg.";  // [option_id]
inline constexpr std::string_view MARK_TIMESTAMP_MESSAGE = "Use a valid mark timestamp.";  // [marked_at]
inline constexpr std::string_view MARK_NOTE_TOO_LONG_MESSAGE =
    "Keep the manual-mark note under 500 characters.";  // [note]
// [note] a note that is not readable text (not UTF-8).
inline constexpr std::string_view MARK_NOTE_TEXT_MESSAGE = "Enter the note as plain text.";
// [each number's own field]
inline constexpr std::string_view MARK_VALUE_MESSAGE = "Enter a finite non-negative value.";
// [each number's own field] a value too large to be stored at its places
// (28 significant digits in all).
inline constexpr std::string_view MARK_VALUE_TOO_LARGE_MESSAGE =
    "This value is too large to store; enter a smaller value.";
inline constexpr std::string_view MANUAL_MARKS_UNSUPPORTED_MESSAGE =
    "Manual marks use an unsupported schema version.";  // [manual_marks]
inline constexpr std::string_view MANUAL_MARKS_MALFORMED_MESSAGE =
    "Manual marks are malformed.";  // [manual_marks]

}  // namespace marrowkit::wheel
