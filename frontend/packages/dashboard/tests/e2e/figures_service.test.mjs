// Figures named alike agree on every screen, against the real local service:
// one set of records (a wheel run from a put to being called away, a cycle
// opened and completed on one day, an open put, a journal trade and a coin
// bought and sold) walked through the control room, a position page,
// Income, the weekly review, Pictures and Compare. And the sample tour's
// figures are the ones the program itself gives for the tour's events.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { isoIn, routesPresent, settledWorkspace, withService } from "./service.mjs";
import { ROOT, launch, ready, shot } from "./support.mjs";

const present = await routesPresent([
  ["GET", "/api/control-room"],
  ["GET", "/api/income-summary"],
  ["GET", "/api/weekly-review"],
  ["GET", "/api/crypto"],
  ["POST", "/api/portfolio/ACME/scenarios", {}],
]);
const skip = present ? false : "the local service does not answer the control room, income, review, crypto and comparison routes yet";

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

const usd = (n) => new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(Math.abs(Number(n)) < 0.005 ? 0 : Number(n));
/** A money text as the screens write it, back to a number. */
const amount = (text) => Number(String(text).replace(/[$,\s]/g, "").replace(/^\((.*)\)$/, "-$1").replace(/^−/, "-"));

function ok(r) {
  assert.ok(r.status === 200 || r.status === 201, `${r.status} ${r.text}`);
  return r.json;
}

/** Sells an option through the API and answers the new leg's id. */
async function sell(a, ticker, o) {
  const r = ok(await a.post("/api/portfolio/options", { ticker, contracts: 1, confirm_past_expiry: true, ...o }));
  const legs = r.result.open_options ?? [];
  return String(legs[legs.length - 1].id);
}

async function settle(a, ticker, optionId, action, day) {
  ok(await a.post(`/api/portfolio/${ticker}/events`, { action, option_id: optionId, effective_date: day }));
}

