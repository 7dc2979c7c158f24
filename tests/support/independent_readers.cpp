/*
 * Checks generated text with readers independent of the code under test: Python scripts for
 * calendar, HTML, CSV and JSON Schema, and the tidy and zbarimg programs. Each helper writes its
 * input to a file in a TempDir, runs a reader on that path and turns the output into a value. A
 * script prints JSON when it accepts the file and exits non-zero with a message when it does not;
 * read_with turns that into a test failure and a null Json.
 */
#include "tests/support/independent_readers.h"

#include <gtest/gtest.h>

#include "marrowkit/platform/process.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::testing {

namespace {

// icalendar and jsonschema are not part of the standard library, so they must be installed for
// this interpreter.
constexpr const char* PYTHON = "/usr/bin/python3";

// Line endings are checked on the raw bytes before icalendar parses them. Dropping the final CRLF
// before the split avoids an empty last line: "A:1\r\nB:2\r\n" gives two lines. Python's datetime
// is a subclass of date, so dtstart_is_date has to rule it out explicitly.
constexpr const char* ICS_SCRIPT = R"PY(
import json, sys, datetime
import icalendar
raw = open(sys.argv[1], 'rb').read()
if not raw.endswith(b'\r\n'):
    sys.exit('the last line does not end with CRLF')
lines = raw[:-2].split(b'\r\n')
for line in lines:
    if b'\r' in line or b'\n' in line:
        sys.exit('a bare line break inside %r' % line)
    if b':' not in line:
        sys.exit('not a content line: %r' % line)
cal = icalendar.Calendar.from_ical(raw)
if cal.errors:
    sys.exit('calendar errors: %r' % cal.errors)
events = []
for component in cal.walk():
    if component.errors:
        sys.exit('component errors: %r' % component.errors)
    if component.name != 'VEVENT':
        continue
    start = component.decoded('DTSTART')
    events.append({
        'uid': str(component.get('UID')),
        'dtstart': start.isoformat(),
        'dtstart_is_date': isinstance(start, datetime.date) and not isinstance(start, datetime.datetime),
        'dtstamp': component.decoded('DTSTAMP').isoformat(),
        'summary': str(component.get('SUMMARY')),
        'description': str(component.get('DESCRIPTION')),
    })
print(json.dumps({'events': events, 'lines': [l.decode('utf-8') for l in lines]}))
)PY";

// HTMLParser does not complain about bad nesting, so the script keeps its own stack of open tags.
// For "<b><i></b>" the end tag meets i on top, which is reported without popping, and b and i are
// then reported as left open. Void elements are never pushed, as they have no end tag.
constexpr const char* HTML_SCRIPT = R"PY(
import json, sys
from html.parser import HTMLParser
VOID = {'meta', 'br', 'hr', 'img', 'input', 'link', 'area', 'base', 'col', 'embed', 'source', 'track', 'wbr'}
class Walk(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.texts, self.tags, self.problems = [], [], [], []
    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag not in VOID:
            self.stack.append(tag)
    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.problems.append('</%s> closes %r' % (tag, self.stack[-1:] ))
        else:
            self.stack.pop()
    def handle_data(self, data):
        if data.strip():
            self.texts.append(data)
walk = Walk()
walk.feed(open(sys.argv[1], encoding='utf-8').read())
walk.close()
if walk.stack:
    walk.problems.append('left open: %r' % walk.stack)
if walk.problems:
    sys.exit('; '.join(walk.problems))
print(json.dumps({'texts': walk.texts, 'tags': walk.tags}))
)PY";

// csv.reader accepts loose input, so the real test is the round trip: rows written back with
// minimal quoting must equal the text. A needlessly quoted field such as "a" is therefore refused.
// newline='' stops Python from turning CRLF into LF, which would hide wrong line endings.
constexpr const char* CSV_SCRIPT = R"PY(
import csv, io, json, sys
text = open(sys.argv[1], encoding='utf-8', newline='').read()
rows = list(csv.reader(io.StringIO(text, newline='')))
out = io.StringIO(newline='')
csv.writer(out, lineterminator='\n', quoting=csv.QUOTE_MINIMAL).writerows(rows)
if out.getvalue() != text:
    sys.exit('csv.writer gives back %r, not %r' % (out.getvalue(), text))
print(json.dumps(rows))
)PY";

