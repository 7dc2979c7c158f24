// Every wheel and journal form against the routes' contract: the path and
// method, the session token, a fresh Idempotency-Key per write, the
// confirmation headers, and a body that holds only the keys its request
// schema declares (the service refuses undeclared keys). Answers come from
// page.route in the service's shapes; the real service replaces them once
// its routes exist.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { snapshot, settledStandInWorkspace, startStandIn } from "./standin.mjs";
import { DIST, axe, launch, newPage, ready, shot } from "./support.mjs";

const SCHEMAS = {
  SharePositionRequest: { keys: ["ticker", "shares", "basis", "fees", "account_id", "account_name", "broker", "acquired_at"], required: ["ticker", "shares", "basis"] },
  OptionPositionRequest: { keys: ["ticker", "option_type", "strike", "premium", "contracts", "expiry", "fees", "confirm_past_expiry", "override_reason", "decision_id", "account_id", "account_name", "broker", "leg_group_id", "opened_at"], required: ["ticker", "option_type", "strike", "premium", "contracts", "expiry"] },
  WheelEventRequest: { keys: ["action", "close_price", "fees", "decision_id", "option_id", "contracts", "lot_ids", "effective_date"], required: ["action"] },
  RollRequest: { keys: ["close_price", "close_fees", "replacement_strike", "replacement_expiry", "replacement_credit", "replacement_contracts", "replacement_fees", "override_reason", "decision_id", "option_id", "close_contracts", "rolled_at"], required: ["close_price", "replacement_strike", "replacement_expiry", "replacement_credit", "replacement_contracts"] },
  MultiLegRollRequest: { keys: ["legs", "decision_id", "rolled_at", "override_reason"], required: ["legs"] },
  RollLegRequest: { keys: ["option_id", "close_price", "close_contracts", "close_fees", "replacement_strike", "replacement_expiry", "replacement_premium", "replacement_contracts", "replacement_fees"], required: ["option_id", "close_price", "replacement_strike", "replacement_expiry", "replacement_premium", "replacement_contracts"] },
  ShareEditRequest: { keys: ["shares", "basis", "reason", "lot_id"], required: ["shares", "basis", "reason"] },
  OptionEditRequest: { keys: ["strike", "premium", "contracts", "expiry", "fees", "reason", "confirm_past_expiry", "option_id"], required: ["strike", "premium", "contracts", "expiry", "reason"] },
  UndoRequest: { keys: ["reason"], required: ["reason"] },
  AccountSplitRequest: { keys: ["premium", "reason"], required: ["premium", "reason"] },
  ManualMarkRequest: { keys: ["underlying_price", "option_mark", "implied_volatility", "marked_at", "estimated_close_fees", "estimated_assignment_fees", "estimated_sale_fees", "note"], required: ["underlying_price", "option_mark", "marked_at"] },
  TradeRequest: { keys: ["ticker", "strategy", "side", "instrument", "quantity", "open_price", "multiplier", "open_fees", "strike", "expiry", "notes"], required: ["ticker", "strategy", "side", "instrument", "quantity", "open_price"] },
  TradeCloseRequest: { keys: ["close_price", "close_fees"], required: ["close_price"] },
};
SCHEMAS.TradeEditRequest = { keys: [...SCHEMAS.TradeRequest.keys, "close_price", "close_fees", "reason"], required: [...SCHEMAS.TradeRequest.required, "reason"] };

function fits(body, name) {
  const s = SCHEMAS[name];
  for (const k of Object.keys(body)) assert.ok(s.keys.includes(k), `${name}: undeclared key ${k} in ${JSON.stringify(body)}`);
  for (const k of s.required) assert.ok(body[k] !== undefined && body[k] !== null, `${name}: missing ${k} in ${JSON.stringify(body)}`);
}

