/*
 * Checks the rendered page and the detail text against fixed expectations. One test compares a
 * full page byte for byte and then has a separate HTML reader confirm that user text arrived as
 * text, not as elements. The others render a review without lists and run json_safe over a table
 * of small items. The fixtures are constants, so the tests share no changing state and can run in
 * any order.
 */
#include "marrowkit/desk/review_report.h"

#include <gtest/gtest.h>

#include "tests/support/independent_readers.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::desk {
namespace {

// Throws on malformed JSON, so a mistake in a fixture stops the test instead of passing as an
// empty review.
Json parse(std::string_view text) { return parse_json_or_throw(text); }

// A review with one item in a few lists, user text where it can hide markup.
const char* kSnapshot = R"({
  "schema_version": 1, "review_date": "2026-03-10",
  "open_premium_at_risk": "250.00", "gross_put_assignment_obligation": "",
  "expiring_within_7_days": [{"ticker": "O'<b>", "account_id": "default", "option_id": "leg-1",
      "option_type": "put", "strike": 22.0, "contracts": 3, "expiry": "2026-03-13", "dte": 3}],
  "records_requiring_review_or_recovery": [{"record": "journal.json", "reason": "Isolated & kept.",
      "recovery_issue_id": "abc"}],
  "research_review": {"near_verified_catalysts": [{"id": "cat-1", "description": "FDA \"date\"",
      "boundary": "2026-03-20", "verification_status": "verified", "linked_assets": ["AAA"]}]},
  "theme_exposure": {"themes": [{"theme_id": "t1", "name": "AI", "held_position_count": 2,
      "held_position_identities": ["AAA@default"], "share_of_distinct_held_positions": "0.500000"}]},
  "evidence_coverage": {"review_flags": [{"ticker": "AAA", "account_id": "default",
      "position_identity": "AAA@default", "reason_code": "no_thesis", "thesis_id": null}]}
})";

// The exact bytes expected for kSnapshot and kNote. It repeats the style lines, section titles and
// disclaimer instead of using the constants, so a change to any of those texts must be made here
// too. It also fixes some finer rules: the empty obligation becomes 0.00, the description appears
// both as label and in the detail line, the null thesis_id and the nested lists vanish, and a
// theme without a label key is called "Research".
const char* kGolden =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>quillmarrow weekly review 2026-03-10</title>\n"
    "<style>\n"
    "body{font:14px -apple-system,BlinkMacSystemFont,sans-serif;color:#17201d;max-width:900px;margin:40px "
    "auto;padding:0 24px}\n"
    "h1{font-size:28px}h2{font-size:16px;border-bottom:1px solid #dce3df;padding-bottom:8px}\n"
    ".summary{display:grid;grid-template-columns:repeat(2,1fr);gap:10px}.summary div,section{border:1px solid "
    "#dce3df;border-radius:10px;padding:14px;margin:12px 0}\n"
    "ul{padding-left:20px}li{margin:8px 0}li span{display:block;color:#65716d;font-size:12px;margin-top:3px}\n"
    ".note{white-space:pre-wrap}.empty{color:#73807b}@media print{body{margin:0}}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>quillmarrow weekly review</h1>\n"
    "<p>2026-03-10 · generated locally</p>\n"
    "<div class=\"summary\">\n"
    "<div><strong>Open premium at risk</strong><br>250.00</div>\n"
    "<div><strong>Gross put assignment obligation</strong><br>0.00</div>\n"
    "</div>\n"
    "<section><h2>Unresolved past expiries</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Expiring within 7 days</h2><ul><li><strong>O&#x27;&lt;b&gt;</strong><span>account id: default · "
    "option id: leg-1 · option type: put · strike: 22.0 · contracts: 3 · expiry: 2026-03-13 · dte: "
    "3</span></li></ul></section>\n"
    "<section><h2>Expiring within 21 days</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Planned decisions due</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Policy exceptions and overrides</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Records requiring review or recovery</h2><ul><li><strong>journal.json</strong><span>reason: "
    "Isolated &amp; kept. · recovery issue id: abc</span></li></ul></section>\n"
    "<section><h2>Completed cycles since previous review</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Missing decision data</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Research: new or unreviewed sources</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Research: stale theses</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Research: invalidation flags</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Research: near verified catalysts</h2><ul><li><strong>FDA &quot;date&quot;</strong><span>id: "
    "cat-1 · description: FDA &quot;date&quot; · boundary: 2026-03-20 · verification status: "
    "verified</span></li></ul></section>\n"
    "<section><h2>Research: unresolved catalyst outcomes</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Research: overdue next evidence</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Research: evidence contradictions</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Research: monitor-only invalidation proposals</h2><p class=\"empty\">None</p></section>\n"
    "<section><h2>Research: overlapping theme review</h2><ul><li><strong>Research</strong><span>theme id: t1 · "
    "name: AI · held position count: 2 · share of distinct held positions: 0.500000</span></li></ul></section>\n"
    "<section><h2>Research: held-position evidence coverage</h2><ul><li><strong>AAA</strong><span>account id: "
    "default · position identity: AAA@default · reason code: no_thesis</span></li></ul></section>\n"
    "<section><h2>Review note</h2><p class=\"note\">Line one\n&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;\n"
    "Tom &amp; Jerry</p></section>\n"
    "<footer><p class=\"empty\">quillmarrow is record-keeping and risk-arithmetic software. It is not investment "
    "advice, it makes no recommendation about any specific security, and it does not place orders. Options "
    "involve substantial risk of loss and are not suitable for every investor.</p></footer>\n"
    "</body>\n"
    "</html>\n";

