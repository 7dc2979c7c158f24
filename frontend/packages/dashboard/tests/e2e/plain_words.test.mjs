// Every screen with records in it, against the real local service, read as a
// new user reads it: no field code of the program (snake_case names,
// ticker@account ids, ".text" paths) and no "1 sources" in the visible text.
// The records: a broker statement imported as current state, a call sold on
// it, a journal trade, research sources, a thesis, a catalyst and a theme, a
// phone paired and one of its entries waiting. Also the figures that must
// agree across screens: premium collected and fee drag, the amount at risk
// of a covered call, and the premium chart over a single day.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { isoIn, settledWorkspace, withService } from "./service.mjs";
import { DEV_FEATURES, SCREENS, codeWords, fillThesis, records, recordsSkip } from "./workspace_records.mjs";
import { ROOT, launch, ready } from "./support.mjs";

const skip = await recordsSkip();

const ENV = DEV_FEATURES;

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

function ok200(r) {
  assert.equal(r.status, 200, r.text);
}


/** Landmarks that axe cannot tell apart (same role and same name). */
async function sameLandmarks(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: join(ROOT, "node_modules", "axe-core", "axe.min.js") });
  return page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await window.axe.run(document, { runOnly: ["landmark-unique"], resultTypes: ["violations"] });
    return r.violations.flatMap((v) => v.nodes.map((n) => n.target.join(" ")));
  });
}

/** Whether the main navigation stands on one line. */
async function navOnOneLine(page) {
  return page.evaluate(() => {
    const links = [...document.querySelectorAll("nav[aria-label=Main] a")];
    return new Set(links.map((a) => Math.round(a.getBoundingClientRect().top))).size === 1;
  });
}

/** The visible text of the page once its reads have settled. */
async function settledText(page) {
  await page.waitForFunction(() => !document.querySelector("[aria-busy=true]") && !/Reading|Loading/.test(document.querySelector("main")?.innerText ?? ""), null, { timeout: 10000 }).catch(() => {});
  await page.waitForLoadState("networkidle").catch(() => {});
  return page.locator("body").innerText();
}

test("no screen with records in it shows the program's field codes", { skip }, async () => {
  await withService(browser, async ({ ws, svc, a, page }) => {
    await settledWorkspace(svc, { mobile_link: true, ai_research: true });
    await records(a, ws);
    await page.goto(svc.url);
    await ready(page);
    const found = [];
    for (const hash of SCREENS) {
      await page.goto(svc.origin + "/" + hash);
      await page.locator("main h1").first().waitFor();
      for (const f of codeWords(await settledText(page))) found.push(`${hash} ${f}`);
      for (const n of await sameLandmarks(page)) found.push(`${hash} landmark named like another: ${n}`);
      if (!(await navOnOneLine(page))) found.push(`${hash} the navigation wraps at 1440 px`);
    }
    // A ticker held in two accounts is named with each account's name.
    await page.goto(svc.origin + "/#/");
    await page.locator("[data-research-coverage]").getByText("PEP (IRA)").waitFor();
    // A refused request answers words as well: a call with no expiry yet.
    await page.goto(svc.origin + "/#/positions/KO");
    await page.locator(".op-bar").getByRole("button", { name: "Sell a call" }).click();
    const sell = page.locator('form[aria-label="Sell a call"]');
    await sell.getByLabel("Strike").fill("70");
    await sell.getByLabel("Premium per share").fill("0.5");
    await sell.getByRole("button", { name: "Check against policy" }).click();
    await sell.getByRole("alert").first().waitFor();
    const refusal = await sell.innerText();
    for (const f of codeWords(refusal)) found.push(`sell a call ${f}`);
    // The form has no field of that name; its refusal is not the form's to show.
    if (/Mode:/.test(refusal)) found.push(`sell a call names a field it does not have: ${refusal.replace(/\s+/g, " ")}`);
    assert.deepEqual(found, []);
  }, { env: ENV });
});

