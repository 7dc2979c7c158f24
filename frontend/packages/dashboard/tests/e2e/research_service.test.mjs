// The research screens against the real local service: a source recorded
// through the form and marked reviewed, a thesis recorded on it, and the
// position's page showing that research beside the held shares. A refused
// field shows the ledger's message. Skipped until the service answers the
// research routes.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { routesPresent, settledWorkspace, withService } from "./service.mjs";
import { axe, launch, ready, shot } from "./support.mjs";
import { fillThesis } from "./workspace_records.mjs";

const present = await routesPresent([["GET", "/api/research/inbox"]]);
const skip = present ? false : "the local service does not answer the research routes yet";

/** Fills a form's inputs by their labels. */
async function fillByLabel(form, values) {
  for (const [label, value] of Object.entries(values)) await form.getByLabel(label).fill(value);
}

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

test("a source recorded and reviewed, a thesis on it, and the research on the position's page", { skip }, async () => {
  await withService(browser, async ({ svc, a, page }) => {
    await settledWorkspace(svc);
    const shares = await a.post("/api/portfolio/shares", { ticker: "ACME", shares: 100, basis: 40 });
    assert.equal(shares.status, 200, shares.text);

    await page.goto(svc.url);
    await ready(page);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Research" }).click();
    await page.locator("[data-best-next-action]").waitFor();
    await page.getByRole("navigation", { name: "Research" }).getByRole("link", { name: "Sources" }).click();

    const form = page.locator("form[data-form=research-source]");
    await fillByLabel(form, {
      "Title": "ACME annual report", "Publisher": "ACME Corp", "Address (https://…)": "ftp://acme.test/report",
      "Assets (comma separated)": "acme", "What it claims": "Margins grew two years running",
      "What it changes in the thesis": "Supports the pricing-power driver", "What it changes in the risks": "Customer concentration unchanged",
      "Next action": "Read the segment notes",
    });
    await form.getByRole("button", { name: "Record source" }).click();
    await page.getByText("Source URL must use http or https.").waitFor();

    await form.getByLabel("Address (https://…)").fill("https://acme.test/report");
    await form.getByLabel("Published on").fill(new Date(Date.now() - 2 * 86400000).toISOString().slice(0, 10));
    await form.getByRole("button", { name: "Record source" }).click();
    await page.getByText("Source recorded.").waitFor();
    await page.getByRole("link", { name: "ACME annual report" }).click();
    await page.getByRole("button", { name: "Mark reviewed" }).waitFor();
    await page.getByLabel("Next action after review").fill("Watch the next quarter");
    await page.getByRole("button", { name: "Mark reviewed" }).click();
    await page.getByText("Marked reviewed.").waitFor();
    // The review that wrote is cleared: pressing again makes no second version.
    assert.equal(await page.getByLabel("Next action after review").inputValue(), "");
    await page.getByRole("button", { name: "Mark reviewed" }).click();
    await axe(page, "research source (service)");
    await shot(page, "90-service-research-source");

    const sources = (await a.get("/api/research/sources")).json.sources;
    assert.equal(sources.length, 1);
    assert.equal(sources[0].workflow_status, "reviewed");
    assert.equal(sources[0].version, 2);
    // A thesis written in its form: every field, the three cases, the source it rests on.
    await page.goto(svc.origin + "/#/research/theses");
    const thesisForm = page.locator("form[data-form=research-thesis]");
    await fillThesis(thesisForm, { ticker: "ACME", thesis: "Pricing power keeps margins up" });
    await thesisForm.locator("[data-choices=linked_source_ids]").getByLabel("ACME annual report").check();
    await thesisForm.getByRole("button", { name: "Record thesis" }).click();
    await thesisForm.getByText("Thesis recorded.").waitFor();
    await page.getByRole("link", { name: "ACME" }).first().waitFor();

    // The control room is refreshed on the next load; the position shows the research.
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/positions/ACME");
    const context = page.locator("[data-research-context='ACME@default']");
    await context.waitFor();
    assert.match(await context.textContent(), /ACME annual report/);
    assert.match(await context.textContent(), /Pricing power keeps margins up/);
    await shot(page, "91-service-position-research");
  });
});

const importPresent = await routesPresent([["POST", "/api/research/import/preview"]]);
const importSkip = skip || (importPresent ? false : "the local service does not answer the research import yet");

