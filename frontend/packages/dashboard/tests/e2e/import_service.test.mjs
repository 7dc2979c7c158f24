// Bringing records in against the real local service and real files: from
// the set-up choice "Bring in existing records" through the history
// template, its preview and the confirmation to the control room showing the
// imported position; and a history file that a row blocks, whose sentence is
// shown and which writes nothing. Skipped until the service answers the
// import routes.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { routesPresent, settledWorkspace, withService } from "./service.mjs";
import { axe, finishSetUp, fingerprint, launch, ready, shot } from "./support.mjs";

const skip = (await routesPresent([["GET", "/api/import/history-template"], ["POST", "/api/import/preview", {}], ["POST", "/api/import/confirm", {}]]))
  ? false
  : "the local service does not answer the import routes yet";

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

/** The records directory's files by content; lock files are empty and hold nothing. */
async function records(dir) {
  const all = await fingerprint(join(dir, "data"));
  return Object.fromEntries(Object.entries(all).filter(([p]) => !p.endsWith(".lock")));
}

test("from Bring in existing records to a confirmed history import in the control room", { skip }, async () => {
  await withService(browser, async ({ ws, svc, a, page, problems, seen }) => {
    await page.goto(svc.url);
    await ready(page);
    await finishSetUp(page, "Bring in existing records", "USD");
    await page.waitForURL(/#\/import$/);
    await page.getByRole("heading", { level: 1, name: "Bring in existing records" }).waitFor();
    await axe(page, "import screen (service)");

    // The history template is a download; the file saved is the file chosen.
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download the history template" }).click()]);
    assert.equal(download.suggestedFilename(), "quillmarrow-history-import-template.csv");
    const saved = join(ws.dir, download.suggestedFilename());
    await download.saveAs(saved);
    assert.equal(await readFile(saved, "utf8"), (await a.get("/api/import/history-template")).text);
    await page.locator("#import-file").setInputFiles(saved);
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    await page.locator("[data-stage-mode=transaction_history]").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "preview-h");
    assert.equal(await page.locator("tr[data-row]").count(), 2);
    assert.equal(await page.locator("tr[data-row][data-status=valid]").count(), 2);
    await page.getByText("Ready to replay after confirmation.").first().waitFor();
    assert.equal(await page.locator("[data-count=valid] dd").innerText(), "2");
    assert.equal(seen.filter((r) => r.method === "POST" && r.url.endsWith("/api/import/preview")).length, 1);
    // Nothing is in the records before the confirmation.
    assert.equal((await a.get("/api/control-room")).json.wheel_positions.length, 0);
    await axe(page, "history preview (service)");
    await shot(page, "92-service-history-preview");

    await page.getByRole("button", { name: "Confirm the import" }).click();
    await page.getByRole("heading", { name: "Imported" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "result-h");
    assert.equal(await page.locator("[data-result=imported] dd").innerText(), "1");
    assert.equal(await page.locator("[data-result=imported_events] dd").innerText(), "2");
    const confirm = seen.find((r) => r.method === "POST" && r.url.endsWith("/api/import/confirm"));
    assert.match(confirm.headers["idempotency-key"] ?? "", /^[0-9a-f-]{36}$/);
    await shot(page, "93-service-history-imported");

    // The control room shows the position the import wrote, as the API has it.
    const room = (await a.get("/api/control-room")).json;
    assert.deepEqual(room.wheel_positions.map((p) => [p.ticker, p.shares]), [["AAPL", 100]]);
    await page.getByRole("button", { name: "Open the control room" }).click();
    await page.getByRole("heading", { level: 1, name: "Control room" }).waitFor();
    await page.getByRole("link", { name: "AAPL", exact: true }).first().waitFor();
    await page.getByRole("link", { name: "Positions", exact: true }).click();
    assert.deepEqual(await page.locator("table.data tbody th[scope=row]").first().innerText(), "AAPL");
    assert.equal(await page.locator("table.data tbody tr").first().locator("td").nth(1).innerText(), "100");
    assert.deepEqual(problems, []);
  });
});

test("a history file with a row that needs attention shows its sentence and writes nothing", { skip }, async () => {
  await withService(browser, async ({ ws, svc, a, page, problems }) => {
    await settledWorkspace(svc);
    assert.equal((await a.post("/api/portfolio/shares", { ticker: "MSFT", shares: 100, basis: 300 })).status, 200);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/positions");
    await page.getByRole("link", { name: "Import from a file" }).click();
    await page.getByRole("heading", { level: 1, name: "Bring in existing records" }).waitFor();
    const before = await records(ws.dir);

    // A closing row whose leg was never opened blocks the whole history, and so does an event older than MSFT's.
    const header = (await a.get("/api/import/history-template")).text.split("\n")[0];
    const text = [
      header,
      "ev-1,acct-1,IBKR,NVDA,buy_shares,2026-01-05,100,120.50,1.00,,,,1,,",
      "ev-2,acct-1,IBKR,NVDA,buy_to_close,2026-01-20,1,0.40,0.65,call,130,2026-02-20,100,nvda-call-9,",
      "ev-3,acct-1,IBKR,MSFT,buy_shares,2026-01-06,10,310,0,,,,1,,",
      "",
    ].join("\n");
    await page.getByLabel("Or paste the text").fill(text);
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    await page.locator("[data-stage-mode=transaction_history]").waitFor();
    const blocked = page.locator("tr[data-row='3']");
    assert.equal(await blocked.getAttribute("data-status"), "needs_input");
    assert.match(await blocked.innerText(), /The option reference must identify an earlier supported opening row\./);
    assert.equal(await page.locator("tr[data-row='2']").getAttribute("data-status"), "valid");
    // An event before the days MSFT already has is never slipped into its history.
    assert.equal(await page.locator("tr[data-row='4']").getAttribute("data-status"), "needs_input");
    assert.match(await page.locator("tr[data-row='4']").innerText(), /MSFT already has events up to \d{4}-\d{2}-\d{2}; an earlier event is never inserted mid-history\./);
    assert.match(await page.locator("[data-appends-to]").innerText(), /already track: MSFT\.$/);
    await page.locator("[data-confirm-blocked=blocked]").getByText(/A history is recorded whole/).waitFor();
    assert.equal(await page.getByRole("button", { name: "Confirm the import" }).count(), 0);
    await axe(page, "blocked history (service)");
    await shot(page, "94-service-history-blocked");

    // The service refuses the stage too; the records are as they were, byte for byte.
    const stageId = (await a.post("/api/import/preview", { csv_text: text, source_name: "blocked.csv" })).json.preview.stage_id;
    const refused = await a.post("/api/import/confirm", { stage_id: stageId });
    assert.equal(refused.status, 422);
    assert.ok(refused.json.error.fields.import, JSON.stringify(refused.json));
    assert.deepEqual(await records(ws.dir), before);
    assert.deepEqual((await a.get("/api/control-room")).json.wheel_positions.map((p) => p.ticker), ["MSFT"]);
    assert.deepEqual(problems, []);
  });
});

test("a history preview shows every amount it read and all of a row's faults; a history already recorded adds to nothing", { skip }, async () => {
  await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    const header = (await a.get("/api/import/history-template")).text.split("\n")[0];
    const recorded = [header, "h-1,acct-1,IBKR,KO,buy_shares,2026-01-05,100,58.1,1,,,,1,,", "h-2,acct-1,IBKR,KO,sell_call,2026-01-06,1,0.8,0.65,call,62,2026-03-20,100,ko-c1,", ""].join("\n");
    const staged = await a.post("/api/import/preview", { csv_text: recorded, source_name: "ko.csv" });
    assert.equal((await a.post("/api/import/confirm", { stage_id: staged.json.preview.stage_id })).status, 200);
    await page.goto(svc.url);
    await ready(page);
    // The control room's activity dates the imported events by their trade days.
    const days = await page.locator("ol.activity li time").allInnerTexts();
    assert.deepEqual(days.map((d) => d.trim()).sort(), ["2026-01-05", "2026-01-06"]);
    await page.goto(svc.origin + "/#/import");
    await page.getByRole("heading", { level: 1, name: "Bring in existing records" }).waitFor();

    // The same history again: every row recorded, nothing added to the tracked KO.
    await page.getByLabel("Or paste the text").fill(recorded);
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    await page.locator("tr[data-row='2'][data-status=duplicate]").waitFor();
    assert.equal(await page.locator("[data-appends-to]").count(), 0);

    const text = [
      header,
      "e1,acct-1,IBKR,AAPL,buy_shares,2026-01-05,100,185.5,1.00,,,,1,,",
      "e2,acct-1,IBKR,AAPL,sell_call,2026-01-06,1,0.8,0.65,call,195,2026-08-21,100,c1,",
      "e3,acct-1,IBKR,MSFT,assigned,2026-01-07,1,,0.65,put,180,2026-08-21,100,p1,",
      "e4,acct-1,IBKR,MSFT,bought,2026-01-07,1,1,0.65,put,180,2026-08-21,100,p1,",
      'e5,acct-1,IBKR,NVDA,buy_shares,2026-01-08,100,"1,250",1.00,,,,1,,',
      "e6,acct-1,IBKR,NVDA,sell_call,2026-01-09,x,2.5,y,put,0,2026-08-21,100,c9,",
      "",
    ].join("\n");
    await page.getByLabel("Or paste the text").fill(text);
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    await page.locator("tr[data-row='7']").waitFor();
    const cell = async (n, col) => (await page.locator(`tr[data-row='${n}'] td`).nth(col).innerText()).trim();
    assert.equal(await cell(2, 1), "buy shares 2026-01-05: 100 shares at $185.50, fees $1.00");
    assert.equal(await cell(3, 1), "sell call 2026-01-06: call strike $195.00, expiry 2026-08-21, 1 contract, premium $0.80 per share, fees $0.65");
    assert.match(await cell(4, 3), /Explicit values are required for: price\. For assigned, the price is not used, as the shares are bought at the strike: enter 0\./);
    assert.match(await cell(5, 3), /The event types are buy_shares, sell_put, sell_call, buy_to_close, expired, assigned, called_away\./);
    assert.match(await cell(6, 3), /^1,250 could be 1250 or 1\.250: write it without the comma, or as 1\.250 if that is what it is\./);
    const also = await page.locator("tr[data-row='7'] [data-row-also] li").allInnerTexts();
    assert.deepEqual(also, ["y is not an amount: write a number such as 12.50. (column fees)", "A sell call row is a call, not a put. (column option_type)", "The strike must be above 0. (column strike)"]);
    assert.match(await cell(7, 3), /^Enter a whole number\./);
    await axe(page, "a history row's faults told together (service)");
    await shot(page, "95-service-history-faults");
    assert.deepEqual(problems, []);
  });
});