test("premium collected, fee drag and the amount at risk agree with the records on every screen", { skip }, async () => {
  await withService(browser, async ({ ws, svc, a, page }) => {
    await settledWorkspace(svc);
    await records(a, ws);
    const room = (await a.get("/api/control-room")).json;
    // 745.00 imported with the AAPL call, 170.00 for the KO call.
    assert.equal(room.metrics.premium_collected, 915);
    const income = (await a.get("/api/income-summary")).json;
    const summary = income.income_summary;
    assert.equal(summary.lifetime.premium_collected, "915.00");
    // 4.44 + 1.00 + 1.00 (KO's shares) + 1.30 over the same 915.00.
    assert.equal(summary.fee_drag.ratio, (7.74 / 915).toFixed(6));
    const ko = room.decision_inbox.find((i) => i.ticker === "KO");
    assert.equal(ko.financial_amount_at_risk, 11621);

    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/income");
    const premium = page.locator("[data-metric=lifetime_premium_collected] .figure");
    await premium.waitFor();
    assert.equal(await premium.innerText(), "$915.00");
    await page.getByText("Fee drag 0.85 % of premium collected: the wheel's fees of $7.74 against its premium of $915.00.").waitFor();
    // Accounts by the names they were given.
    const accounts = page.locator("table", { hasText: "Per account" });
    await accounts.locator("th[scope=row]", { hasText: "IRA" }).waitFor();
    assert.equal(await accounts.locator("th[scope=row]", { hasText: /^(default|ira)$/ }).count(), 0, (await accounts.innerText()));
    await page.goto(svc.origin + "/#/");
    const inbox = page.getByRole("region", { name: "Decision inbox, most pressing first, scrolls sideways when narrow" });
    await inbox.locator("tr", { hasText: "KO" }).getByText("$11,621.00").waitFor();
  });
});

test("the premium chart over records of a single day: a week either side of it, and the legend names the day", { skip }, async () => {
  await withService(browser, async ({ ws, svc, a, page }) => {
    await settledWorkspace(svc);
    await records(a, ws);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/pictures");
    const legend = page.locator(".u-legend").first();
    await legend.waitFor();
    assert.match(await legend.innerText(), new RegExp(`Day\\s*${isoIn(0)}`));
    assert.doesNotMatch(await legend.innerText(), /--/);
    // uPlot's own range for a single point spans years; the axis runs from the data's days.
    const canvas = page.locator(".chart-canvas[data-x-from]").first();
    const from = Number(await canvas.getAttribute("data-x-from"));
    const to = Number(await canvas.getAttribute("data-x-to"));
    assert.equal(to - from, 14 * 86400);
    assert.equal(new Date((from + to) / 2 * 1000).toISOString().slice(0, 10), isoIn(0));
  });
});

test("a refused research record: its field highlighted, in words, and nothing said of highlights that are not there", { skip }, async () => {
  await withService(browser, async ({ svc, page }) => {
    await settledWorkspace(svc);
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/research/sources");
    const form = page.locator("form[data-form=research-source]");
    await form.getByLabel("Title").fill("AAPL annual report");
    await form.getByLabel("Publisher").fill("SEC");
    await form.getByLabel("Address (https://…)").fill("ftp://example.test/report");
    await form.getByLabel("Assets (comma separated)").fill("AAPL");
    await form.getByLabel("What it claims").fill("Margins grew");
    await form.getByLabel("What it changes in the thesis").fill("Supports pricing power");
    await form.getByLabel("What it changes in the risks").fill("None new");
    await form.getByLabel("Next action").fill("Read the notes");
    await form.getByRole("button", { name: "Record source" }).click();
    await form.getByRole("alert").waitFor();
    const address = form.locator(".field.has-error", { has: page.getByLabel("Address (https://…)") });
    assert.equal(await address.locator(".field-error").innerText(), "Source URL must use http or https.");
    assert.doesNotMatch(await form.getByRole("alert").innerText(), /Record:/);

    // A thesis with a blank risk gate: the refusal names the field in words; a later refusal takes the "Recorded." away.
    await page.goto(svc.origin + "/#/research/theses");
    const thesisForm = page.locator("form[data-form=research-thesis]");
    await fillThesis(thesisForm, { ticker: "AAPL", thesis: "Services keep margins up" });
    await thesisForm.getByLabel("Risk gates (one per line)").fill(" ");
    await thesisForm.getByRole("button", { name: "Record thesis" }).click();
    const alert = thesisForm.getByRole("alert").first();
    await alert.waitFor();
    const said = await thesisForm.innerText();
    assert.match(said, /risk gates/i);
    assert.deepEqual(codeWords(said), []);
    await thesisForm.getByLabel("Risk gates (one per line)").fill("20% drawdown");
    await thesisForm.getByRole("button", { name: "Record thesis" }).click();
    await thesisForm.getByRole("status").getByText("Thesis recorded.").waitFor();
    // The same thesis again is refused: the earlier "recorded" does not stand beside the refusal.
    await fillThesis(thesisForm, { ticker: "AAPL", thesis: "Services keep margins up" });
    await thesisForm.getByRole("button", { name: "Record thesis" }).click();
    await thesisForm.getByRole("alert").first().waitFor();
    assert.equal(await thesisForm.getByRole("status").count(), 0);
  });
});