test("a thesis card previewed, its conflict decided and confirmed; a refused file leaves nothing", { skip: importSkip }, async () => {
  await withService(browser, async ({ svc, a, page }) => {
    await settledWorkspace(svc);
    const card = (summary) => [
      "## Asset", "- Ticker/name: acme", "- Current state: owned", "- Portfolio role: Income core",
      "## Thesis", "- One-sentence thesis: Pricing power keeps margins up", "- Time horizon: 3 years", "- Key drivers: pricing; mix",
      "## Sources", "## Risk gates", "- Invalidation events: margin drop", "- Stale-data cutoff: 90 days",
      "## What changed", `- Date checked: ${new Date().toISOString().slice(0, 10)}`,
      "## Next evidence", "- Q3 report",
      "## Bull / Base / Bear", "| Case | Summary | Evidence | Trigger | Risk |", "|---|---|---|---|---|",
      `| Bull | ${summary} | | Beat | Valuation |`, "| Base | Steady | | Inline | Churn |", "| Bear | Decline | | Miss | Rivals |", "",
    ].join("\n");
    const choose = async (name, text) => {
      await page.locator("#research-import-file").setInputFiles({ name, mimeType: "text/markdown", buffer: Buffer.from(text, "utf8") });
    };

    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/research/import");
    const form = page.locator("form[data-form=research-import]");
    await form.getByLabel("Format").selectOption("thesis-card-markdown");

    // A file named as advisor material is refused and nothing is kept.
    await choose("advisor-notes.md", card("Growth"));
    await form.getByRole("button", { name: "Preview" }).click();
    await page.getByText("This file is not a supported research input.").first().waitFor();

    await choose("acme.md", card("Growth"));
    await form.getByRole("button", { name: "Preview" }).click();
    await page.locator("[data-import-summary]").waitFor();
    assert.match(await page.locator("[data-import-summary]").textContent(), /1 new/);
    await page.getByRole("button", { name: "Confirm import" }).click();
    await page.locator("[data-import-result]").waitFor();
    assert.match(await page.locator("[data-import-result]").textContent(), /1 new/);

    // The same asset again differs from the ledger: confirming waits for a decision.
    await choose("acme-2.md", card("Faster growth"));
    await form.getByRole("button", { name: "Preview" }).click();
    await page.locator("tr[data-action=conflict]").waitFor();
    assert.equal(await page.getByRole("button", { name: "Confirm import" }).isDisabled(), true);
    await page.getByLabel("Decision for row 1").selectOption("version");
    await axe(page, "research import preview (service)");
    await shot(page, "92-service-research-import");
    await page.getByRole("button", { name: "Confirm import" }).click();
    await page.locator("[data-import-result]").waitFor();
    assert.match(await page.locator("[data-import-result]").textContent(), /1 new versions/);

    const thesis = (await a.get("/api/research/theses/ACME")).json.thesis;
    assert.equal(thesis.version, 2);
    assert.equal(thesis.bull_case.summary, "Faster growth");
  });
});


