#pragma once
// Every sentence the local HTTP service itself says to the user or writes to
// its log. The sentences of the domains it serves live with those domains.

#include <string_view>

namespace marrowkit::service {

// The error envelope.
inline constexpr std::string_view HOST_REFUSED_MESSAGE = "This local service rejected the request host.";
inline constexpr std::string_view TOKEN_REFUSED_MESSAGE = "The desktop session token is missing or invalid.";
inline constexpr std::string_view SCHEMA_FAILURE_MESSAGE = "Please correct the highlighted fields.";
inline constexpr std::string_view UNEXPECTED_FAILURE_MESSAGE =
    "quillmarrow could not complete that request. Your existing records were not intentionally changed. Review "
    "Recovery or try again.";
// The log line of an answer that names an operating-system cause
// (storage::write_failure_cause): `event=storage_write_refused
// cause=<disk_full|read_only|not_writable> type=OSError`.
inline constexpr std::string_view STORAGE_WRITE_REFUSED_EVENT = "storage_write_refused";
inline constexpr std::string_view BODY_TOO_LARGE_MESSAGE =
    "This request is too large for quillmarrow to accept. Send less at a time.";
inline constexpr std::string_view NOT_JSON_BODY_MESSAGE =
    "quillmarrow reads this request's body only as JSON. Send it with Content-Type: application/json.";
inline constexpr std::string_view FEATURE_OFF_MESSAGE = "This feature is switched off in Settings → Features.";

// Answers in the framework's {"detail": ...} shape.
inline constexpr std::string_view NOT_FOUND_DETAIL = "Not Found";
inline constexpr std::string_view METHOD_NOT_ALLOWED_DETAIL = "Method Not Allowed";
inline constexpr std::string_view BAD_REQUEST_DETAIL = "Bad Request";
inline constexpr std::string_view REQUEST_TIMEOUT_DETAIL = "Request Timeout";
inline constexpr std::string_view URI_TOO_LONG_DETAIL = "URI Too Long";
inline constexpr std::string_view HEADER_FIELDS_TOO_LARGE_DETAIL = "Request Header Fields Too Large";
inline constexpr std::string_view LENGTH_REQUIRED_DETAIL = "Length Required";
inline constexpr std::string_view SERVICE_UNAVAILABLE_DETAIL = "Service Unavailable";

// Development CORS refusals of a preflight request (400 envelope; one field
// for each part refused: origin, method, headers).
inline constexpr std::string_view CORS_REFUSED_MESSAGE = "This local service does not accept that cross-origin request.";
inline constexpr std::string_view CORS_REFUSED_ORIGIN = "Requests from this origin are not accepted.";
inline constexpr std::string_view CORS_REFUSED_METHOD = "This request method is not accepted from another origin.";
inline constexpr std::string_view CORS_REFUSED_HEADERS = "A requested header is not accepted from another origin.";

// Router helpers.
inline constexpr std::string_view IDEMPOTENCY_KEY_MESSAGE =
    "Use a non-empty idempotency key of 128 characters or fewer.";
// "<action> requires an idempotency key."
inline constexpr std::string_view IDEMPOTENCY_KEY_REQUIRED_SUFFIX = " requires an idempotency key.";
inline constexpr std::string_view NO_LINKABLE_EVENT_MESSAGE =
    "The recorded action did not produce a linkable wheel event.";
inline constexpr std::string_view OVERRIDE_DECISION_MISSING_MESSAGE =
    "The policy warning override references a decision that does not exist.";
inline constexpr std::string_view LINK_FAILED_WARNING =
    "The action was recorded, but it could not be linked to the decision: ";

// Decision records, recovery dismissal and the feedback draft.
inline constexpr std::string_view SCENARIO_UNAVAILABLE_MESSAGE =
    "This scenario is unavailable for the current position and inputs.";
inline constexpr std::string_view CONFIRM_DISMISSAL_MESSAGE = "Confirm dismissal with the exact recovery issue ID.";
inline constexpr std::string_view ISSUE_NOT_FOUND_MESSAGE = "Recovery issue was not found.";
inline constexpr std::string_view DIAGNOSTICS_DIVIDER = "--- diagnostics export (version and counts only) ---";
inline constexpr std::string_view DRAFT_FILLED_IN_LINE =
    "(Everything above \"What happened:\" was filled in by quillmarrow: its version, your platform and which "
    "optional features are switched on.)";
inline constexpr std::string_view DRAFT_NOTHING_PRIVATE_LINE =
    "(Nothing about your positions, trades or other records is included.)";

// Log lines (logger quillmarrow.api).
inline constexpr std::string_view UNHANDLED_FAILURE_LOG = "Unhandled API failure";
inline constexpr std::string_view REQUEST_LEDGER_FAILURE_EVENT = "request_ledger_failure";
inline constexpr std::string_view SWITCH_LISTENER_FAILURE_EVENT = "event=feature_switch_listener_failed";

// The request ledger reader.
inline constexpr std::string_view LEDGER_NOT_CREATED = "The loopback request ledger was not created.";

}  // namespace marrowkit::service
