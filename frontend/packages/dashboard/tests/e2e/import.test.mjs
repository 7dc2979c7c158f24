// The import screen over the stand-in, with the import routes answered per
// test in their shapes: a refusal beside the input it names, a current-state
// preview whose rows ask for values (the values travel as enrichments, the
// earlier ones again with the new), and a confirmation whose key survives a
// network failure and is fresh after an answered attempt, ending in the
// control room of the answer's snapshot.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { snapshot, settledStandInWorkspace, startStandIn } from "./standin.mjs";
import { DIST, axe, launch, newPage, ready, shot } from "./support.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const NOT_RECOGNIZED = "CSV format was not recognized as a quillmarrow template, an IBKR Activity/Flex, DEGIRO Transactions, Trading 212 or Trade Republic export.";
const GBX_HINT = "The export gives the cost per share as 1234 GBX. GBX is pence: 1234 GBX is 12.34 GBP. quillmarrow shows every amount in GBP and converts nothing: enter the cost per share in GBP.";
const TICKER_HINT = "The export names Vodafone Group (GB00BH4HKS39) but gives no ticker.";
const EXPIRED = "This import preview has expired. Preview the file again; nothing was imported.";

function stage(n, rows, enrichments) {
  const summary = { valid: 0, duplicate: 0, invalid: 0, needs_input: 0 };
  for (const r of rows) summary[r.status] += 1;
  return { schema_version: 1, stage_id: `00000000-0000-4000-8000-00000000000${n}`, source_name: "degiro.csv", adapter: "degiro-transactions", mode: "current_state", checksum: "c".repeat(64), enrichments, created_at: "2026-03-02T10:00:00+00:00", rows, summary };
}

const aapl = { row_number: 2, ticker: "AAPL", status: "valid", message: "Ready to import after confirmation.", parsed: { row_number: 2, ticker: "AAPL", shares: 100, raw_basis: "185.5", share_fees: "0", option: null } };
const bad = { row_number: 4, ticker: "ZZZ", status: "invalid", field: "contracts", message: "Imported covered calls require enough shares in the same row.", parsed: null };
const needs = (missing) => ({
  row_number: 3, ticker: missing.includes("ticker") ? null : "VOD", status: "needs_input", message: "Broker data needs the missing values before it can be staged.", parsed: null,
  missing_fields: missing, prefilled: { ticker: missing.includes("ticker") ? "" : "VOD", shares: "250", raw_basis: "", share_fees: "0", option_type: "", strike: "", premium: "", contracts: "", expiry: "", option_fees: "" },
  hints: Object.fromEntries(missing.map((m) => [m, m === "ticker" ? { message: TICKER_HINT, suggested: "VOD", product: "Vodafone Group", isin: "GB00BH4HKS39" } : { message: GBX_HINT, currency: "GBX", amount: "1234" }])),
});
const vod = { row_number: 3, ticker: "VOD", status: "valid", message: "Ready to import after confirmation.", parsed: { row_number: 3, ticker: "VOD", shares: 250, raw_basis: "12.34", share_fees: "0", option: null } };