function position() {
  const base = snapshot({}, 1);
  const p = base.wheel_positions[0];
  Object.assign(p, {
    ticker: "ACME", state: "multi_leg", shares: 200,
    accounts: [{ id: "default", name: "Default account", broker: null, external_id: null }, { id: "ira", name: "IRA", broker: "Broker", external_id: null }],
    share_lots: [
      { id: "lot-a", account_id: "default", quantity: 100, original_quantity: 100, cost_total: 5000, raw_basis: 50, acquired_at: "2026-01-05", provenance: { source: "manual" } },
      { id: "lot-b", account_id: "ira", quantity: 100, original_quantity: 100, cost_total: 5200, raw_basis: 52, acquired_at: "2026-02-05", provenance: { source: "manual" } },
    ],
    open_options: [
      { id: "leg-put", account_id: "default", type: "put", strike: 45, premium: 1.1, contracts: 1, expiry: "2030-01-18", multiplier: 100, opening_credit: 110, opening_fees: 0.65, opened_at: "2026-03-01" },
      { id: "leg-call", account_id: "ira", type: "call", strike: 55, premium: 0.9, contracts: 1, expiry: "2030-01-18", multiplier: 100, opening_credit: 90, opening_fees: 0.65, opened_at: "2026-03-01" },
    ],
    option_dtes: [1000, 1000],
    premium_allocation_correction: { unallocated_option_pnl: 40, moved_into_basis_adjustment: 40, left_with_called_away_shares: 0, premium_adjusted_basis_after: 50.6, since: null },
    event_dates_correction: { message: "Two events carry the day they were typed in." },
    account_split: { message: "Premium of this position was earned in two accounts." },
  });
  p.open_option = p.open_options[0];
  p.events.push({ id: "ev-last", timestamp: "2026-03-01T10:00:00+00:00", date: "2026-03-01", effective_date: "2026-03-01", event: "sell_call", reversible: true, after: null, details: {} });
  return base;
}

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