test("figures named alike agree on the control room, a position, Income, the weekly review, Pictures and Compare", { skip }, async () => {
  await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc, { crypto: true });
    // ACME: a put assigned, then a call on the shares called away: one cycle of 27 days.
    let leg = await sell(a, "ACME", { option_type: "put", strike: 40, premium: 1.2, fees: 0.65, opened_at: isoIn(-30), expiry: isoIn(-10) });
    await settle(a, "ACME", leg, "assigned", isoIn(-10));
    leg = await sell(a, "ACME", { option_type: "call", strike: 42, premium: 0.9, fees: 0.65, opened_at: isoIn(-9), expiry: isoIn(-3) });
    await settle(a, "ACME", leg, "called_away", isoIn(-3));
    // ZED: the same wheel, all on one day.
    leg = await sell(a, "ZED", { option_type: "put", strike: 20, premium: 0.5, opened_at: isoIn(-5), expiry: isoIn(-5) });
    await settle(a, "ZED", leg, "assigned", isoIn(-5));
    leg = await sell(a, "ZED", { option_type: "call", strike: 21, premium: 0.4, opened_at: isoIn(-5), expiry: isoIn(-5) });
    await settle(a, "ZED", leg, "called_away", isoIn(-5));
    // BETA: an open put to compare.
    const beta = await sell(a, "BETA", { option_type: "put", strike: 30, premium: 1, fees: 0.65, opened_at: isoIn(-2), expiry: isoIn(20) });
    // A journal trade, closed with a gain.
    ok(await a.post("/api/trades", { ticker: "KO", strategy: "swing", side: "long_stock", instrument: "stock", quantity: 10, open_price: 50, open_fees: 1 }));
    const trade = (await a.get("/api/trades")).json.trades.find((t) => t.ticker === "KO");
    ok(await a.post(`/api/trades/${encodeURIComponent(trade.id)}/close`, { close_price: 60, close_fees: 1 }));

    await page.goto(svc.url);
    await ready(page);

    // A coin bought on the crypto screen with "Bought on" left empty, then sold.
    await page.goto(svc.origin + "/#/crypto");
    await page.getByRole("button", { name: "Add a coin" }).click();
    const buy = page.locator("form[aria-label^='Buy ']");
    await buy.getByText("Today when left empty.").waitFor();
    await buy.getByLabel("Quantity").fill("0.1");
    await buy.getByLabel("Price per coin").fill("30000");
    await buy.getByRole("button", { name: "Record buy" }).click();
    await page.locator("[data-coin]").first().waitFor();
    const holding = (await a.get("/api/crypto")).json.holdings[0];
    assert.equal(holding.lots[0].acquired_at, isoIn(0), "a coin bought without a day is dated today");
    ok(await a.post(`/api/crypto/${holding.symbol}/sell`, { quantity: "0.05", price: "40000", fees: "2" }));
    // Coins transferred in without a day: their lot says it has none.
    ok(await a.post("/api/crypto/ETH/transfer-in", { quantity: "1", cost_total: "2000" }));
    await page.goto(svc.origin + "/#/");
    await page.goto(svc.origin + "/#/crypto");
    await page.locator("[data-coin=ETH] [data-lot-undated]", { hasText: "not recorded" }).waitFor();

    const room = (await a.call("GET", "/api/control-room", undefined, { "X-Snapshot-Shape": "figures" })).json;
    const income = (await a.get("/api/income-summary")).json.income_summary;
    const life = income.lifetime;
    assert.ok(Number(life.realized_crypto_pnl) > 0, "the coin's sale is realized");

    // Control room: each headline says which ledgers it counts.
    await page.goto(svc.origin + "/#/");
    const headline = async (key) => amount(await page.locator(`[data-metric=${key}] .figure`).innerText());
    const roomFigures = {};
    for (const key of ["gross_premium_collected", "realized_option_pnl", "realized_stock_pnl", "total_realized_pnl"]) roomFigures[key] = await headline(key);
    assert.match(await page.locator("[data-metric=total_realized_pnl] [data-includes]").innerText(), /Wheel and journal; coins are not counted here/);
    assert.match(await page.locator("[data-metric=realized_stock_pnl] [data-includes]").innerText(), /closed journal stock trades/);

    // Income: the same option and stock figures; its total adds the coins, and says so.
    await page.goto(svc.origin + "/#/income");
    const lifetime = async (key) => amount(await page.locator(`[data-metric=lifetime_${key}] .figure`).innerText());
    assert.equal(await lifetime("realized_option_pnl"), roomFigures.realized_option_pnl, "realized option P&L: control room and Income");
    assert.equal(await lifetime("realized_stock_pnl"), roomFigures.realized_stock_pnl, "realized stock P&L: control room and Income");
    const crypto = await lifetime("realized_crypto_pnl");
    assert.equal(await lifetime("total_realized_pnl"), Math.round((roomFigures.total_realized_pnl + crypto) * 100) / 100, "Income's total is the control room's plus the coins");
    assert.match(await page.locator("[data-metric=lifetime_total_realized_pnl] [data-includes]").innerText(), /the control room's total plus crypto/);
    // The coins' row of the per-account table is named for the ledger it comes from.
    const perAccount = page.locator("table", { hasText: "Per account" });
    await perAccount.locator("th[scope=row]", { hasText: "Crypto ledger" }).waitFor();
    assert.equal(await perAccount.locator("th[scope=row]", { hasText: /^—$/ }).count(), 0);
    // The journal's day is the day a trade was closed here, and Income says so.
    await page.locator("[data-journal-day]", { hasText: "the journal keeps the time you record a trade" }).waitFor();
    assert.equal(await lifetime("premium_collected"), roomFigures.gross_premium_collected, "premium collected: no journal option, so both count the wheel's");
    // The fee drag sets the wheel's fees against the wheel's premium.
    const wheelFees = room.wheel_positions.reduce((t, p) => t + Number(p.fees_paid), 0);
    assert.equal(Number(income.fee_drag.fees), Math.round(wheelFees * 100) / 100);
    await page.locator("[data-fee-drag]", { hasText: `the wheel's fees of ${usd(wheelFees)}` }).waitFor();
    // The monthly chart's legend shows the latest month before any hover.
    const monthly = page.locator("[data-chart=monthly-income] .u-legend");
    await monthly.waitFor();
    assert.match(await monthly.innerText(), new RegExp(`${isoIn(0).slice(0, 7)}`));
    assert.doesNotMatch(await monthly.innerText(), /—/);

    // A cycle's length, one rule on every screen; a same-day cycle gets no yearly rate.
    const cycleRow = (ticker) => page.locator("table", { hasText: "Completed cycles" }).locator("tr", { hasText: ticker });
    assert.equal(await cycleRow("ACME").locator("[data-cycle-days]").innerText(), "27 days");
    assert.equal(await cycleRow("ZED").locator("[data-cycle-days]").innerText(), "same day");
    assert.equal(await cycleRow("ZED").locator("[data-cycle-annualized]").innerText(), "—");
    assert.notEqual(await cycleRow("ACME").locator("[data-cycle-annualized]").innerText(), "—");
    await page.locator("[data-short-cycle-note]").waitFor();
    const stories = page.locator("section[aria-labelledby=cycle-stories-h]");
    assert.equal(await stories.locator("summary", { hasText: "ZED" }).locator("[data-cycle-days]").innerText(), "same day");
    assert.equal(await stories.locator("summary", { hasText: "ACME" }).locator("[data-cycle-days]").innerText(), "27 days");
    // The break-even of the open put, as Income lists it.
    const incomeBreakEven = await page.locator("section[aria-labelledby=open-options-h] tr", { hasText: "BETA" }).locator("td").nth(2).innerText();
    const perTicker = page.locator("table", { hasText: "Per ticker" });
    const acmeIncome = amount(await perTicker.locator("tr", { hasText: "ACME" }).locator("td").first().innerText());

    await page.goto(svc.origin + "/#/review");
    // No journal option is open, so the review's open premium (the wheel's) is the control room's.
    assert.equal(amount(await page.locator("[data-metric=open_premium_at_risk] .figure").innerText()), Number(room.metrics.open_premium_at_risk));
    await page.locator("[data-metric=open_premium_at_risk] [data-includes]", { hasText: "journal options are not counted here" }).waitFor();
    const reviewCycles = page.locator("section[aria-labelledby=cycles-h]");
    assert.equal(await reviewCycles.locator("tr", { hasText: "ZED" }).locator("[data-cycle-days]").innerText(), "same day");
    assert.equal(await reviewCycles.locator("tr", { hasText: "ACME" }).locator("[data-cycle-days]").innerText(), "27 days");

    // The position page's lifetime P&L is Income's for that ticker.
    await page.goto(svc.origin + "/#/positions/ACME");
    assert.equal(amount(await page.locator("[data-figure=lifetime_strategy_pnl] .figure").innerText()), acmeIncome, "ACME: position page and Income");
    assert.equal(await page.locator("table", { hasText: "Completed cycles" }).locator("[data-cycle-days]").innerText(), "27 days");

    // The wheel's chart, on the control room and in Pictures: steps, the
    // latest point in the legend, and the wheel's own figures, said to be so.
    const wheelPremium = room.wheel_positions.reduce((t, p) => t + Number(p.gross_premium_collected), 0);
    const wheelRealized = room.wheel_positions.reduce((t, p) => t + Number(p.realized_option_pnl) + Number(p.realized_stock_pnl), 0);
    for (const [hash, title] of [["#/", "The wheel's premium and realized P&L"], ["#/pictures", "The wheel's premium collected and realized P&L over time"]]) {
      await page.goto(svc.origin + "/" + hash);
      const panel = page.locator("section.panel", { has: page.getByRole("heading", { name: title }) });
      await panel.locator(".chart-canvas[data-drawn=steps]").waitFor();
      await panel.getByText("Drawn from the wheel ledger alone").waitFor();
      const legend = await panel.locator(".u-legend").innerText();
      // The latest point is the day of the latest event: BETA's put.
      assert.match(legend, new RegExp(`Day\\s*${isoIn(-2)}`), `${hash} legend: ${legend}`);
      assert.ok(legend.includes(usd(wheelPremium)), `${hash} premium in the legend: ${legend}`);
      assert.ok(legend.includes(usd(wheelRealized)), `${hash} realized in the legend: ${legend}`);
    }
    // Round ticks on the basis axis.
    const ticks = (await page.locator("svg[data-ticks]").getAttribute("data-ticks")).split(" ").map(Number);
    const steps = ticks.slice(1).map((t, i) => Math.round((t - ticks[i]) * 1e6) / 1e6);
    assert.ok(steps.every((s) => s === steps[0]), `even ticks: ${ticks}`);
    assert.ok([1, 2, 2.5, 5].some((m) => [0.01, 0.1, 1, 10, 100, 1000].some((p) => Math.abs(steps[0] - m * p) < 1e-9)), `a round step: ${steps[0]}`);
    assert.ok(ticks.every((t) => Math.abs(t / steps[0] - Math.round(t / steps[0])) < 1e-9), `ticks on the step: ${ticks}`);

    // Compare: one break-even, the one Income shows; no figures for an
    // outcome that does not apply; expiring costs no fee when none is entered.
    await page.goto(svc.origin + `/#/desk/compare/BETA/${encodeURIComponent(beta)}`);
    await page.getByLabel("Price to buy it back now (per share)").fill("0.40");
    await page.getByLabel("Closing fees").fill("1");
    await page.getByRole("button", { name: "Compare outcomes" }).click();
    const table = page.locator("[data-comparison]");
    await table.waitFor();
    assert.equal(await page.locator("[data-break-even]").innerText(), incomeBreakEven, "break-even: Compare and Income");
    await page.locator("[data-break-even-definition]", { hasText: "Break-even at expiry: for a put, the strike less the net opening credit per share" }).waitFor();
    assert.equal(await table.getByRole("rowheader", { name: "Break-even at expiry", exact: true }).count(), 0);
    const outcomes = await table.locator("thead th[data-outcome]").evaluateAll((ths) => ths.map((th) => th.getAttribute("data-outcome")));
    const column = (key) => outcomes.indexOf(key) + 1;
    const cells = async (key) => table.locator("tbody tr").evaluateAll((rows, i) => rows.map((r) => r.children[i]?.textContent?.trim()), column(key));
    assert.ok((await cells("called_away")).every((t) => t === "—"), `a put cannot be called away: ${await cells("called_away")}`);
    assert.equal(await table.locator("tbody tr", { hasText: "Cash now" }).locator("td").nth(column("expire") - 1).innerText(), "$0.00");
    assert.equal(await table.locator("tbody tr", { hasText: "Cash now" }).locator("td").nth(column("close") - 1).innerText(), "-$41.00");
    // Bought back two days after the sale: a return, but no yearly rate.
    const returns = table.locator("tbody tr", { hasText: "Return" }).locator("td");
    assert.equal(await returns.nth(column("close") - 1).locator("[data-yearly]").getAttribute("data-yearly"), "left-out");
    assert.equal(await returns.nth(column("expire") - 1).locator("[data-yearly]").getAttribute("data-yearly"), "shown");
    await shot(page, "figures-compare");

    // The journal: one closed trade, won; there is no loss to average, and its prices carry their currency.
    await page.goto(svc.origin + "/#/journal");
    const stat = (name) => page.locator(".stats > div", { has: page.locator("dt", { hasText: new RegExp(`^${name}$`) }) }).locator("dd");
    await stat("Average win").waitFor();
    assert.equal(await stat("Win rate").innerText(), "100.0 %");
    assert.equal(await stat("Average loss").innerText(), "—");
    await page.getByRole("button", { name: "Closed", exact: true }).click();
    const row = page.locator("tr", { hasText: "KO" }).first();
    await row.getByText("$50.00").waitFor();
    await row.getByText("$60.00").waitFor();
    assert.deepEqual(problems, []);
  });
});