test("sources, catalysts and themes edited on the screen with their versions; one press, one record; doubtful dates confirmed first", { skip }, async () => {
  await withService(browser, async ({ svc, a, page }) => {
    await settledWorkspace(svc);
    const year = new Date().getFullYear();
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/research/sources");

    // A source published after today is questioned, and written only once confirmed.
    const form = page.locator("form[data-form=research-source]");
    await fillByLabel(form, {
      "Title": "ACME annual report", "Publisher": "ACME Corp", "Address (https://…)": "https://acme.test/report",
      "Published on": `${year + 5}-01-05`, "What it claims": "Margins grew", "What it changes in the thesis": "Supports pricing power",
      "What it changes in the risks": "None", "Next action": "Read the notes",
    });
    await form.getByRole("button", { name: "Record source" }).click();
    await form.locator("[data-dates-to-confirm]").waitFor();
    assert.match(await form.locator("[data-date-warning=published_at]").textContent(), /is after today/);
    assert.equal((await a.get("/api/research/sources")).json.sources.length, 0);
    await form.getByLabel("The date is right").check();
    await form.getByRole("button", { name: "Record source" }).click();
    await page.getByText("Source recorded.").waitFor();
    // The form that wrote is cleared: pressing again makes no second copy.
    assert.equal(await form.getByLabel("Title").inputValue(), "");
    await form.getByRole("button", { name: "Record source" }).click();
    await page.getByRole("link", { name: "ACME annual report" }).waitFor();
    let sources = (await a.get("/api/research/sources")).json.sources;
    assert.equal(sources.length, 1);
    assert.equal(sources[0].published_at, `${year + 5}-01-05T00:00:00Z`);

    // Edited on its page, the source gets its next version.
    await page.getByRole("link", { name: "ACME annual report" }).click();
    const edit = page.locator("form[data-form=research-source-edit]");
    await edit.waitFor();
    await edit.getByLabel("Title").fill("ACME annual report 2026");
    await edit.getByLabel("Published on").fill(`${year}-01-05`);
    await edit.getByRole("button", { name: "Save changes" }).click();
    await edit.getByText("Source saved.").waitFor();
    // The page reads the saved version back; the change made elsewhere comes after that.
    await edit.getByText("Editing version 2.").waitFor();
    let source = (await a.get(`/api/research/sources/${sources[0].id}`)).json.source;
    assert.equal(source.version, 2);
    assert.equal(source.title, "ACME annual report 2026");
    assert.equal(source.url, "https://acme.test/report");

    // Changed elsewhere meanwhile: the edit says so and loads what is stored now.
    const elsewhere = await a.put(`/api/research/sources/${source.id}`, { expected_version: 2, changes: { publisher: "ACME Investor Relations" } });
    assert.equal(elsewhere.status, 200, elsewhere.text);
    await edit.getByLabel("Next action").fill("Compare with the last report");
    await edit.getByRole("button", { name: "Save changes" }).click();
    const conflict = edit.locator("[data-version-conflict]");
    await conflict.waitFor();
    assert.match(await conflict.textContent(), /Version conflict: expected 2, current 3\./);
    await axe(page, "research source edit conflict (service)");
    await conflict.getByRole("button", { name: "Load the current version" }).click();
    await edit.getByText("Editing version 3.").waitFor();
    assert.equal(await edit.getByLabel("Publisher").inputValue(), "ACME Investor Relations");
    await edit.getByLabel("Next action").fill("Compare with the last report");
    await edit.getByRole("button", { name: "Save changes" }).click();
    await edit.getByText("Source saved.").waitFor();
    source = (await a.get(`/api/research/sources/${source.id}`)).json.source;
    assert.deepEqual([source.version, source.publisher, source.next_action], [4, "ACME Investor Relations", "Compare with the last report"]);

    // A thesis version saved from its page clears its changes; a stale one says so.
    const card = (await a.post("/api/research/theses", { record: {
      asset_identity: "ACME", portfolio_role: "Income core", current_state: "held", decision_state: "hold_monitor",
      one_sentence_thesis: "Pricing power keeps margins up", time_horizon: "3 years", drivers: ["pricing"], assumptions: ["steady demand"],
      bull_case: { summary: "s", trigger: "t", risk: "r" }, base_case: { summary: "s", trigger: "t", risk: "r" }, bear_case: { summary: "s", trigger: "t", risk: "r" },
      risk_gates: ["drawdown"], invalidation_events: ["margin drop"], next_evidence: ["Q3 report"],
    } }));
    assert.equal(card.status, 200, card.text);
    await page.goto(svc.origin + "/#/research/theses/ACME");
    const version = page.locator("form[data-form=research-thesis-version]");
    await version.getByLabel("Time horizon").fill("4 years");
    await version.locator("[data-group='Bull case']").getByLabel("What happens").fill("Margins widen");
    await version.getByRole("button", { name: "Save version" }).click();
    await version.getByText("New version saved.").waitFor();
    // The page shows the version whole, and what it changed in words.
    const whole = page.locator("[data-thesis-whole]");
    await whole.locator("[data-group='Bull case']").getByText("Margins widen").waitFor();
    await whole.getByText("4 years").waitFor();
    assert.match(await page.locator("[data-thesis-versions]").innerText(), /Version 2, \d{4}-\d{2}-\d{2} \d{2}:\d{2}, written here: changed time horizon and bull case\./);
    const stored = (await a.get("/api/research/theses/ACME")).json.thesis;
    assert.equal(stored.version, 2);
    assert.deepEqual(stored.bull_case, { summary: "Margins widen", evidence: [], trigger: "t", risk: "r" });
    await version.getByRole("button", { name: "Save version" }).click();
    await version.getByText("Nothing was changed.").waitFor();
    assert.equal((await a.post("/api/research/theses/ACME/versions", { expected_version: 2, changes: { time_horizon: "5 years" } })).status, 200);
    await version.getByLabel("Time horizon").fill("6 years");
    await version.getByRole("button", { name: "Save version" }).click();
    await version.locator("[data-version-conflict]").getByText("Version conflict: expected 2, current 3.").waitFor();
    await version.getByRole("button", { name: "Load the current version" }).click();
    await page.getByText("Version 3.", { exact: true }).waitFor();
    await whole.getByText("5 years").waitFor();

    // An upcoming catalyst dated in the past is questioned; recorded, it is edited on its page.
    await page.goto(svc.origin + "/#/research/catalysts");
    const cat = page.locator("form[data-form=research-catalyst]");
    await fillByLabel(cat, {
      "What happens": "Q4 earnings call", "Assets (comma separated)": "acme", "On (an exact date)": "2020-03-01",
      "What to watch for": "Guidance", "What it would mean": "Margins hold",
    });
    await cat.getByRole("button", { name: "Record catalyst" }).click();
    await cat.locator("[data-date-warning=event_date]").waitFor();
    assert.equal((await a.get("/api/research/catalysts")).json.catalysts.length, 0);
    await cat.getByLabel("On (an exact date)").fill(`${year + 1}-01-28`);
    assert.equal(await cat.locator("[data-date-warning]").count(), 0);
    await cat.getByRole("button", { name: "Record catalyst" }).click();
    await page.getByText("Catalyst recorded.").waitFor();
    await page.getByRole("link", { name: "Q4 earnings call" }).click();
    const catEdit = page.locator("form[data-form=research-catalyst-edit]");
    await catEdit.getByLabel("What to watch for").fill("Guidance and margins");
    await catEdit.getByRole("button", { name: "Save changes" }).click();
    await catEdit.getByText("Catalyst saved.").waitFor();
    const catalysts = (await a.get("/api/research/catalysts")).json.catalysts;
    assert.deepEqual([catalysts.length, catalysts[0].version, catalysts[0].watch_for, catalysts[0].linked_assets[0]], [1, 2, "Guidance and margins", "ACME"]);

    // A theme is opened from the list and edited there.
    await page.goto(svc.origin + "/#/research/themes");
    const theme = page.locator("form[data-form=research-theme]");
    await theme.getByRole("textbox", { name: "Name", exact: true }).fill("Pricing power");
    await theme.getByLabel("Description").fill("Firms that can raise prices");
    await theme.getByRole("button", { name: "Record theme" }).click();
    await page.getByText("Theme recorded.").waitFor();
    await page.getByRole("link", { name: "Pricing power" }).click();
    const themeEdit = page.locator("form[data-form=research-theme-edit]");
    await themeEdit.getByLabel("Other names (comma separated)").fill("Moat, Brand strength");
    await themeEdit.getByRole("button", { name: "Save changes" }).click();
    await themeEdit.getByText("Theme saved.").waitFor();
    await axe(page, "research theme (service)");
    await shot(page, "93-service-research-theme");
    const themes = (await a.get("/api/research/themes")).json.themes;
    assert.deepEqual([themes.length, themes[0].version, themes[0].aliases], [1, 2, ["Moat", "Brand strength"]]);
  });
});

