// Researching a ticker from the window against the real local service, with
// a loopback stand-in speaking Ollama's API: the access and its disclosure,
// an analysis whose prompt carries only that ticker's holdings, a draft whose
// refused field shows its message beside it, the confirmed brief in the
// research ledger and on the position's page, a refresh compared and
// accepted, the inference summary, and a run cancelled from the screen. Skipped until the service answers the
// Ticker Intelligence routes.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { routesPresent, settledWorkspace, withService } from "./service.mjs";
import { axe, launch, ready, shot } from "./support.mjs";
import { keyringTools, startKeyring } from "./keyring.mjs";

// Packaged builds leave Ticker Intelligence out; a source run keeps it.
const ENV = { QUILLMARROW_DEV_FEATURES: "1" };
const present = await routesPresent([["GET", "/api/ticker-intelligence/credentials"]]);
const skip = present ? false : "the local service does not answer the Ticker Intelligence routes yet";

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

const claim = (text) => ({ text, evidence_ids: [], attribution: "ai_interpretation" });
const scenario = (summary) => ({ summary: claim(summary), conditions: [claim("Demand holds.")] });

/** A draft answering one analysis prompt, in the shape a model must return. */
function draftFor(prompt, extra = {}) {
  const r = prompt.request;
  return {
    request_id: r.request_id, ticker: r.tickers[0], asset_identity: `${r.tickers[0]} common stock`,
    generated_at: new Date().toISOString(), evidence_as_of: new Date().toISOString(),
    analysis_provider: "ollama", requested_model: r.model, returned_model: r.model, retrieval_providers: [],
    sources: prompt.evidence,
    verified_facts: prompt.evidence.map((e) => ({ text: e.excerpt, evidence_ids: [e.evidence_id], attribution: "evidence" })),
    uncertain_or_missing_facts: [],
    one_sentence_thesis: claim("Steady demand supports the covered calls."), portfolio_role: null,
    time_horizon: claim("Two years."), key_drivers: [claim("Recurring orders.")], assumptions: [claim("Margins hold.")],
    bull_case: scenario("Orders accelerate."), base_case: scenario("Orders steady."), bear_case: scenario("Orders fall."),
    material_risks: [claim("One large customer.")], catalysts: [], invalidation_events: [claim("Customer leaves.")],
    what_to_watch: [claim("Quarterly orders.")], unresolved_questions: [],
    confidence: { thesis: "moderate", scenarios: "low", risks: "moderate", catalysts: "unknown" },
    generation_warnings: [], usage: { input_tokens: 40, output_tokens: 60, total_tokens: 100, cost: null, currency: null, is_estimate: false },
    field_origins: {},
    ...extra,
  };
}

/** An Ollama stand-in on 127.0.0.1: its model list and its chat, every prompt kept; `hold` delays the next chat. */
async function ollamaStandIn(extra = {}) {
  const prompts = [];
  let hold = null;
  let arrived;
  const firstPrompt = new Promise((r) => { arrived = r; });
  const server = createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    if (req.method === "GET" && req.url === "/api/tags") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ models: [{ name: "llama3:8b", model: "llama3:8b", size: 4_000_000_000 }] }));
      return;
    }
    if (req.method === "POST" && req.url === "/api/chat") {
      const prompt = JSON.parse(JSON.parse(body).messages[1].content);
      prompts.push(prompt);
      arrived();
      if (hold) { const wait = hold; hold = null; await wait; }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ model: "llama3:8b", message: { role: "assistant", content: JSON.stringify(draftFor(prompt, extra)) }, prompt_eval_count: 40, eval_count: 60 }));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  let release;
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    prompts,
    firstPrompt,
    holdNext: () => { hold = new Promise((r) => { release = r; }); },
    release: () => release?.(),
    close: () => new Promise((r) => server.close(r)),
  };
}

