#pragma once
// Ledger selectors: the one rule that decides which trade-journal rows may
// count in totals. The wheel ledger is the canonical record of wheel trades;
// a journal row that still needs review, that was derived from the wheel
// ledger, or that looks like a repeat of a wheel option sale is set aside with
// a reason. The control-room snapshot, the income summary and the tax-year
// exports all select through `eligible_journal_rows`, so their totals agree.
//
// Pure functions over the data passed in: no file is read or written and no
// lock is taken. Callers load the wheel records (or their statuses) and the
// journal rows themselves.
//
// A fingerprint is (ticker, option type "put"/"call", contracts, premium per
// share, strike, expiry), the three numbers written with exactly four
// decimals of their binary floating-point value, so "0.6" and "0.60" match.
// The direction of a journal row (long or short) is not part of it.

#include <compare>
#include <optional>
#include <set>
#include <string>

#include "marrowkit/core/json_io.h"
#include "marrowkit/journal/messages.h"

namespace marrowkit::journal {

// The key an excluded row carries its reason under.
inline constexpr const char* AGGREGATE_EXCLUDED_REASON_KEY = "aggregate_excluded_reason";

struct Fingerprint {
  std::string ticker;
  std::string option_type;  // "put" or "call"
  std::string contracts;
  std::string premium;
  std::string strike;
  std::string expiry;

  auto operator<=>(const Fingerprint&) const = default;
};

using FingerprintSet = std::set<Fingerprint>;

// The value as a binary floating-point number written with exactly four
// decimals ("0.6" → "0.6000"); nothing when it is absent, empty, a boolean,
// not a number or not finite.
std::optional<std::string> fingerprint_number(const Json& value);

// `wheels` maps a ticker to anything that carries the wheel `events` list (a
// wheel status or a raw wheel record). Every sell_put, sell_call,
// import_sell_put and import_sell_call event (undone ones included) with
// readable contracts, premium and strike and a non-empty expiry in its
// details gives one fingerprint under the map's ticker.
FingerprintSet wheel_fingerprints(const JsonObject& wheels);
// Adds the fingerprints of one wheel status, kept under `ticker`.
void add_wheel_fingerprints(FingerprintSet& fingerprints, std::string_view ticker, const Json& wheel);

// The fingerprint of one journal row: only an "option" row whose side names
// a call or a put and whose qty, open_price, strike and expiry are readable.
std::optional<Fingerprint> journal_duplicate_fingerprint(const Json& row);

struct JournalSelection {
  JsonArray eligible;  // rows unchanged, in input order
  JsonArray excluded;  // copies with `aggregate_excluded_reason`, in input order
};

// Splits public journal rows into those that may count in totals and those
// set aside, each excluded copy carrying the first reason that applies. The
// input is not changed. A row that is not an object cannot be judged and is
// set aside as needing review.
JournalSelection eligible_journal_rows(const JsonArray& rows, const FingerprintSet& wheel_fingerprints);

}  // namespace marrowkit::journal