test("every wheel and journal form sends its route's contract", async () => {
  const { ws } = await settledStandInWorkspace();
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST });
  const { page, context, problems } = await newPage(browser);
  const snap = position();
  const trade = { id: "trade-1", legacy_id: "", opened_at: "2026-03-02T10:00:00+00:00", closed_at: "", ticker: "ZED", strategy: "swing", side: "long_stock", instrument: "stock", qty: "10", multiplier: "1", open_price: "20", strike: "", expiry: "", close_price: "", open_fees: "0", close_fees: "0", pnl: "", status: "open", notes: "", source: "manual", linked_wheel_event_id: "", review_status: "ok", review_reasons: [] };
  const writes = [];
  let evaluation = "warning";
  let tradeRefusal = true;
  try {
    await page.route("**/api/**", async (route) => {
      const r = route.request();
      const url = new URL(r.url());
      const path = url.pathname;
      const method = r.method();
      const reply = (status, body) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
      assert.equal(r.headers()["authorization"], `Bearer ${svc.token}`, path);
      if (method === "GET") {
        if (path === "/api/control-room") return reply(200, snap);
        if (path === "/api/trades") return reply(200, { trades: [trade] });
        if (path === "/api/manual-marks") return reply(200, { schema_version: 1, marks: [] });
        if (path === "/api/decisions") return reply(200, { decisions: [{ id: "dec-1", selected_plan: "roll", planned_action_date: "2026-03-10", status: "planned" }] });
        return route.fallback();
      }
      const body = r.postData() ? JSON.parse(r.postData()) : null;
      if (path === "/api/operating-policy/evaluate") {
        assert.equal(r.headers()["idempotency-key"], undefined, "an evaluation writes nothing and carries no key");
        fits(body, "OptionPositionRequest");
        const checks = evaluation === "warning" ? [{ code: "maximum_new_option_dte", status: "warning", label: "Days to expiry", actual: 1400, limit: 60, explanation: "The expiry is further out than your policy's longest new option." }] : [];
        return reply(200, { configured: true, evaluation: { schema_version: 2, status: evaluation, configured: true, candidate: { capital_committed: "4500.00", net_opening_credit: "109.35", annualized_premium_return: "0.006000" }, checks } });
      }
      if (path === "/api/settings") return route.fallback();
      writes.push({ method, path, headers: r.headers(), body });
      if (path === "/api/trades" && tradeRefusal) {
        tradeRefusal = false;
        return reply(409, { detail: "This option matches a canonical wheel event. Do not enter it again in the standalone journal." });
      }
      if (path.startsWith("/api/manual-marks")) return reply(200, { mark: body });
      return reply(200, { result: snap.wheel_positions[0], linked_decision: null, snapshot: snap });
    });
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/positions/ACME");
    await page.getByRole("heading", { level: 1, name: /^ACME/ }).waitFor();
    await axe(page, "position with offers");
    await shot(page, "40-position-acme");

    const form = (name) => page.locator(`form[aria-label="${name}"]`);
    const fill = async (f, values) => { for (const [name, v] of Object.entries(values)) await f.locator(`[name="${name}"]`).first().fill(v); };
    const submit = async (f, label) => { const n = writes.length; await f.getByRole("button", { name: label }).click(); await waitWrites(n + 1); };
    const waitWrites = async (n) => { for (let i = 0; i < 200 && writes.length < n; i++) await page.waitForTimeout(25); assert.equal(writes.length, n); };
    const last = () => writes[writes.length - 1];
    const leg = (name) => page.locator(".leg", { hasText: name });

    // Sell a put: an amount that reads two ways is refused beside its field
    // and nothing is sent; a premium above the strike waits for a
    // confirmation; a decimal comma reads as the point it is.
    await page.locator(".op-bar").getByRole("button", { name: "Sell a put" }).click();
    let f = form("Sell a put");
    await fill(f, { strike: "40", premium: "1,250", contracts: "1", expiry: "2030-06-21" });
    await f.getByRole("button", { name: "Check against policy" }).click();
    await f.locator('[data-field="premium"]', { hasText: "1,250 could be 1250 or 1.250" }).waitFor();
    assert.equal(writes.length, 0);
    await fill(f, { premium: "45" });
    await f.locator("[data-premium-check]", { hasText: "larger than the strike of 40" }).waitFor();
    await fill(f, { premium: "1,2" });
    assert.equal(await f.locator("[data-premium-check]").count(), 0);
    await f.getByRole("button", { name: "Check against policy" }).click();
    await f.getByText("Your operating policy warns about this option.").waitFor();
    await f.getByText("Days to expiry").waitFor();
    assert.equal(writes.length, 0, "checking the policy records nothing");
    await f.locator("[name=override_reason]").fill("Long-dated on purpose");
    await f.locator("[name=decision_id]").selectOption("dec-1");
    await axe(page, "policy warning");
    await shot(page, "41-policy-warning");
    await submit(f, "Record with override");
    assert.equal(last().path, "/api/portfolio/options");
    fits(last().body, "OptionPositionRequest");
    assert.deepEqual([last().body.option_type, last().body.override_reason, last().body.decision_id, last().body.ticker, last().body.premium, last().body.strike], ["put", "Long-dated on purpose", "dec-1", "ACME", 1.2, 40]);
    evaluation = "pass";

    // Buy shares on the position.
    await page.locator(".op-bar").getByRole("button", { name: "Buy shares" }).click();
    f = form("Record shares");
    // Shares bought after today wait for the user to confirm the date.
    const future = `${new Date().getFullYear() + 5}-03-03`;
    await fill(f, { shares: "100", basis: "48,5", fees: "1,30", acquired_at: future });
    let before = writes.length;
    await f.getByRole("button", { name: "Record shares" }).click();
    await f.locator("[data-dates-to-confirm]").waitFor();
    assert.match(await f.locator("[data-date-warning=acquired_at]").textContent(), new RegExp(`Bought on ${future} is after today`));
    assert.equal(writes.length, before, "an unconfirmed date sends nothing");
    await f.getByLabel("The date is right").check();
    await submit(f, "Record shares");
    assert.equal(last().body.acquired_at, future);
    await page.locator(".op-bar").getByRole("button", { name: "Buy shares" }).click();
    f = form("Record shares");
    await fill(f, { shares: "100", basis: "48,5", fees: "1,30", acquired_at: "2026-03-03" });
    assert.equal(await f.locator("[data-date-warning]").count(), 0);
    await submit(f, "Record shares");
    assert.equal(last().path, "/api/portfolio/shares");
    fits(last().body, "SharePositionRequest");
    assert.deepEqual([last().body.basis, last().body.fees], [48.5, 1.3]);

    // Settlements of each leg.
    const settle = [
      ["Put 45", "Buy to close", { close_price: "0,3", fees: "0,65" }, "buy_to_close"],
      ["Put 45", "Expired", {}, "expired"],
      ["Put 45", "Assigned", {}, "assigned"],
      ["Call 55", "Called away", {}, "called_away"],
    ];
    for (const [legName, button, values, action] of settle) {
      await leg(legName).getByRole("button", { name: button, exact: true }).click();
      f = leg(legName).locator("form");
      await fill(f, values);
      await submit(f, /^Record:/);
      assert.equal(last().path, "/api/portfolio/ACME/events");
      fits(last().body, "WheelEventRequest");
      assert.equal(last().body.action, action);
      if (values.close_price) assert.deepEqual([last().body.close_price, last().body.fees], [0.3, 0.65]);
      assert.equal(last().body.option_id, legName.startsWith("Put") ? "leg-put" : "leg-call");
    }

    // Roll the call after a passing policy check.
    await leg("Call 55").getByRole("button", { name: "Roll", exact: true }).click();
    f = leg("Call 55").locator("form");
    await fill(f, { close_price: "0,4", replacement_strike: "57,5", replacement_expiry: "2030-03-15", replacement_credit: "1,1" });
    await f.getByRole("button", { name: "Check replacement against policy" }).click();
    await f.getByText("Every check of your operating policy passes.").waitFor();
    await submit(f, "Record the roll");
    assert.equal(last().path, "/api/portfolio/ACME/rolls");
    fits(last().body, "RollRequest");
    assert.equal(last().body.option_id, "leg-call");
    assert.deepEqual([last().body.close_price, last().body.replacement_strike, last().body.replacement_credit], [0.4, 57.5, 1.1]);

    // Correct an option, mark it.
    await leg("Put 45").getByRole("button", { name: "Correct", exact: true }).click();
    f = leg("Put 45").locator("form");
    await fill(f, { reason: "Typed the wrong strike" });
    await submit(f, "Correct option");
    assert.equal(last().method, "PUT");
    assert.equal(last().path, "/api/portfolio/ACME/option");
    fits(last().body, "OptionEditRequest");
    await leg("Put 45").getByRole("button", { name: "Mark price" }).click();
    f = leg("Put 45").locator("form");
    // Implied volatility typed as the hint says, as a percentage: 35 % is sent as 0.35.
    await fill(f, { underlying_price: "47,2", option_mark: "0,55", implied_volatility: "35%" });
    await submit(f, "Save mark");
    assert.equal(last().method, "PUT");
    assert.equal(last().path, "/api/manual-marks/ACME/leg-put");
    fits(last().body, "ManualMarkRequest");
    assert.deepEqual([last().body.underlying_price, last().body.option_mark, last().body.implied_volatility], [47.2, 0.55, 0.35]);

    // Roll both legs together.
    await page.getByRole("button", { name: "Roll several legs" }).click();
    f = form("Roll several legs together");
    for (const fs of await f.locator("fieldset").all()) {
      await fs.locator("[name=close_price]").fill("0,2");
      await fs.locator("[name=replacement_strike]").fill("50");
      await fs.locator("[name=replacement_expiry]").fill("2030-04-19");
      await fs.locator("[name=replacement_premium]").fill("1");
    }
    await f.getByRole("button", { name: "Check replacements against policy" }).click();
    await f.getByText("Every check of your operating policy passes.").first().waitFor();
    assert.equal(await f.getByText("Every check of your operating policy passes.").count(), 2);
    await submit(f, "Record the rolls");
    assert.equal(last().path, "/api/portfolio/ACME/rolls/multi-leg");
    fits(last().body, "MultiLegRollRequest");
    assert.equal(last().body.legs.length, 2);
    last().body.legs.forEach((l) => fits(l, "RollLegRequest"));
    assert.deepEqual(last().body.legs.map((l) => l.close_price), [0.2, 0.2]);

    // Correct shares.
    await page.getByRole("button", { name: "Correct shares" }).click();
    f = form("Correct shares");
    await fill(f, { reason: "Broker statement says so" });
    await submit(f, "Correct shares");
    assert.equal(last().path, "/api/portfolio/ACME/shares");
    fits(last().body, "ShareEditRequest");

    // Offered corrections.
    for (const [button, path] of [["Move waiting premium into the basis…", "premium-correction"], ["Correct the event dates…", "event-dates"]]) {
      await page.getByRole("button", { name: button }).click();
      const n = writes.length;
      await page.getByRole("button", { name: "Apply the correction" }).click();
      await waitWrites(n + 1);
      assert.equal(last().path, `/api/portfolio/ACME/${path}`);
      assert.equal(last().body, null);
    }
    await page.getByRole("button", { name: "Split premium between accounts…" }).click();
    f = form("Split premium between accounts");
    await fill(f, { default: "60,5", ira: "39.5", reason: "Split by the statement" });
    await submit(f, "Save the split");
    assert.equal(last().path, "/api/portfolio/ACME/account-split");
    fits(last().body, "AccountSplitRequest");
    assert.deepEqual(last().body.premium, { default: "60.5", ira: "39.5" });

    // Undo and archive.
    await page.getByRole("button", { name: "Undo last event…" }).click();
    f = form("Undo the last event");
    await fill(f, { reason: "Recorded twice" });
    await submit(f, "Undo last event");
    assert.equal(last().path, "/api/portfolio/ACME/undo");
    fits(last().body, "UndoRequest");
    await page.getByRole("button", { name: "Archive ACME…" }).click();
    f = form("Archive ACME");
    await fill(f, { confirmation: "acme" });
    await f.getByLabel("It still holds shares or open legs: archive it with them").check();
    await submit(f, "Archive ACME");
    assert.equal(last().method, "DELETE");
    assert.equal(last().path, "/api/portfolio/ACME");
    assert.equal(last().headers["x-confirm-record"], "ACME");
    assert.equal(last().headers["x-confirm-open"], "ACME");

    // Journal: the duplicate guard's refusal as a sentence, then add, close, correct, archive.
    await page.goto(svc.origin + "/#/journal");
    await page.getByRole("button", { name: "Add a trade" }).click();
    f = form("Add a journal trade");
    await f.locator("[name=instrument]").selectOption("option");
    await f.locator("[name=side]").selectOption("short_put");
    await fill(f, { ticker: "ACME", strategy: "extra put", quantity: "1", open_price: "1.2", strike: "40", expiry: "2030-06-21" });
    await f.getByRole("button", { name: "Add trade" }).click();
    await f.getByText("This option matches a canonical wheel event. Do not enter it again in the standalone journal.").waitFor();
    await shot(page, "42-journal-duplicate");
    const refusedKey = last().headers["idempotency-key"];
    await submit(f, "Add trade");
    assert.equal(last().path, "/api/trades");
    fits(last().body, "TradeRequest");
    assert.equal(last().headers["idempotency-key"], refusedKey, "the refused write is retried with its key");
    await page.locator("tr", { hasText: "swing" }).getByRole("button", { name: "Close" }).click();
    f = form("Close ZED trade");
    await fill(f, { close_price: "22,5" });
    await submit(f, "Close trade");
    assert.equal(last().path, "/api/trades/trade-1/close");
    fits(last().body, "TradeCloseRequest");
    assert.equal(last().body.close_price, 22.5);
    await page.locator("tr", { hasText: "swing" }).getByRole("button", { name: "Correct" }).click();
    f = form("Correct ZED trade");
    await fill(f, { reason: "Fees were wrong" });
    await submit(f, "Save correction");
    assert.equal(last().method, "PUT");
    fits(last().body, "TradeEditRequest");
    await page.locator("tr", { hasText: "swing" }).getByRole("button", { name: "Archive" }).click();
    const n = writes.length;
    await page.getByRole("button", { name: "Archive trade" }).click();
    await waitWrites(n + 1);
    assert.equal(last().method, "DELETE");
    assert.equal(last().path, "/api/trades/trade-1");
    assert.equal(last().headers["x-confirm-record"], "trade-1");

    // Every write carried the token; every distinct write a key of its own.
    const keys = writes.map((w) => w.headers["idempotency-key"]);
    assert.ok(keys.every((k) => /^[0-9a-f-]{36}$/.test(k)));
    const distinct = new Set(keys);
    assert.equal(distinct.size, keys.length - 1, "only the retried journal write repeats a key");
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});

