#pragma once
// Readers that did not write the files they read: Debian's Python
// (/usr/bin/python3) with python3-icalendar and python3-jsonschema, its html.parser and csv
// modules, and HTML Tidy. Each helper hands the text to the reader and
// answers what the reader made of it as JSON; a reader that refuses the text
// fails the calling test with the reader's own words.

#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"

namespace marrowkit::testing {

// icalendar's parse: {events: [{uid, dtstart, dtstart_is_date, summary,
// description}], lines: [...raw content lines...]}. Also checks that every
// line ends with CRLF and that no bare CR or LF sits inside a line.
Json read_ics(std::string_view text);

// html.parser's walk: {texts: [every text node, entities resolved],
// tags: [start tags in order]}. Fails when an element is closed out of
// order or left open (void elements aside).
Json read_html(std::string_view text);

// HTML Tidy's verdict: "" when it reports neither errors nor warnings, else
// its report.
std::string tidy_report(std::string_view html);

// zbarimg's reading of a QR symbol given as rows of "0"/"1" modules: the
// symbol is drawn with a light quiet zone of four modules, four pixels per
// module, into a binary PGM. Answers the decoded text (zbarimg --raw, the
// final line feed removed); a symbol it cannot read fails the test.
std::string read_qr(const std::vector<std::string>& rows);

// csv.reader's rows ([[cells]]); fails unless csv.writer (line feed line
// ends, minimal quoting) gives back exactly the same text.
Json read_csv(std::string_view text);

// Python's jsonschema (Debian's python3-jsonschema, Draft 2020-12, with the
// "date" and "date-time" formats checked) on a schema and instances: the
// schema itself must pass the meta-schema (else the test fails), and each
// instance gets "" when the schema accepts it, else the validator's first
// complaint.
std::vector<std::string> json_schema_verdicts(const Json& schema, const std::vector<Json>& instances);

}  // namespace marrowkit::testing
