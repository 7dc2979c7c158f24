// The import screen against the real local service with files as a user
// meets them: an empty file, a workbook and a picture named for what they
// are; a refused value that stays in its input beside its sentence; and a
// statement brought in again, whose rows show as already recorded before
// anything is asked.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { routesPresent, settledWorkspace, withService } from "./service.mjs";
import { axe, launch, ready, shot } from "./support.mjs";

const skip = (await routesPresent([["POST", "/api/import/preview", {}], ["POST", "/api/import/confirm", {}]]))
  ? false
  : "the local service does not answer the import routes yet";

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

const WORKBOOK = "This file is a spreadsheet workbook (such as .xlsx or .xls), not CSV text. Open it in your spreadsheet program, save it as \"CSV UTF-8\", and choose the CSV file.";
const NOT_TEXT = "This file is not a text file (it may be a picture, a PDF or another document), so it cannot be read as CSV. Choose the CSV file your broker or spreadsheet saved.";
// An IBKR Flex query without commissions: the fees are asked for.
const STATEMENT = "Symbol,Description,AssetClass,Quantity,CostPrice,CurrencyPrimary\nAAPL,APPLE INC,STK,100,185.5,USD\n";

async function openImport(page, svc) {
  await page.goto(svc.url);
  await ready(page);
  await page.goto(svc.origin + "/#/import");
  await page.locator("#import-file").waitFor();
}

test("an empty file, a workbook and a picture are named for what they are", { skip }, async () => {
  await withService(browser, async ({ svc, page, problems }) => {
    await settledWorkspace(svc);
    await openImport(page, svc);
    const file = page.locator("#import-file");
    const preview = page.getByRole("button", { name: "Preview", exact: true });

    await file.setInputFiles({ name: "positions.csv", mimeType: "text/csv", buffer: Buffer.from("") });
    await page.getByRole("alert").getByText("The selected CSV file is empty.", { exact: true }).waitFor();

    const cases = [
      ["positions.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", Buffer.from([0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x06, 0x00, 0x08, 0x00, 0x00, 0x00, 0x21, 0x00, 0x62, 0xee]), WORKBOOK],
      ["statement.png", "image/png", Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x01, 0x00]), NOT_TEXT],
    ];
    for (const [name, mimeType, buffer, sentence] of cases) {
      await file.setInputFiles({ name, mimeType, buffer });
      await preview.click();
      await page.getByRole("alert").getByText(sentence, { exact: true }).first().waitFor();
      assert.equal(await page.getByText("UTF-16").count(), 0, name);
    }
    // A file read lets go of the input: the same file chosen again, corrected, is read anew.
    await file.setInputFiles({ name: "positions.csv", mimeType: "text/csv", buffer: Buffer.from(STATEMENT) });
    await page.locator("[data-chosen-file]").getByText("Read positions.csv.").waitFor();
    assert.equal(await file.evaluate((el) => el.files.length), 0);
    assert.deepEqual(problems.filter((p) => !String(p).includes("422")), []);
  });
});

test("a refused value stays in its input beside its sentence; a statement brought in again shows as recorded before asking", { skip }, async () => {
  await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    await openImport(page, svc);
    const previewStatement = async () => {
      await page.getByLabel("Or paste the text").fill(STATEMENT);
      await page.getByRole("button", { name: "Preview", exact: true }).click();
      await page.locator("[data-stage-mode=current_state]").waitFor();
    };
    await previewStatement();
    const row = page.locator("[data-enrich-row='2']");
    const again = page.getByRole("button", { name: "Preview again with these values" });

    for (const [typed, sentence] of [["abc", "Enter a finite numeric value."], ["12345678901234567890123456789", "Enter a value no greater than 1000000000."]]) {
      await row.getByLabel("Share fees").fill(typed);
      await again.click();
      await page.locator("tr[data-row='2'][data-status=invalid]").waitFor();
      // The row is already refused from the round before: wait for this
      // round's answer, not for any refusal.
      await page.locator("[data-enrich-row='2'] [data-field-refusal=share_fees]", { hasText: sentence }).waitFor();
      const fees = page.locator("[data-enrich-row='2']").getByLabel("Share fees");
      assert.equal(await fees.inputValue(), typed, "the refused value is kept as typed");
      assert.equal(await fees.getAttribute("aria-invalid"), "true");
      assert.equal(await page.locator("[data-enrich-row='2'] [data-field-refusal=share_fees]").innerText(), sentence);
      // The row's sentence names the column as the form does.
      assert.equal(await page.locator("tr[data-row='2'] .row-message").innerText(), `${sentence} (Share fees)`);
    }
    await axe(page, "a refused value kept beside its sentence (service)");
    await shot(page, "96-service-import-refused-value");

    await page.locator("[data-enrich-row='2']").getByLabel("Share fees").fill("1");
    await again.click();
    await page.locator("tr[data-row='2'][data-status=valid]").waitFor();
    await page.getByRole("button", { name: "Confirm the import" }).click();
    await page.getByRole("heading", { name: "Imported" }).waitFor();
    assert.deepEqual((await a.get("/api/control-room")).json.wheel_positions.map((p) => p.ticker), ["AAPL"]);

    // The same statement again: recorded already, and nothing is asked.
    await page.getByRole("button", { name: "Import another file" }).click();
    await previewStatement();
    await page.locator("tr[data-row='2'][data-status=duplicate]").waitFor();
    assert.equal(await page.locator("tr[data-row='2'] .row-message").innerText(), "This row already matches the current quillmarrow record.");
    assert.equal(await page.locator("[data-enrich-row]").count(), 0);
    await page.locator("[data-confirm-blocked=nothing_new]").waitFor();
    assert.deepEqual(problems, []);
  });
});