test("a recovery notice is dismissed with its id confirmed; an archived position comes back", async () => {
  const { ws } = await settledStandInWorkspace();
  const svc = await startStandIn({ workspace: ws.dir, dist: DIST });
  const { page, context } = await newPage(browser);
  const issue = { id: "0123456789abcdef", code: "corrupt_json", record: "wheel_OLD.json", message: "wheel_OLD.json was damaged and was moved aside; the other positions are available.", quarantined_path: "/tmp/q/wheel_OLD.json", detected_at: "2026-03-01T09:00:00+00:00" };
  const before = snapshot({}, 0);
  before.recovery = { issues: [issue], message: "A damaged record was isolated; unaffected records remain available." };
  before.actions.unshift({ priority: "urgent", ticker: null, title: "Local data needs recovery review", detail: "1 record was isolated so the rest of the application could open safely.", reason: "Urgent because a local file could not be read." });
  before.archived_positions = [{ ticker: "OLDCO", archived_on: "2026-02-01", shares: 0, open_options: 0, lifetime_strategy_pnl: 312.5 }];
  const afterDismiss = { ...before, recovery: { issues: [], message: null }, actions: before.actions.slice(1) };
  const writes = [];
  try {
    await page.route("**/api/control-room", (r) => r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(before) }));
    await page.route("**/api/recovery/**", (r) => { writes.push({ method: r.request().method(), path: new URL(r.request().url()).pathname, headers: r.request().headers() }); return r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ dismissed: issue.id, snapshot: afterDismiss }) }); });
    await page.route("**/api/portfolio/OLDCO/unarchive", (r) => { writes.push({ method: r.request().method(), path: new URL(r.request().url()).pathname, headers: r.request().headers() }); return r.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ result: {}, linked_decision: null, snapshot: afterDismiss }) }); });
    await page.goto(svc.url);
    await ready(page);
    await page.getByText("A damaged record was isolated; unaffected records remain available.").waitFor();
    await axe(page, "control room with recovery");
    await shot(page, "43-recovery");
    await page.getByRole("button", { name: "Dismiss…" }).click();
    await page.getByRole("button", { name: "Dismiss notice" }).click();
    await page.getByText("A damaged record was isolated; unaffected records remain available.").waitFor({ state: "detached" });
    assert.deepEqual([writes[0].method, writes[0].path, writes[0].headers["x-confirm-record"]], ["DELETE", `/api/recovery/${issue.id}`, issue.id]);

    await page.goto(svc.origin + "/#/positions");
    await page.getByRole("link", { name: "OLDCO" }).click();
    await page.getByRole("button", { name: "Unarchive OLDCO…" }).click();
    await page.getByRole("button", { name: "Unarchive", exact: true }).click();
    await page.getByText("OLDCO is active again.").waitFor();
    assert.deepEqual([writes[1].method, writes[1].path], ["POST", "/api/portfolio/OLDCO/unarchive"]);
    assert.ok(writes[1].headers["idempotency-key"]);
  } finally {
    await context.close();
    await svc.close();
    await ws.remove();
  }
});