/** A local model on 127.0.0.1 answering Ollama's model list and chat with one draft per prompt. */
async function localModel() {
  const claim = (text) => ({ text, evidence_ids: [], attribution: "ai_interpretation" });
  const answer = (prompt) => {
    const r = prompt.request;
    const scenario = (summary) => ({ summary: claim(summary), conditions: [claim("Demand holds.")] });
    return {
      request_id: r.request_id, ticker: r.tickers[0], asset_identity: `${r.tickers[0]} common stock`, generated_at: new Date().toISOString(),
      evidence_as_of: new Date().toISOString(), analysis_provider: "ollama", requested_model: r.model, returned_model: r.model, retrieval_providers: [],
      sources: prompt.evidence, verified_facts: prompt.evidence.map((e) => ({ text: e.excerpt, evidence_ids: [e.evidence_id], attribution: "evidence" })),
      uncertain_or_missing_facts: [claim("Next quarter's guidance.")], one_sentence_thesis: claim("Services keep margins up."), portfolio_role: null,
      time_horizon: claim("Two years."), key_drivers: [claim("Services.")], assumptions: [claim("Margins hold.")],
      bull_case: scenario("Services accelerate."), base_case: scenario("Services steady."), bear_case: scenario("Services fall."),
      material_risks: [claim("Regulation.")], catalysts: [], invalidation_events: [claim("Services shrink.")], what_to_watch: [claim("Quarterly services revenue.")],
      unresolved_questions: [], confidence: { thesis: "moderate", scenarios: "low", risks: "moderate", catalysts: "unknown" }, generation_warnings: [],
      usage: { input_tokens: 40, output_tokens: 60, total_tokens: 100, cost: null, currency: null, is_estimate: false }, field_origins: {},
    };
  };
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    res.setHeader("Content-Type", "application/json");
    if (req.url === "/api/tags") return res.end(JSON.stringify({ models: [{ name: "llama3:8b", model: "llama3:8b", size: 1 }] }));
    if (req.url === "/api/chat") {
      const prompt = JSON.parse(JSON.parse(body).messages[1].content);
      return res.end(JSON.stringify({ model: "llama3:8b", message: { role: "assistant", content: JSON.stringify(answer(prompt)) }, prompt_eval_count: 40, eval_count: 60 }));
    }
    res.statusCode = 404;
    res.end("{}");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

test("researching a ticker with a local model: the access, the draft and a refused draft in words", { skip }, async () => {
  const model = await localModel();
  try {
    await withService(browser, async ({ svc, a, page }) => {
      await settledWorkspace(svc, { ai_research: true });
      ok200(await a.post("/api/portfolio/shares", { ticker: "AAPL", shares: 100, basis: 180 }));
      ok200(await a.put("/api/settings", { ticker_intelligence: { ai_assistance_enabled: true, analysis_provider: "ollama", analysis_model: "llama3:8b", ollama_base_url: model.url } }));
      await page.goto(svc.url);
      await ready(page);
      await page.goto(svc.origin + "/#/research/ticker");
      // A refused ticker is named as typed, beside the tickers field, not by its place counted from 0.
      await page.getByLabel("Tickers (up to ten, comma separated)").fill("aapl, msft, 1bad");
      await page.getByRole("button", { name: "Analyze", exact: true }).click();
      const refused = page.locator("form[data-form=analyze] .field-error[data-field=tickers]");
      await refused.getByText(/^1bad: Use 1–12 characters/).waitFor();
      assert.doesNotMatch(await page.locator("form[data-form=analyze]").innerText(), /\b2: /);
      // Its buttons sit at their own width, as on every other screen.
      const button = await page.getByRole("button", { name: "Analyze", exact: true }).boundingBox();
      const form = await page.locator("form[data-form=analyze]").boundingBox();
      assert.ok(button.width < form.width / 2, `the Analyze button is ${button.width} px of ${form.width} px`);
      await page.getByLabel("Tickers (up to ten, comma separated)").fill("aapl");
      await page.getByLabel(/Your own evidence/).fill("AAPL: Services grew 12% on the year.");
      await page.getByRole("button", { name: "Analyze", exact: true }).click();
      const draft = page.locator("[data-draft=AAPL]");
      await draft.waitFor();
      const found = codeWords(await settledText(page)).map((f) => `draft ${f}`);
      assert.doesNotMatch(await page.locator("main").innerText(), /\bollama\b/);
      await draft.getByLabel("One-sentence thesis").fill("");
      await draft.getByRole("button", { name: "Confirm and save" }).click();
      await draft.getByRole("alert").first().waitFor();
      for (const f of codeWords(await draft.innerText())) found.push(`refused draft ${f}`);
      assert.deepEqual(found, []);
    }, { env: ENV });
  } finally {
    await model.close();
  }
});