// Combines line breaks, a script element, apostrophes and an ampersand. The line breaks must
// survive unchanged, because the note's style shows them through pre-wrap.
const char* kNote = "Line one\n<script>alert('x')</script>\nTom & Jerry";

// The fixture places markup characters in a label, a detail value and the note, which reach the
// page through separate html_escape calls; forgetting one of them changes the output.
TEST(ReviewReportTest, RendersTheWholePageWithEveryValueEscaped) {
  const std::string html = render_weekly_review_html(parse(kSnapshot), kNote);
  EXPECT_EQ(html, kGolden);

  // An independent parser sees a well-formed page whose texts are the user's
  // texts exactly, and no element the user wrote.
  const Json read = testing::read_html(html);
  // Stops the test here if the reader returned something else, since the lookups below need an
  // object.
  ASSERT_TRUE(read.is_object());
  const JsonArray& texts = read.at("texts").as_array();
  // Each of these fills an element on its own, so it should come back as one complete text after
  // the reader has decoded the references. Text split by a stray tag or escaped twice would not
  // match.
  for (const char* user_text : {"O'<b>", "FDA \"date\"", kNote}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), Json(user_text)), texts.end()) << user_text;
  }
  const JsonArray& tags = read.at("tags").as_array();
  // The page template uses neither a script nor a b element, so finding one would mean that user
  // text had been read as markup.
  EXPECT_EQ(std::find(tags.begin(), tags.end(), Json("script")), tags.end());
  EXPECT_EQ(std::find(tags.begin(), tags.end(), Json("b")), tags.end());
  // An empty report means that the checker had nothing to say about the page.
  EXPECT_EQ(testing::tidy_report(html), "");
}

// Only the date is given, so both figures and the 18 lists take their fallbacks, and leaving out
// the second argument exercises the default empty note.
TEST(ReviewReportTest, ABaseFormReviewShowsTheEmptyTextsAndNoNote) {
  const std::string html = render_weekly_review_html(parse(R"({"review_date": "2026-03-10"})"));
  // The sum is 20 lines up to the end of the summary block (five of them styles), 18 sections, the
  // note, the footer and two closing tags: 20 + 18 + 4 = 42.
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 42);
  std::size_t none = 0;
  // The surrounding angle brackets make this count whole element texts, so other wording that
  // contains "None" would not be included.
  for (std::size_t at = html.find(">None<"); at != std::string::npos; at = html.find(">None<", at + 1)) ++none;
  // Of the 18 sections, the theme and evidence coverage sections have their own empty texts, which
  // leaves 16.
  EXPECT_EQ(none, 16u);
  EXPECT_NE(html.find("<p class=\"empty\">No taxonomy-backed held-position themes</p>"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"empty\">All held positions have adequate evidence</p>"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"note\">No note.</p>"), std::string::npos);
  // Matching across the line break checks both summary figures in one search.
  EXPECT_NE(html.find("<br>0.00</div>\n<div><strong>Gross put assignment obligation</strong><br>0.00</div>"),
            std::string::npos);
  // Nothing at all still renders a page.
  EXPECT_NE(render_weekly_review_html(Json(nullptr)).find("<title>quillmarrow weekly review </title>"),
            std::string::npos);
}

TEST(ReviewReportTest, DetailTextKeepsScalarsInTheItemsOrder) {
  struct Case {
    const char* item;
    const char* detail;
  };
  // The cases cover the four skipped keys, falsy values against absent ones, number forms without
  // exponents, separators inside a value, known and unknown event kinds, and a row that is no
  // object. Booleans are expected as "True" and "False", and 1e16 is written out in full with ".0"
  // added.
  const Case cases[] = {
      {R"({"ticker": "AAA", "record": "x", "input_snapshot": "s", "scenario_outputs_reviewed": "o", "a_b": 1})",
       "a b: 1"},
      {R"({"zero": 0, "no": false, "yes": true, "none": null, "empty": "", "list": [1], "map": {"k": 1}})",
       "zero: 0 · no: False · yes: True"},
      {R"({"strike": 22.0, "price": 0.1, "big": 1e16, "small": 0.00001, "neg": -2.5})",
       "strike: 22.0 · price: 0.1 · big: 10000000000000000.0 · small: 0.00001 · neg: -2.5"},
      {R"({"text": "a · b: c"})", "text: a · b: c"},
      {R"({"event": "roll_option", "reason": "late"})", "event: rolled · reason: late"},
      {R"({"event": "some_new_kind"})", "event: some new kind"},
      {"[1, 2]", ""},
  };
  // The input is streamed on failure, because the loop would otherwise not show which case broke.
  for (const Case& c : cases) EXPECT_EQ(json_safe(parse(c.item)), c.detail) << c.item;
}

}  // namespace
}  // namespace marrowkit::desk