test("a research file whose every row is refused offers nothing to confirm", { skip: importSkip }, async () => {
  await withService(browser, async ({ svc, page }) => {
    await settledWorkspace(svc);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/research/import");
    const lines = [JSON.stringify({ title: "", publisher: "" }), JSON.stringify({ title: "No reference" })].join("\n") + "\n";
    await page.locator("#research-import-file").setInputFiles({ name: "sources.jsonl", mimeType: "application/x-ndjson", buffer: Buffer.from(lines, "utf8") });
    await page.locator("form[data-form=research-import]").getByRole("button", { name: "Preview" }).click();
    await page.locator("[data-import-summary]").waitFor();
    assert.match(await page.locator("[data-import-summary]").textContent(), /0 new .* 2 refused/);
    await page.locator("[data-nothing-to-import]").waitFor();
    assert.equal(await page.getByRole("button", { name: "Confirm import" }).count(), 0);
  });
});

test("research import: a template per format that previews clean, refusals in the file's own keys, what a format cannot hold said once, a corrected file read again", { skip: importSkip }, async () => {
  await withService(browser, async ({ svc, page }) => {
    await settledWorkspace(svc);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/research/import");
    const form = page.locator("form[data-form=research-import]");
    const file = page.locator("#research-import-file");
    const preview = async () => {
      await form.getByRole("button", { name: "Preview" }).click();
      await page.locator("[data-import-summary]").waitFor();
    };

    // Each format's template, downloaded and previewed as it is, is accepted whole.
    for (const [format, rows] of [["source-intake-jsonl", 1], ["thesis-card-markdown", 1], ["catalyst-tracker-json", 1]]) {
      await form.getByLabel("Format").selectOption(format);
      const help = page.locator(`[data-format-help="${format}"]`);
      await help.locator("summary").click();
      assert.ok(await help.locator("[data-accepted-keys] tbody tr").count() >= 6, `${format}: the accepted keys are listed`);
      const [download] = await Promise.all([page.waitForEvent("download"), help.getByRole("button", { name: /Download a template/ }).click()]);
      const name = download.suggestedFilename();
      await file.setInputFiles({ name, mimeType: "text/plain", buffer: await readFile(await download.path()) });
      await preview();
      assert.match(await page.locator("[data-import-summary]").textContent(), new RegExp(`^${rows} new · 0 already there · 0 differ from the ledger · 0 refused`), `${format} template: ${await page.locator("[data-research-list=import-rows]").innerText()}`);
    }

    // A line without its publisher and grade is told by the file's keys, and what JSONL cannot hold is said once.
    await form.getByLabel("Format").selectOption("source-intake-jsonl");
    const line = (title) => JSON.stringify({ title, url: "https://example.test/a", created_at: "2026-01-05T10:00:00Z", summary: "Margins grew", thesis_delta: "d", risk_delta: "r", next_action: "n" });
    await file.setInputFiles({ name: "sources.jsonl", mimeType: "application/x-ndjson", buffer: Buffer.from(`${line("One")}\n${line("Two")}\n`, "utf8") });
    // The input lets go of the file it read: choosing the same file again is a new choice.
    assert.equal(await file.evaluate((el) => el.files.length), 0);
    await page.locator("[data-chosen-file]").getByText("Read sources.jsonl.").waitFor();
    await preview();
    const rows = page.locator("[data-research-list=import-rows]");
    const said = await rows.innerText();
    assert.match(said, /source: /);
    assert.match(said, /evidence_quality: /);
    assert.doesNotMatch(said, /publisher|evidence_grade|Cannot carry/);
    assert.equal(await page.locator("[data-cannot-carry]").count(), 1);
    assert.match(await page.locator("[data-cannot-carry]").innerText(), /when the source was published.*a second source that confirms it/);

    // The corrected file, chosen again under the same name, is what the next preview reads.
    const fixed = (title) => JSON.stringify({ title, type: "investable_signal", source: "SEC", evidence_quality: "strong", url: "https://example.test/a", created_at: "2026-01-05T10:00:00Z", summary: "Margins grew", thesis_delta: "d", risk_delta: "r", next_action: "n" });
    await file.setInputFiles({ name: "sources.jsonl", mimeType: "application/x-ndjson", buffer: Buffer.from(`${fixed("One")}\n`, "utf8") });
    await preview();
    assert.match(await page.locator("[data-import-summary]").textContent(), /^1 new .* 0 refused/, await rows.innerText());
    await page.getByText("Preview ready. Nothing is written until you confirm.").waitFor();
    await page.getByRole("button", { name: "Confirm import" }).click();
    await page.locator("[data-import-result]").waitFor();
    assert.equal(await page.getByText("Preview ready. Nothing is written until you confirm.").count(), 0);

    // The inbox names the source waiting, linked; a source that does not exist says so.
    await page.goto(svc.origin + "/#/research");
    await page.locator("[data-waiting-sources]").getByRole("link", { name: "One" }).click();
    await page.getByRole("heading", { name: "One" }).waitFor();
    await page.goto(svc.origin + "/#/research/sources/00000000-0000-4000-8000-000000000000");
    await page.locator("[data-missing-record]").getByText(/does not exist/).waitFor();
    assert.equal(await page.locator("[data-unavailable]").count(), 0);
  });
});