test("import: refusal beside its input, values for rows that ask, a confirmation retried with its key", async () => {
  const { ws, settings: s } = await settledStandInWorkspace({ currency: "GBP" });
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST });
  const { page, context, problems } = await newPage(browser);
  const after = snapshot(s.features, 2);
  after.wheel_positions[0].ticker = "AAPL";
  after.wheel_positions[1].ticker = "VOD";
  const previews = [];
  const confirms = [];
  const previewAnswers = [
    [422, { error: { message: NOT_RECOGNIZED, fields: { import: NOT_RECOGNIZED } } }],
    [200, { preview: stage(1, [aapl, needs(["ticker", "raw_basis"]), bad], {}) }],
    "abort",
    "abort",
    [200, { preview: stage(2, [aapl, needs(["raw_basis"]), bad], { 3: { ticker: "VOD" } }) }],
    [200, { preview: stage(3, [aapl, vod, bad], { 3: { ticker: "VOD", raw_basis: "12.34" } }) }],
  ];
  const confirmAnswers = ["abort", "abort", [422, { error: { message: EXPIRED, fields: { stage_id: EXPIRED } } }], [200, { result: { schema_version: 1, audit_id: "a-1", stage_id: stage(3, [], {}).stage_id, imported: 2, duplicates: 0, invalid: 1, needs_input: 0, tickers: ["AAPL", "VOD"] }, snapshot: after }]];
  try {
    await page.route("**/api/import/**", async (route) => {
      const r = route.request();
      const path = new URL(r.url()).pathname;
      assert.equal(r.headers()["authorization"], `Bearer ${svc.token}`);
      if (path === "/api/import/template") {
        return route.fulfill({ status: 200, headers: { "Content-Type": "text/csv", "Content-Disposition": 'attachment; filename="quillmarrow-import-template.csv"' }, body: "ticker,shares\n" });
      }
      const body = JSON.parse(r.postData());
      if (path === "/api/import/preview") {
        assert.equal(r.headers()["idempotency-key"], undefined, "a preview writes no record and carries no key");
        previews.push(body);
        const next = previewAnswers.shift();
        if (next === "abort") return route.abort("connectionreset");
        const [status, answer] = next;
        return route.fulfill({ status, contentType: "application/json", body: JSON.stringify(answer) });
      }
      confirms.push({ body, key: r.headers()["idempotency-key"] });
      const next = confirmAnswers.shift();
      if (next === "abort") return route.abort("connectionreset");
      return route.fulfill({ status: next[0], contentType: "application/json", body: JSON.stringify(next[1]) });
    });
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/positions");
    await page.getByRole("link", { name: "Import from a file" }).click();
    await page.getByRole("heading", { level: 1, name: "Bring in existing records" }).waitFor();

    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download the current-state template" }).click()]);
    assert.equal(download.suggestedFilename(), "quillmarrow-import-template.csv");

    // The refusal stands beside the text it is about, once.
    const text = page.getByLabel("Or paste the text");
    await text.fill("Product;ISIN;Quantity\nnot,a,template\n");
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    const refusal = page.locator('form[aria-label="Preview an import"] [data-field=import]');
    await refusal.waitFor();
    assert.equal(await refusal.innerText(), NOT_RECOGNIZED);
    assert.equal(await page.getByText(NOT_RECOGNIZED).count(), 1);
    assert.equal(await text.getAttribute("aria-invalid"), "true");
    assert.deepEqual(previews[0], { csv_text: "Product;ISIN;Quantity\nnot,a,template\n", source_name: "pasted-records.csv" });

    // A preview: rows that need the user first, the focus on the preview.
    await text.fill("Date;Product;ISIN\n02-03-2026;AAPL;US0378331005\n");
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    await page.locator("[data-stage-mode=current_state]").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "preview-h");
    assert.deepEqual(await page.locator("tbody[data-group]").evaluateAll((els) => els.map((e) => e.dataset.group)), ["needs_input", "invalid", "valid"]);
    assert.match(await page.locator("tr[data-row='4']").innerText(), /Imported covered calls require enough shares in the same row\.\s*\(Contracts\)/);
    assert.equal(await page.locator("[data-count=valid] dd").innerText(), "1");
    await page.getByText(GBX_HINT).waitFor();
    await axe(page, "import preview with values to supply");
    await shot(page, "90-import-needs-input");

    // A preview of the same text that never reaches the service: said beside the text, the shown preview kept.
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    await page.locator('form[aria-label="Preview an import"]').getByText("The local service could not be reached.", { exact: false }).waitFor();
    assert.equal(await page.locator("[data-stage-mode=current_state]").count(), 1);

    // Supply the ticker by keyboard from the suggestion; the next preview sends it.
    const row3 = page.locator("[data-enrich-row='3']");
    await row3.getByRole("button", { name: "Use VOD" }).focus();
    await page.keyboard.press("Enter");
    assert.equal(await row3.getByLabel("Ticker").inputValue(), "VOD");
    await page.getByRole("button", { name: "Preview again with these values" }).click();
    await page.locator("[data-enrich-row='3']").getByLabel("Ticker").waitFor({ state: "detached" });
    assert.deepEqual(previews[4].enrichments, { 3: { ticker: "VOD" } });

    // The cost: the ticker entered before travels again with it.
    await page.locator("[data-enrich-row='3']").getByLabel("Cost per share").fill("12.34");
    await page.getByRole("button", { name: "Preview again with these values" }).click();
    await page.locator("tr[data-row='3'][data-status=valid]").waitFor();
    assert.deepEqual(previews[5], { csv_text: "Date;Product;ISIN\n02-03-2026;AAPL;US0378331005\n", source_name: "pasted-records.csv", enrichments: { 3: { ticker: "VOD", raw_basis: "12.34" } } });
    await page.getByText("Confirming adds 2 positions. 1 row that needs attention is left out and can be imported later.").waitFor();

    // The service cannot be reached: the client's retry and the next press carry one key.
    const confirmButton = page.getByRole("button", { name: "Confirm the import" });
    await confirmButton.click();
    await page.getByText("The local service could not be reached. Your last change may not have been saved; trying again is safe.").waitFor();
    await confirmButton.click();
    const expired = page.locator(".confirm-import [data-field=stage_id]");
    await expired.waitFor();
    assert.equal(await expired.innerText(), EXPIRED);
    // An answered attempt is over: the next press is a new attempt with a new key.
    await confirmButton.click();
    await page.getByRole("heading", { name: "Imported" }).waitFor();
    assert.deepEqual(confirms.map((c) => c.body), Array(4).fill({ stage_id: "00000000-0000-4000-8000-000000000003" }));
    const keys = confirms.map((c) => c.key);
    assert.match(keys[0], /^[0-9a-f-]{36}$/);
    assert.equal(keys[1], keys[0]);
    assert.equal(keys[2], keys[0]);
    assert.notEqual(keys[3], keys[0]);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "result-h");
    assert.equal(await page.locator("[data-result=imported] dd").innerText(), "2");
    assert.equal(await page.locator("[data-result=left_out] dd").innerText(), "1");
    await axe(page, "import result");
    await shot(page, "91-import-result");

    // The control room is the answer's snapshot; the stand-in itself still has no positions.
    await page.getByRole("button", { name: "Open the control room" }).click();
    await page.getByRole("heading", { level: 1, name: "Control room" }).waitFor();
    await page.getByRole("link", { name: "Positions", exact: true }).click();
    const tickers = await page.locator("table.data tbody th[scope=row]").allInnerTexts();
    assert.deepEqual(tickers.slice(0, 2), ["AAPL", "VOD"]);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});