test("the current-state template imported, then previewed again as already recorded", { skip }, async () => {
  await withService(browser, async ({ ws, svc, a, page, problems }) => {
    await settledWorkspace(svc);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/import");
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download the current-state template" }).click()]);
    assert.equal(download.suggestedFilename(), "quillmarrow-import-template.csv");
    const text = await readFile(await download.path(), "utf8");

    const previewOf = async () => {
      await page.getByLabel("Or paste the text").fill(text);
      await page.getByRole("button", { name: "Preview", exact: true }).click();
      await page.locator("[data-stage-mode=current_state]").waitFor();
    };
    await previewOf();
    assert.equal(await page.locator("tr[data-row][data-status=valid]").count(), 2);
    await page.getByText("Confirming adds 2 positions.", { exact: true }).waitFor();
    // The template's options expired long ago: the preview says so, and the
    // import waits until the user means it, as the manual form does.
    const past = page.locator("[data-past-expiry]");
    await past.waitFor();
    assert.equal(await page.locator("tr[data-row][data-status=valid]", { hasText: "is in the past: confirm the import only if you mean it." }).count(), 2);
    assert.equal(await page.getByRole("button", { name: "Confirm the import" }).isDisabled(), true);
    await past.getByLabel("The expiry is in the past and I mean it (recording an old trade)").check();
    await page.getByRole("button", { name: "Confirm the import" }).click();
    await page.getByRole("heading", { name: "Imported" }).waitFor();
    assert.equal(await page.locator("[data-result=imported] dd").innerText(), "2");
    assert.deepEqual((await a.get("/api/control-room")).json.wheel_positions.map((p) => p.ticker).sort(), ["AAPL", "MSFT"]);
    assert.deepEqual((await page.locator("[data-import-result] table.data tbody th[scope=row]").allInnerTexts()).sort(), ["AAPL", "MSFT"]);

    // The same file again: every row already matches, so nothing is offered.
    await page.getByRole("button", { name: "Import another file" }).click();
    await previewOf();
    assert.equal(await page.locator("tr[data-row][data-status=duplicate]").count(), 2);
    await page.getByText("This row already matches the current quillmarrow record.").first().waitFor();
    await page.locator("[data-confirm-blocked=nothing_new]").waitFor();
    assert.equal(await page.getByRole("button", { name: "Confirm the import" }).count(), 0);
    assert.deepEqual(problems, []);
  });
});