test("a ticker researched with a local Ollama, its draft confirmed into the research ledger and shown on the position", { skip }, async () => {
  const ollama = await ollamaStandIn();
  try {
    await withService(browser, async ({ svc, a, page }) => {
      await settledWorkspace(svc, { ai_research: true });
      assert.equal((await a.post("/api/portfolio/shares", { ticker: "ACME", shares: 100, basis: 40 })).status, 200);
      assert.equal((await a.post("/api/portfolio/shares", { ticker: "BETA", shares: 300, basis: 12 })).status, 200);

      await page.goto(svc.url);
      await ready(page);
      await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Research" }).click();
      await page.getByRole("navigation", { name: "Research" }).getByRole("link", { name: "Research a ticker" }).click();
      await page.getByRole("heading", { name: "Research a ticker" }).waitFor();

      const access = page.locator("form[data-form=ai-access]");
      // This computer has no keystore: the screen says where keys come from instead.
      await access.getByLabel("Analysis provider").selectOption("openrouter");
      const note = access.locator("[data-no-keystore]");
      await note.waitFor();
      assert.match(await note.textContent(), /QUILLMARROW_OPENROUTER_API_KEY/);
      assert.match(await note.textContent(), /OpenRouter browser connection cannot be kept/);
      await access.getByLabel("Analysis provider").selectOption("ollama");
      await access.getByLabel("Ollama address").fill(ollama.url);
      await access.getByRole("button", { name: "List models" }).click();
      await access.getByLabel("Installed or offered models").selectOption("llama3:8b");
      assert.equal(await access.getByLabel("Model", { exact: true }).inputValue(), "llama3:8b");
      await access.getByLabel("Include my position context").check();
      await access.getByRole("button", { name: "Save access" }).click();
      const disclosure = page.locator("[data-disclosure]");
      await disclosure.waitFor();
      assert.match(await disclosure.textContent(), /Private fields: holdings, quantities, cost basis, notes, saved research/);
      await axe(page, "research a ticker: access");
      await shot(page, "95-service-ticker-access");

      await page.getByLabel("Tickers (up to ten, comma separated)").fill("acme");
      await page.getByLabel(/Your own evidence/).fill("ACME: Orders grew 12% on the year.\nBETA: A note for another ticker.");
      await page.getByRole("button", { name: "Analyze", exact: true }).click();
      const draft = page.locator("[data-draft=ACME]");
      await draft.waitFor();
      // The prompt carried ACME's holdings and nothing of BETA's.
      assert.equal(ollama.prompts.length, 1);
      assert.equal(ollama.prompts[0].request.position_context.ACME.shares, 100);
      assert.equal(JSON.stringify(ollama.prompts[0]).includes("BETA"), false);
      assert.deepEqual(ollama.prompts[0].evidence.map((e) => e.excerpt), ["Orders grew 12% on the year."]);

      // A refused field shows its message beside it; corrected, the draft is saved.
      await draft.getByLabel("One-sentence thesis").fill("");
      await draft.getByRole("button", { name: "Confirm and save" }).click();
      await draft.locator("[data-field=one_sentence_thesis]").waitFor();
      // Said beside its field, the message is not listed again under the service's own key.
      assert.equal(await draft.locator("[data-field-summary]").count(), 0);
      await draft.getByLabel("One-sentence thesis").fill("ACME's recurring orders carry the covered calls.");
      await draft.getByRole("button", { name: "Confirm and save" }).click();
      await draft.getByText("Saved to the research ledger.").waitFor();
      await page.locator("[data-inference-summary] [data-count=successful]").filter({ hasText: "1" }).waitFor();
      await axe(page, "research a ticker: confirmed draft");
      await shot(page, "96-service-ticker-confirmed");

      // A refresh is compared with the confirmed brief and accepted as a new confirmation.
      await draft.getByRole("button", { name: "Refresh and compare" }).click();
      const comparison = draft.locator("[data-comparison]");
      await comparison.waitFor();
      assert.match(await comparison.textContent(), /Thesis: ACME's recurring orders carry the covered calls\. → Steady demand supports the covered calls\./);
      // Accepting it versions the thesis just confirmed, and the screen says so first.
      await comparison.getByText("This replaces the current thesis for ACME: version 1 becomes version 2.").waitFor();
      await comparison.getByRole("button", { name: "Accept the refresh" }).click();
      await comparison.getByText("Refresh accepted.").waitFor();
      assert.equal(ollama.prompts.length, 2);

      const thesis = await a.get("/api/research/theses/ACME");
      assert.equal(thesis.status, 200, thesis.text);
      assert.equal(thesis.json.thesis.one_sentence_thesis, "Steady demand supports the covered calls.");
      assert.equal(thesis.json.thesis.version, 2);
      // Both briefs are listed; the control room the window holds was read again after each, so
      // ACME has a thesis there without a reload; a brief opens again once the screen is left.
      await page.waitForFunction(() => document.querySelectorAll("[data-confirmed-briefs] li").length === 2);
      await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Control room" }).click();
      const coverage = page.locator("[data-research-coverage]");
      await coverage.waitFor();
      assert.equal(await coverage.locator("[data-coverage-flag=no_thesis]", { hasText: "ACME" }).count(), 0, await coverage.innerText());
      await page.goBack();
      await page.locator("[data-confirmed-briefs] li", { hasText: "ACME" }).last().getByRole("button", { name: "Open" }).click();
      const opened = page.locator("[data-brief-view]");
      await opened.getByText("ACME's recurring orders carry the covered calls.").waitFor();
      await opened.getByRole("button", { name: "Refresh and compare" }).waitFor();

      // The draft's evidence became an unreviewed source; reviewed, it brings the thesis to the position.
      await page.goto(svc.origin + "/#/research/sources");
      await page.getByRole("link", { name: "Your note" }).click();
      await page.getByLabel("Next action after review").fill("Check the next order report");
      await page.getByRole("button", { name: "Mark reviewed" }).click();
      await page.getByText("Marked reviewed.").waitFor();
      await page.goto(svc.url);
      await ready(page);
      await page.goto(svc.origin + "/#/positions/ACME");
      const context = page.locator("[data-research-context='ACME@default']");
      await context.waitFor();
      assert.match(await context.textContent(), /Steady demand supports the covered calls/);
    }, { env: ENV });
  } finally {
    await ollama.close();
  }
});

test("an analysis cancelled from the screen keeps no draft", { skip }, async () => {
  const ollama = await ollamaStandIn();
  try {
    await withService(browser, async ({ svc, a, page }) => {
      await settledWorkspace(svc, { ai_research: true });
      const saved = await a.put("/api/settings", { ticker_intelligence: { ai_assistance_enabled: true, analysis_provider: "ollama", analysis_model: "llama3:8b", ollama_base_url: ollama.url } });
      assert.equal(saved.status, 200, saved.text);
      await page.goto(svc.url);
      await ready(page);
      await page.goto(svc.origin + "/#/research/ticker");
      ollama.holdNext();
      await page.getByLabel("Tickers (up to ten, comma separated)").fill("acme, beta");
      await page.getByRole("button", { name: "Analyze", exact: true }).click();
      // The run has started once the first ticker's prompt has arrived.
      await ollama.firstPrompt;
      await page.getByRole("button", { name: "Cancel analysis" }).click();
      await page.getByText("Cancelling: the analysis stops before its next ticker.").waitFor();
      ollama.release();
      await page.getByText("The analysis was cancelled; no draft was kept.").waitFor();
      assert.equal(ollama.prompts.length, 1);
      assert.equal(await page.locator("[data-draft]").count(), 0);
      const summary = await a.get("/api/ticker-intelligence/inference-summary");
      assert.equal(summary.json.summary.successful_tasks, 0);
    }, { env: ENV });
  } finally {
    await ollama.close();
  }
});

test("the review shows everything Confirm saves and says before it when the thesis is replaced", { skip }, async () => {
  const ollama = await ollamaStandIn({
    catalysts: [
      { description: claim("Q4 earnings call."), event_date: "2027-01-28", status: "expected" },
      { description: claim("A product launch some time."), event_date: null, status: "uncertain" },
    ],
    verified_facts: [claim("Orders were steady last year.")],
  });
  try {
    await withService(browser, async ({ svc, a, page }) => {
      await settledWorkspace(svc, { ai_research: true });
      const saved = await a.put("/api/settings", { ticker_intelligence: { ai_assistance_enabled: true, analysis_provider: "ollama", analysis_model: "llama3:8b", ollama_base_url: ollama.url } });
      assert.equal(saved.status, 200, saved.text);
      // ACME's thesis is held and reviewed, at version 3, linked to two sources.
      const text = (v) => ({ summary: v, trigger: "t", risk: "r" });
      const created = await a.post("/api/research/theses", { record: {
        asset_identity: "ACME", portfolio_role: "Income core", current_state: "held", decision_state: "hold_monitor",
        one_sentence_thesis: "Pricing power keeps margins up", time_horizon: "3 years", drivers: ["pricing"], assumptions: ["steady demand"],
        bull_case: text("Up"), base_case: text("Flat"), bear_case: text("Down"), risk_gates: ["drawdown"], invalidation_events: ["margin drop"],
        next_evidence: ["Q3 report"], linked_source_ids: ["0b6f1f0e-8f7a-4c43-9c55-0c8f3c1d2a11", "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6"],
        last_reviewed_at: new Date().toISOString(),
      } });
      assert.equal(created.status, 200, created.text);
      for (const v of [1, 2]) {
        const next = await a.post("/api/research/theses/ACME/versions", { expected_version: v, changes: { time_horizon: `${3 + v} years` } });
        assert.equal(next.status, 200, next.text);
      }

      await page.goto(svc.url);
      await ready(page);
      await page.goto(svc.origin + "/#/research/ticker");
      // The saved provider answers a connection test.
      await page.getByRole("button", { name: "Test the connection" }).click();
      await page.locator("[data-connection-test]").filter({ hasText: "Connected: the provider offers 1 model." }).waitFor();

      await page.getByLabel("Tickers (up to ten, comma separated)").fill("acme");
      await page.getByRole("button", { name: "Analyze", exact: true }).click();
      const draft = page.locator("[data-draft=ACME]");
      await draft.waitFor();
      // Every part Confirm writes is shown and can be edited.
      assert.equal(await draft.getByLabel("Bull case: summary").inputValue(), "Orders accelerate.");
      assert.equal(await draft.getByLabel("Bear case: conditions (one per line)").inputValue(), "Demand holds.");
      assert.equal(await draft.getByLabel("Verified facts (one per line)").inputValue(), "Orders were steady last year.");
      const catalyst = draft.locator("[data-draft-catalyst='0']");
      assert.equal(await catalyst.getByLabel("What happens").inputValue(), "Q4 earnings call.");
      assert.equal(await catalyst.getByLabel("On").inputValue(), "2027-01-28");
      assert.match(await draft.locator("[data-draft-confidence]").textContent(), /Thesis\s*moderate\s*Scenarios\s*low/);
      const plan = draft.locator("[data-confirm-plan]");
      await plan.getByText("This replaces the current thesis for ACME: version 3 becomes version 4.").waitFor();
      assert.match(await plan.textContent(), /A catalyst on 2027-01-28, upcoming: Q4 earnings call\./);
      assert.match(await plan.textContent(), /Kept in the brief only, without a date: A product launch some time\./);
      const changes = plan.locator("[data-thesis-changes]");
      const row = async (label) => (await changes.locator("tr", { has: page.getByRole("rowheader", { name: label, exact: true }) }).textContent());
      assert.match(await row("Your position"), /held.*watchlist.*set by Confirm/);
      assert.match(await row("Bull case"), /your edits above/);
      // What Confirm sets on its own is said as such, with where to change it afterwards.
      const own = plan.locator("[data-set-by-confirm]");
      assert.match(await own.innerText(), /Your position: watching[\s\S]*Invalidation: watch closely/);
      assert.equal(await own.getByRole("link", { name: "ACME thesis's own form" }).getAttribute("href"), "#/research/theses/ACME");
      assert.match(await row("Linked sources"), /2 sources.*none/);
      assert.match(await row("Last reviewed"), /none\s*set by Confirm$/);
      await axe(page, "research a ticker: review of a replacing draft");
      await shot(page, "97-service-ticker-review");

      await draft.getByLabel("Bull case: summary").fill("Orders double.");
      await catalyst.getByLabel("On").fill("2027-02-04");
      await draft.getByRole("button", { name: "Confirm and save" }).click();
      await draft.getByText("Saved to the research ledger.").waitFor();
      // The brief is listed with its ticker and can be opened again, with its sources and a refresh.
      const listed = page.locator("[data-confirmed-briefs] li", { hasText: "ACME" });
      await listed.waitFor();
      assert.match(await listed.innerText(), /ACME confirmed \d{4}-\d{2}-\d{2} \d{2}:\d{2}/);

      const thesis = (await a.get("/api/research/theses/ACME")).json.thesis;
      assert.equal(thesis.version, 4);
      assert.equal(thesis.current_state, "watchlist");
      assert.equal(thesis.last_reviewed_at, null);
      assert.equal(thesis.bull_case.summary, "Orders double.");
      assert.deepEqual(thesis.linked_source_ids, []);
      const catalysts = (await a.get("/api/research/catalysts")).json.catalysts;
      assert.deepEqual(catalysts.map((c) => [c.event_date, c.description]), [["2027-02-04", "Q4 earnings call."]]);
      assert.deepEqual(thesis.linked_catalyst_ids, [catalysts[0].id]);

      // A second analysis is discarded from the screen: its draft goes and nothing is counted.
      await page.getByLabel("Tickers (up to ten, comma separated)").fill("beta");
      await page.getByRole("button", { name: "Analyze", exact: true }).click();
      await page.locator("[data-draft=BETA]").waitFor();
      await page.getByRole("button", { name: "Discard this draft" }).click();
      await page.getByText("The draft was discarded; nothing was saved.").waitFor();
      assert.equal(await page.locator("[data-draft]").count(), 0);
      const summary = await a.get("/api/ticker-intelligence/inference-summary");
      assert.equal(summary.json.summary.successful_tasks, 1);
      assert.equal((await a.get("/api/research/theses/BETA")).status, 404);
    }, { env: ENV });
  } finally {
    await ollama.close();
  }
});

test("a key stored in the keystore can be removed from the screen", { skip: skip || (!keyringTools() && "no GNOME Keyring here") }, async () => {
  const keyring = await startKeyring();
  try {
    await withService(browser, async ({ svc, a, page }) => {
      await settledWorkspace(svc, { ai_research: true });
      await page.goto(svc.url);
      await ready(page);
      await page.goto(svc.origin + "/#/research/ticker");
      const access = page.locator("form[data-form=ai-access]");
      await access.getByLabel("Analysis provider").selectOption("openai");
      const key = access.locator("[data-key-entry=openai]");
      await key.getByLabel("API key").fill("sk-stored-in-the-keyring-1");
      await key.getByRole("button", { name: "Store key" }).click();
      await key.getByText("Key configured (in the keystore)").waitFor();
      assert.equal((await a.get("/api/ticker-intelligence/credentials")).json.credentials[0].source, "secret_service");
      await key.getByRole("button", { name: "Remove the stored key" }).click();
      await key.getByText("The stored key was removed.").waitFor();
      await key.getByText("No key").waitFor();
      assert.equal((await a.get("/api/ticker-intelligence/credentials")).json.credentials[0].configured, false);
      assert.equal(await key.getByRole("button", { name: "Remove the stored key" }).count(), 0);
    }, { env: { ...ENV, ...keyring.env } });
  } finally {
    await keyring.stop();
  }
});
