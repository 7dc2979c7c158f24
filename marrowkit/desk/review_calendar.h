#pragma once
// The weekly review's calendar file: one all-day iCalendar entry per open
// option expiry, per planned decision and per near verified research
// catalyst. Entries state recorded facts and carry no recommendation.
//
// Reads the status of every active wheel position and the plans
// (list_decisions, which may mark stale plans), each under its own locks;
// writes nothing else. Lines end with CRLF and are never folded.
//
// Text in SUMMARY and DESCRIPTION cannot break a line or start a property:
// CR and CRLF become line feeds, every other control character is dropped,
// then \ ; , and line feeds are escaped. An entry whose date is not an ISO
// calendar date is left out rather than written with an invalid DTSTART.
// An entry's UID comes from what it is about (leg, plan or catalyst and its
// date), so it stays the same across downloads.
//
//   std::string ics = desk::render_weekly_review_ics(review.at("research_review"), sample::sample_tickers());

#include <set>
#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::desk {

inline constexpr std::string_view CALENDAR_UID_DOMAIN = "quillmarrow.local";
inline constexpr std::string_view CALENDAR_PRODID = "-//quillmarrow//Decision Desk//EN";

// `research_review` is the research queue map of the review (only its
// `near_verified_catalysts` are read); `exclude_tickers` leaves those
// tickers' expiries out (plans are listed whatever their ticker). DTSTAMP
// is `env`'s now.
std::string render_weekly_review_ics(const Json& research_review,
                                     const std::set<std::string, std::less<>>& exclude_tickers,
                                     const platform::Env& env);

// ics_escape.
std::string ics_escape(std::string_view text);

}  // namespace marrowkit::desk