test("the sample tour's figures are the program's own for the tour's events", { skip }, async () => {
  const tour = JSON.parse(await readFile(join(ROOT, "src", "sampleTour.json"), "utf8"));
  await withService(browser, async ({ svc, a, page, problems }) => {
    await settledWorkspace(svc);
    for (const p of tour.positions) {
      let leg = null;
      for (const e of p.events) {
        if (e.option) {
          const { expiry_day, ...o } = e.option;
          leg = await sell(a, p.ticker, { ...o, opened_at: isoIn(e.day), expiry: isoIn(expiry_day) });
        } else {
          await settle(a, p.ticker, leg, e.settle.action, isoIn(e.day));
        }
      }
    }
    const room = (await a.call("GET", "/api/control-room", undefined, { "X-Snapshot-Shape": "figures" })).json;
    for (const [key, value] of Object.entries(tour.metrics)) assert.equal(Number(room.metrics[key]), Number(value), `metrics.${key}`);
    for (const p of tour.positions) {
      const row = room.wheel_positions.find((r) => r.ticker === p.ticker);
      for (const [key, value] of Object.entries(p.figures)) {
        assert.equal(row[key] === null ? null : typeof value === "string" ? String(row[key]) : Number(row[key]), value, `${p.ticker}.${key}`);
      }
      assert.deepEqual(row.event_figures.map((f) => [f.day, Number(f.gross_premium_collected), Number(f.realized_option_pnl), Number(f.realized_stock_pnl)]),
        p.events.map((e) => [isoIn(e.day), e.after.gross_premium_collected, e.after.realized_option_pnl, e.after.realized_stock_pnl]), `${p.ticker} events`);
      if (p.lot) {
        const lot = row.share_lots[0];
        assert.deepEqual([Number(lot.cost_total), Number(lot.raw_basis), lot.acquired_at, lot.provenance.source], [p.lot.cost_total, p.lot.raw_basis, isoIn(p.lot.acquired_day), p.lot.source]);
      }
    }
    const c = tour.comparison;
    const harbr = room.wheel_positions.find((r) => r.ticker === c.ticker);
    const { replacement_expiry_day, ...inputs } = c.inputs;
    const compared = ok(await a.post(`/api/portfolio/${c.ticker}/scenarios`, { option_id: String(harbr.open_options[0].id), ...inputs, replacement_expiry: isoIn(replacement_expiry_day) })).comparison;
    for (const [k, figures] of Object.entries(c.scenarios)) {
      assert.equal(compared.scenarios[k].applicable, true, k);
      for (const [f, v] of Object.entries(figures)) assert.equal(compared.scenarios[k][f], v, `${k}.${f}`);
    }

    // The tour shows those figures, and says it is not the seeded sample.
    await page.goto(svc.url);
    await ready(page);
    await page.goto(svc.origin + "/#/help");
    await page.getByRole("button", { name: "Explore a safe sample" }).click();
    await page.locator("[data-tour-which]", { hasText: "They are not the DEMO-CO sample position" }).waitFor();
    for (const key of ["gross_premium_collected", "realized_option_pnl", "total_realized_pnl"]) {
      assert.equal(await page.locator(`[data-metric=${key}] .figure`).innerText(), usd(tour.metrics[key]), key);
    }
    await page.getByRole("button", { name: "Next" }).click();
    const h = tour.positions[0].figures;
    await page.locator("[data-tour-lead]", { hasText: `from the raw cost of ${usd(h.current_lot_raw_basis)} to the premium-adjusted ${usd(h.current_lot_premium_adjusted_basis)}` }).waitFor();
    for (const key of ["current_lot_raw_basis", "current_lot_premium_adjusted_basis", "realized_option_pnl", "gross_premium_collected"]) {
      assert.equal(await page.locator(`[data-figure=${key}] .figure`).innerText(), usd(h[key]), key);
    }
    await page.getByRole("button", { name: "Next" }).click();
    for (const [plan, k] of [["Buy to close", "close"], ["Roll out one month", "roll"]]) {
      const cells = page.locator(`[data-tour-plan="${plan}"] td`);
      assert.equal(await cells.nth(1).innerText(), usd(c.scenarios[k].cash_movement_now), plan);
      assert.equal(await cells.nth(2).innerText(), usd(c.scenarios[k].total_realized_pnl_after), plan);
    }
    assert.deepEqual(problems, []);
  });
});