// jsonschema checks `format` only when given a checker. For date-time, the pattern rejects a space
// in place of the T, and fromisoformat rejects what the pattern lets through, such as month 13.
// Values that are not strings pass, since the format applies to strings alone. Each verdict is
// empty for a valid instance, otherwise its first error by path.
constexpr const char* JSON_SCHEMA_SCRIPT = R"PY(
import datetime, json, re, sys
import jsonschema
given = json.load(open(sys.argv[1], encoding='utf-8'))
schema, instances = given['schema'], given['instances']
jsonschema.Draft202012Validator.check_schema(schema)
checker = jsonschema.FormatChecker(['date'])
RFC3339 = re.compile(r'^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$')
@checker.checks('date-time', raises=ValueError)
def is_datetime(text):
    if not isinstance(text, str):
        return True
    if not RFC3339.match(text):
        raise ValueError('not an RFC 3339 date-time')
    datetime.datetime.fromisoformat(text.upper().replace('Z', '+00:00'))
    return True
validator = jsonschema.Draft202012Validator(schema, format_checker=checker)
verdicts = []
for instance in instances:
    errors = sorted(validator.iter_errors(instance), key=lambda e: list(e.absolute_path))
    verdicts.append('' if not errors else '%s: %s' % (list(errors[0].absolute_path), errors[0].message))
print(json.dumps(verdicts))
)PY";

ProcessResult run(const std::vector<std::string>& argv) {
  SystemProcessRunner runner;
  return runner.run({.argv = argv, .stdin_text = std::nullopt, .timeout = std::chrono::milliseconds(60000)});
}

Json read_with(const char* script, std::string_view text, std::string_view suffix) {
  TempDir dir;
  const fs::path file = dir / ("read." + std::string(suffix));
  write_file(file, text);
  const ProcessResult result = run({PYTHON, "-c", script, file.string()});
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the test
  // goes on with a null Json.
  EXPECT_EQ(result.exit_code, 0) << "the reader refused the " << suffix << " file: " << result.stderr_text;
  if (result.exit_code != 0) return nullptr;
  return parse_json_or_throw(result.stdout_text);
}

}  // namespace

Json read_ics(std::string_view text) { return read_with(ICS_SCRIPT, text, "ics"); }
Json read_html(std::string_view text) { return read_with(HTML_SCRIPT, text, "html"); }
Json read_csv(std::string_view text) { return read_with(CSV_SCRIPT, text, "csv"); }

// Checks all instances in one Python run and returns their verdicts in the same order. If the
// reader fails, the result is empty, so compare its size before indexing.
std::vector<std::string> json_schema_verdicts(const Json& schema, const std::vector<Json>& instances) {
  JsonArray list;
  for (const Json& instance : instances) list.push_back(instance);
  const Json given = JsonObject{{"schema", schema}, {"instances", std::move(list)}};
  const Json verdicts = read_with(JSON_SCHEMA_SCRIPT, canonical_text(given), "json");
  std::vector<std::string> out;
  if (!verdicts.is_array()) return out;
  for (const Json& verdict : verdicts.get_array()) out.emplace_back(verdict.get_string());
  return out;
}

std::string tidy_report(std::string_view html) {
  TempDir dir;
  const fs::path file = dir / "page.html";
  write_file(file, html);
  const ProcessResult result = run({"tidy", "-q", "-e", "--show-warnings", "yes", file.string()});
  // tidy exits with 0 only when it has neither warnings nor errors, so an empty report means it
  // found nothing.
  return result.exit_code == 0 ? std::string() : result.stderr_text + result.stdout_text;
}

// Draws the symbol as a greyscale image and has zbarimg decode it. `rows` must be square, with '1'
// for a dark module; a row that is too short makes at() throw.
std::string read_qr(const std::vector<std::string>& rows) {
  // QR readers expect a light margin four modules wide. A symbol of 21 rows becomes (21 + 8) * 4 =
  // 116 pixels a side.
  constexpr std::size_t quiet = 4, scale = 4;
  const std::size_t side = rows.size();
  const std::size_t pixels = (side + 2 * quiet) * scale;
  std::string image = "P5\n" + std::to_string(pixels) + " " + std::to_string(pixels) + "\n255\n";
  for (std::size_t y = 0; y < pixels; ++y) {
    for (std::size_t x = 0; x < pixels; ++x) {
      const std::size_t row = y / scale, column = x / scale;
      // For 21 rows, pixels 16 to 99 fall inside. This is tested before indexing because row -
      // quiet would wrap round in the margin.
      const bool inside = row >= quiet && row < side + quiet && column >= quiet && column < side + quiet;
      const bool dark = inside && rows[row - quiet].at(column - quiet) == '1';
      image.push_back(dark ? '\0' : '\xff');
    }
  }
  TempDir dir;
  const fs::path file = dir / "symbol.pgm";
  write_file(file, image);
  // The order counts: all symbologies are switched off first, then QR alone is switched on. --raw
  // leaves out the type prefix.
  const ProcessResult result = run({"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", file.string()});
  EXPECT_EQ(result.exit_code, 0) << "zbarimg could not read the symbol: " << result.stderr_text;
  std::string text = result.stdout_text;
  // Drops just the one newline zbarimg adds, so a newline ending the encoded text itself survives.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace marrowkit::testing
