#pragma once
// The income summary: realised income of the wheel ledger, the eligible
// trade-journal rows and (while the crypto switch is on) the crypto ledger,
// by month, year and lifetime, with a row-level ledger, a calendar,
// completed-cycle returns, fee drag and a reconciliation; and its CSV.
//
// Everything comes from the before/after snapshots the ledgers' events
// carry; nothing is replayed and nothing is written. No lock is held across
// the summary: the readers below each take and release their own locks (the
// records-directory lock, then one record's lock at a time; the journal's
// lock; each coin's locks). The settings, the journal and the crypto ledger
// are read through the Env handed in, and so are the wheel records.
//
// Money is decimal throughout and rendered half up with exactly two places;
// returns with exactly six. A malformed event, journal row or cycle never
// fails the summary: it contributes nothing at all and is counted in
// `excluded_count`.
//
//   Json summary = desk::build_income_summary({});
//   std::string csv = desk::render_income_csv(summary, "monthly");
//
// The summary's premium is the premium rule below, and for a current-state
// import the change of gross premium it made: the opening credit of the legs
// it brought in, which the position's gross premium (and so the control
// room's premium collected) counts, as the fees count their opening fees.
//
// The tax-year exports reuse the canonical readers, the journal-day rule and
// the premium rule declared here.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::desk {

inline constexpr std::string_view INCOME_PERIOD_MESSAGE = "period must be monthly or annual";
inline constexpr std::string_view DATE_MISSING_MESSAGE = "date is missing";

struct IncomeOptions {
  // Replace the stored data when given (copied, never changed).
  std::optional<JsonObject> wheels;  // ticker → canonical wheel record
  std::optional<JsonArray> trades;   // journal rows
  std::optional<JsonObject> crypto;  // symbol → canonical coin record
  std::optional<std::string> ticker;
  std::optional<std::string> account_id;
  std::set<std::string, std::less<>> exclude_tickers;  // wheel records and journal rows left out
};

Json build_income_summary(const IncomeOptions& options, const platform::Env& env);

// The monthly or annual rows as CSV (header, one line each, LF line ends).
// InvalidValueError INCOME_PERIOD_MESSAGE for another period.
std::string render_income_csv(const Json& summary, std::string_view period);

// --- Shared with the tax-year exports -------------------------------------------

// Ticker → canonical wheel record ({ticker, events, completed_cycles,
// current_cycle, open_options, share_lots, accounts}), archived ones included.
JsonObject canonical_wheels(const platform::Env& env);
// Symbol → {symbol, events}, archived coins included; empty while the crypto
// switch is off.
JsonObject canonical_crypto(const platform::Env& env);
// The local trading day of a journal timestamp (a plain date as it is).
// InvalidValueError DATE_MISSING_MESSAGE for fewer than ten characters.
platform::Date journal_day(const Json& value);
// The day of a recorded date or moment: a plain date as it is, a timestamp's
// local day. InvalidValueError for anything else.
platform::Date record_date(const Json& value);
// The premium figure of one wheel event.
Decimal premium_delta(const JsonObject& event, const JsonObject& before, const JsonObject& after);
// A stored amount as a decimal: absent, null, empty and 0 are zero; anything
// that is not a finite decimal is InvalidValueError.
Decimal stored_amount(const Json* value);

}  // namespace marrowkit::desk
