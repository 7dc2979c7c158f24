/*
 * Builds an HTML page as one string from a JSON snapshot and a note. The renderer writes the head
 * and two summary figures, then walks the SECTIONS table, finding a list through section_list and
 * writing its items as a label from item_label and a detail line from json_safe. These helpers
 * return raw text; escaping happens once, where the renderer joins that text to markup. A failed
 * lookup ends in a fallback text instead of an error, so the page keeps its shape when the
 * snapshot is sparse.
 */
#include "marrowkit/desk/review_report.h"

#include <cmath>

#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/desk/messages.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::desk {

namespace {

constexpr std::string_view STYLE_LINES[] = {
    "body{font:14px -apple-system,BlinkMacSystemFont,sans-serif;color:#17201d;max-width:900px;margin:40px "
    "auto;padding:0 24px}",
    "h1{font-size:28px}h2{font-size:16px;border-bottom:1px solid #dce3df;padding-bottom:8px}",
    ".summary{display:grid;grid-template-columns:repeat(2,1fr);gap:10px}.summary div,section{border:1px solid "
    "#dce3df;border-radius:10px;padding:14px;margin:12px 0}",
    "ul{padding-left:20px}li{margin:8px 0}li span{display:block;color:#65716d;font-size:12px;margin-top:3px}",
    ".note{white-space:pre-wrap}.empty{color:#73807b}@media print{body{margin:0}}",
};

// Where a section's list lives: the snapshot itself, or one of its research maps.
struct Section {
  std::string_view title;
  std::string_view holder;  // "" for the snapshot, else the map holding the list
  std::string_view list;
  std::string_view empty_text;
};

// The table order is the page order, and each row yields one section even when its list is
// missing. Adding a row changes the line count and the count of "None" texts that the tests check.
constexpr Section SECTIONS[] = {
    {"Unresolved past expiries", "", "unresolved_past_expiries", "None"},
    {"Expiring within 7 days", "", "expiring_within_7_days", "None"},
    {"Expiring within 21 days", "", "expiring_within_21_days", "None"},
    {"Planned decisions due", "", "planned_decisions_due", "None"},
    {"Policy exceptions and overrides", "", "policy_exceptions_and_overrides", "None"},
    {"Records requiring review or recovery", "", "records_requiring_review_or_recovery", "None"},
    {"Completed cycles since previous review", "", "completed_cycles_since_previous_review", "None"},
    {"Missing decision data", "", "missing_data_preventing_a_decision", "None"},
    {"Research: new or unreviewed sources", "research_review", "new_or_unreviewed_sources", "None"},
    {"Research: stale theses", "research_review", "stale_theses", "None"},
    {"Research: invalidation flags", "research_review", "invalidation_flags", "None"},
    {"Research: near verified catalysts", "research_review", "near_verified_catalysts", "None"},
    {"Research: unresolved catalyst outcomes", "research_review", "unresolved_catalyst_outcomes", "None"},
    {"Research: overdue next evidence", "research_review", "overdue_next_evidence", "None"},
    {"Research: evidence contradictions", "research_review", "contradictions", "None"},
    {"Research: monitor-only invalidation proposals", "research_review", "invalidation_proposals", "None"},
    {"Research: overlapping theme review", "theme_exposure", "themes", "No taxonomy-backed held-position themes"},
    {"Research: held-position evidence coverage", "evidence_coverage", "review_flags",
     "All held positions have adequate evidence"},
};

// Tried in this order, so an item with both a ticker and a title is labelled by its ticker.
constexpr std::string_view LABEL_KEYS[] = {"ticker", "asset_identity", "title", "description", "record"};
// Left out of the detail line. The names are compared with the raw key, before underscores become
// spaces.
constexpr std::string_view DETAIL_SKIPPED[] = {"record", "ticker", "input_snapshot", "scenario_outputs_reviewed"};

// Returns a pointer into the snapshot, so the snapshot must outlive its use. Null means that the
// holder or the list could not be found; the renderer treats that like an empty list.
const JsonArray* section_list(const JsonObject& snapshot, const Section& section) {
  const JsonObject* holder = &snapshot;
  if (!section.holder.empty()) {
    holder = object_or_nothing(snapshot, section.holder);
    if (!holder) return nullptr;
  }
  return list_or_nothing(*holder, section.list);
}

// A scalar as the detail text writes it: fractions in plain decimal form
// keeping one decimal at least (22.0), never an exponent.
std::string scalar_text(const Json& value) {
  if (value.is_double()) {
    const double number = value.get_double();
    // Infinity and NaN have no decimal form, so they bypass the Decimal conversion.
    if (!std::isfinite(number)) return value_text(value);
    std::string text = Decimal::from_double(number).to_string();
    // A whole number such as 22.0 can come back as "22"; the suffix keeps it distinguishable from
    // the integer 22, which is printed without a fraction.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  return value_text(value);
}

// An event kind in words ("roll_option" → "rolled").
std::string event_words(std::string_view kind) {
  for (const EventWords& entry : EVENT_WORDS) {
    if (entry.kind == kind) return std::string(entry.words);
  }
  // A kind missing from the table still reads as words: "some_new_kind" becomes "some new kind".
  std::string text(kind);
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

// Takes the first label key holding a non-empty scalar. Null, object, array and empty string
// values pass the turn to the next key, and an item that is no object goes straight to the
// fallback.
std::string item_label(const Json& item) {
  if (item.is_object()) {
    for (std::string_view key : LABEL_KEYS) {
      const Json* value = find_member(item.get_object(), key);
      if (!value || value->is_null() || value->is_object() || value->is_array()) continue;
      std::string text = value->is_string() ? std::string(value->get_string()) : scalar_text(*value);
      if (!text.empty()) return text;
    }
  }
  return "Research";
}

// A figure stored as a string is shown exactly as stored, without parsing or rounding. Absent,
// null, nested and empty values become "0.00", so the page does not distinguish them from a stored
// zero.
std::string summary_figure(const JsonObject& snapshot, std::string_view key) {
  const Json* value = find_member(snapshot, key);
  if (!value || value->is_null() || value->is_object() || value->is_array()) return "0.00";
  std::string text = value->is_string() ? std::string(value->get_string()) : scalar_text(*value);
  return text.empty() ? std::string("0.00") : text;
}

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again. Calling it
// twice on the same text would do that: "<" would become "&amp;lt;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// The result is not escaped, so a caller placing it in markup must pass it through html_escape.
// Values may themselves contain " · " or ": ", which makes the line readable but not reversible.
std::string json_safe(const Json& row) {
  if (!row.is_object()) return "";
  std::string out;
  for (const auto& [key, value] : row.get_object()) {
    bool skipped = false;
    for (std::string_view name : DETAIL_SKIPPED) skipped = skipped || key == name;
    if (skipped || value.is_object() || value.is_array() || value.is_null()) continue;
    // Only an empty string is dropped here; zero and false are facts and stay in the line.
    if (value.is_string() && value.get_string().empty()) continue;
    std::string name(key);
    for (char& c : name) {
      if (c == '_') c = ' ';
    }
    if (!out.empty()) out += " · ";
    out += name;
    out += ": ";
    // Only the event value is put into words. Other codes keep their underscores, as in "reason
    // code: no_thesis".
    if (key == "event" && value.is_string()) out += event_words(value.get_string());
    else out += value.is_string() ? std::string(value.get_string()) : scalar_text(value);
  }
  return out;
}

std::string render_weekly_review_html(const Json& snapshot_value, std::string_view note) {
  // Stands in for a snapshot that is no object, so the lookups below need no special case and the
  // page shows its fallbacks.
  static const JsonObject none;
  const JsonObject& snapshot = snapshot_value.is_object() ? snapshot_value.get_object() : none;
  const std::string review_date = text_or_empty(snapshot, "review_date");

  std::string html;
  auto line = [&html](std::string_view text) {
    html += text;
    html += '\n';
  };
  line("<!doctype html>");
  line("<html lang=\"en\">");
  line("<head>");
  line("<meta charset=\"utf-8\">");
  line("<title>quillmarrow weekly review " + html_escape(review_date) + "</title>");
  line("<style>");
  for (std::string_view style : STYLE_LINES) line(style);
  line("</style>");
  line("</head>");
  line("<body>");
  line("<h1>quillmarrow weekly review</h1>");
  line("<p>" + html_escape(review_date) + " · generated locally</p>");
  line("<div class=\"summary\">");
  line("<div><strong>Open premium at risk</strong><br>" + html_escape(summary_figure(snapshot, "open_premium_at_risk")) +
       "</div>");
  line("<div><strong>Gross put assignment obligation</strong><br>" +
       html_escape(summary_figure(snapshot, "gross_put_assignment_obligation")) + "</div>");
  line("</div>");
  for (const Section& section : SECTIONS) {
    // A section is gathered first and written by one call to line, so it takes one output line
    // however many items it holds, unless a value contains a line break.
    std::string text = "<section><h2>" + html_escape(section.title) + "</h2>";
    const JsonArray* items = section_list(snapshot, section);
    if (!items || items->empty()) {
      text += "<p class=\"empty\">" + html_escape(section.empty_text) + "</p>";
    } else {
      text += "<ul>";
      for (const Json& item : *items) {
        text += "<li><strong>" + html_escape(item_label(item)) + "</strong><span>" + html_escape(json_safe(item)) +
                "</span></li>";
      }
      text += "</ul>";
    }
    text += "</section>";
    line(text);
  }
  line("<section><h2>Review note</h2><p class=\"note\">" +
       (note.empty() ? std::string("No note.") : html_escape(note)) + "</p></section>");
  line("<footer><p class=\"empty\">" + html_escape(REPORT_DISCLAIMER) + "</p></footer>");
  line("</body>");
  line("</html>");
  return html;
}

}  // namespace marrowkit::desk