test("a Trading 212 export: recognised, its fractional holding asked for beside its hint, then confirmed", { skip }, async () => {
  await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/import");
    await page.locator("[data-broker-files]").waitFor();
    await page.locator("#import-file").setInputFiles(new URL("../../../../../testdata/imports/trading212.csv", import.meta.url).pathname);
    await page.getByRole("button", { name: "Preview", exact: true }).click();
    await page.locator("[data-stage-mode=current_state]").waitFor();
    assert.equal(await page.locator("[data-format]").innerText(), "Recognized as Trading 212 export.");
    assert.equal(await page.locator("tr[data-row][data-status=valid]").count(), 1);

    // The fractional holding asks for its whole-share count, the hint beside the input.
    const row7 = page.locator("[data-enrich-row='7']");
    const shares = row7.getByLabel("Shares held");
    const hint = await row7.locator(`#${await shares.getAttribute("aria-describedby")}`).innerText();
    assert.equal(hint, "Trading 212 holds 10.5 shares of \"Vanguard FTSE All-World\" (ISIN IE00B3RBWM25); enter the whole-share count to track (fractional shares cannot back a covered call).");
    await shares.fill("10");
    await page.getByRole("button", { name: "Preview again with these values" }).click();
    await page.locator("tr[data-row='7'][data-status=valid]").waitFor();
    await axe(page, "broker export preview (service)");
    await shot(page, "95-service-trading212-preview");

    await page.getByRole("button", { name: "Confirm the import" }).click();
    await page.getByRole("heading", { name: "Imported" }).waitFor();
    assert.equal(await page.locator("[data-result=imported] dd").innerText(), "2");
    assert.deepEqual((await a.get("/api/control-room")).json.wheel_positions.map((p) => [p.ticker, p.shares]).sort(), [["AAPL", 120], ["VWRL", 10]]);
    assert.deepEqual(problems, []);
  });
});
