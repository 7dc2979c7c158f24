// A loopback stand-in for the local service, for the first-run screens only.
// It serves dist/ and answers GET/PUT /api/settings and GET /api/control-room
// in the service's shapes, keeping settings in <workspace>/product/settings.json.
// Every other /api/ path answers the framework's 404 {"detail"}, and the crypto
// routes answer the switched-off envelope while the crypto switch is off.
// It checks the Host header and the session token as the service does.
// Point these screen tests at the real service once its routes exist.

import { createServer } from "node:http";
import { readFile, writeFile, mkdir, rename } from "node:fs/promises";
import { existsSync, readFileSync } from "node:fs";
import { join, extname, normalize } from "node:path";
import { randomBytes } from "node:crypto";
import { tempWorkspace } from "./support.mjs";

const CURRENCIES = ["USD", "EUR", "GBP", "CAD", "AUD", "CHF", "CZK"];
const FEATURE_NAMES = ["market_data", "ai_research", "notifications", "crypto", "connectors", "mobile_link"];
const APPEARANCE = { mode: ["system", "light", "dark", "paper"], accent: ["emerald", "navy", "plum", "cobalt"], density: ["comfortable", "compact"], text_scale: ["standard", "large"] };
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png", ".json": "application/json" };

export function defaultSettings() {
  return {
    schema_version: 2,
    currency: null,
    backup_retention: 7,
    features: Object.fromEntries(FEATURE_NAMES.map((f) => [f, false])),
    market_data_enabled: false,
    crypto_market_data_enabled: false,
    connector_switches: {},
    ticker_intelligence: { ai_assistance_enabled: false, analysis_provider: "ollama", analysis_model: null, public_web_enabled: false, web_provider: null, web_model: null, live_market_data_enabled: false, include_position_context: false, ollama_base_url: "http://127.0.0.1:11434", remote_ollama_confirmed: false },
    appearance: { mode: "system", accent: "emerald", density: "comfortable", text_scale: "standard" },
    notifications: { enabled: false, expiry_days_ahead: 7, include_planned_decisions: true },
    onboarding: { version: 1, status: "new", checklist_dismissed: false },
  };
}

/**
 * A temporary workspace whose settings are those of a finished first run
 * (currency, onboarding completed), with `changes` laid over them, so a test
 * opens on the control room.
 */
export async function settledStandInWorkspace({ currency = "USD", features = {}, ...changes } = {}) {
  const ws = await tempWorkspace();
  await mkdir(join(ws.dir, "product"), { recursive: true });
  const s = defaultSettings();
  s.currency = currency;
  s.onboarding.status = "completed";
  Object.assign(s.features, features);
  Object.assign(s, changes);
  await writeFile(join(ws.dir, "product", "settings.json"), JSON.stringify(s, null, 2) + "\n");
  return { ws, settings: s };
}

function readView(stored) {
  const d = defaultSettings();
  const s = { ...d, ...stored };
  for (const k of ["features", "ticker_intelligence", "appearance", "notifications", "onboarding"]) s[k] = { ...d[k], ...(stored[k] ?? {}) };
  s.edition = { name: "direct_download", left_out: {} };
  return s;
}

const DEFINITIONS = {
  gross_premium_collected: "All short-option opening credits before debits or fees.",
  open_premium_at_risk: "Gross credit attached to options that have not settled.",
  realized_option_pnl: "Settled option credits minus closing debits and option fees.",
  realized_stock_pnl: "Realized stock proceeds minus raw stock cost and sale fees.",
  total_realized_pnl: "Realized option P&L plus realized stock P&L.",
  current_lot_raw_basis: "Average raw cost of shares currently held.",
  current_lot_premium_adjusted_basis: "Current raw share cost less net realized option P&L allocated to the active cycle, divided by current shares.",
  lifetime_strategy_pnl: "Cumulative realized P&L across completed and active cycles.",
  current_cycle_net_option_income: "Net realized option P&L accumulated in the wheel cycles that are still open, summed across positions. A cycle completes when all its shares leave the account, and its premium leaves this figure.",
};

/** The snapshot of an empty workspace, or one with `count` generated positions. */
export function snapshot(features, count = 0, today = new Date().toISOString().slice(0, 10)) {
  const positions = [];
  const inbox = [];
  const activity = [];
  for (let i = 0; i < count; i++) {
    const ticker = `T${String(i).padStart(3, "0")}`;
    const strike = 20 + (i % 60);
    const expiry = new Date(Date.parse(today) + ((i % 40) + 1) * 86400000).toISOString().slice(0, 10);
    const leg = { id: `leg-${i}`, account_id: "default", type: i % 2 ? "call" : "put", strike, premium: 0.85, contracts: 1, original_contracts: 1, expiry, multiplier: 100, opening_credit: 85, opening_fees: 0.65, opened_at: today };
    const shares = i % 2 ? 100 : 0;
    const events = [
      { id: `ev-${i}-1`, timestamp: `${today}T14:00:00+00:00`, date: today, effective_date: today, event: i % 2 ? "sell_call" : "sell_put", mutation_id: null, reversible: true, before: null, after: { gross_premium_collected: "85", realized_option_pnl: "0", realized_stock_pnl: "0", completed_cycles: [] }, details: { strike, premium: 0.85, contracts: 1, expiry } },
    ];
    positions.push({
      schema_version: 3, record_id: `rec-${i}`, ticker, state: i % 2 ? "covered_call" : "short_put", archived: false, provenance: { source: "manual" }, shares, instrument: shares ? "stock" : null, stock_multiplier: 1,
      accounts: [{ id: "default", name: "Default account", broker: null, external_id: null }],
      share_lots: shares ? [{ id: `lot-${i}`, account_id: "default", instrument: "stock", multiplier: 1, quantity: 100, original_quantity: 100, cost_total: strike * 100 - 150, fees: "0", acquired_at: today, provenance: { source: "manual" }, raw_basis: strike - 1.5 }] : [],
      open_options: [leg], open_option_count: 1,
      current_lot_raw_basis: shares ? strike - 1.5 : null, current_lot_premium_adjusted_basis: shares ? strike - 2.35 : null,
      account_bases: shares ? [{ account_id: "default", name: "Default account", shares: 100, raw_basis: strike - 1.5, premium_adjusted_basis: strike - 2.35 }] : [],
      gross_premium_collected: 85, open_premium_at_risk: 85, realized_option_pnl: 0, realized_stock_pnl: 0, total_realized_pnl: 0, lifetime_strategy_pnl: 0, fees_paid: 0.65, total_premium_collected: 85, realized_pnl: 0,
      open_option: leg, current_cycle_id: `cyc-${i}`, current_cycle_realized_pnl: 0, current_cycle_realized_option_pnl: "0", completed_cycles: 0,
      events, review: { required: false, reasons: [] }, definitions: {}, dte: (i % 40) + 1, option_dtes: [(i % 40) + 1],
    });
    inbox.push({ id: `option:leg-${i}`, rank: (i % 40) + 1 <= 7 ? 2 : (i % 40) + 1 <= 21 ? 4 : 7, ticker, wheel_state: "short_put", reason: "The open option has not been reviewed.", expiry, dte: (i % 40) + 1, financial_amount_at_risk: strike * 100, missing_information: ["Current option closing debit", "Input timestamp", "Input source"], primary_action: "Review decision", status: "unreviewed", decision_id: null, option_id: `leg-${i}`, planned_action_date: null });
    activity.push({ id: `ev-${i}-1`, timestamp: `${today}T14:00:00+00:00`, source: "wheel", ticker, event: events[0].event, details: events[0].details, reversed_by: null });
  }
  const actions = [];
  if (count === 0) {
    actions.push({ priority: "setup", ticker: null, title: "Add your first wheel position", detail: "Record shares or a short put to start a cycle-aware ledger.", reason: "Setup is incomplete because no wheel positions exist." });
    actions.push({ priority: "setup", ticker: null, title: "Use the journal for non-wheel trades", detail: "Wheel options already have a canonical ledger. Journal only standalone stock or option trades to avoid duplicates.", reason: "Optional: the journal is for trades outside the wheel." });
  }
  const gross = Math.round(85 * count * 100) / 100;
  return {
    generated_at: `${today}T00:00:00+00:00`,
    metrics: { wheel_positions: count, open_trades: 0, closed_trades: 0, gross_premium_collected: gross, open_premium_at_risk: gross, realized_option_pnl: 0, realized_stock_pnl: 0, total_realized_pnl: 0, lifetime_strategy_pnl: 0, fees_paid: Math.round(0.65 * count * 100) / 100, current_cycle_net_option_income: "0.00", open_cycle_count: count, premium_collected: gross, realized_pnl: 0 },
    definitions: DEFINITIONS,
    actions,
    decision_inbox: inbox,
    policy_findings: { continuous: [], post_record: [] },
    portfolio_monitor: { schema_version: 1, allocation_drift: { status: "not_configured", denominator: { kind: "gross_valued_exposure", amount: "0.00" }, threshold: "0.050000", ticker: [], sector: [], max_absolute_drift: null, flagged_count: 0 }, loss_tolerance: { budget: null, worst_scenario_loss: null, worst_scenario_id: null, budget_usage: null, breached: false, scenarios: [], valued_scenarios: 0, missing_input_scenarios: 0 }, financial_ledger_effect: "none", recommendation: null, rules: [] },
    wheel_positions: positions,
    archived_positions: [],
    journal: { stats: { trades_closed: 0, eligible_trades: 0, total_pnl: 0, win_rate: null, avg_win: null, avg_loss: null, expectancy_per_trade: null, profit_factor: null, "max_drawdown_$": null, largest_loss: null, largest_win: null, message: "No reviewed closed journal trades yet." }, recent: [], excluded: [], canonical_rule: "Wheel events are canonical. Wheel-derived or possible duplicate journal rows never affect aggregate P&L." },
    activity: activity.slice(0, 100),
    recovery: { issues: [], message: null },
    research_context_by_position: {},
    theme_exposure: {},
    evidence_coverage: {},
    research_boundary: { recovery_notice: null },
    features,
  };
}

function send(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text), ...headers });
  res.end(text);
}

function envelope(message, fields = {}) {
  return { error: { message, fields } };
}

function validateSettings(body) {
  const fields = {};
  const allowed = ["currency", "market_data_enabled", "crypto_market_data_enabled", "connector_switches", "appearance", "notifications", "onboarding", "ticker_intelligence", "features"];
  if (!body || typeof body !== "object" || Array.isArray(body)) return { request: "Input should be a valid dictionary." };
  for (const k of Object.keys(body)) if (!allowed.includes(k)) fields[k] = "Extra inputs are not permitted";
  if ("currency" in body && !CURRENCIES.includes(body.currency)) fields.currency = `Input should be ${CURRENCIES.map((c) => `'${c}'`).join(", ")}`;
  if (body.appearance) for (const [k, v] of Object.entries(body.appearance)) if (!APPEARANCE[k]) fields[k] = "Extra inputs are not permitted"; else if (!APPEARANCE[k].includes(v)) fields[k] = `Input should be ${APPEARANCE[k].join(", ")}`;
  if (body.onboarding) for (const [k, v] of Object.entries(body.onboarding)) if (k === "status" ? !["new", "completed", "skipped"].includes(v) : k !== "checklist_dismissed") fields[k] = "Input should be 'new', 'completed' or 'skipped'";
  if (body.features) for (const k of Object.keys(body.features)) if (!FEATURE_NAMES.includes(k)) fields[k] = "Extra inputs are not permitted";
  return fields;
}

/**
 * Starts the stand-in. `workspace` holds data/ (records) and product/.
 * Returns { url, origin, token, requests, close }.
 */
export async function startStandIn({ workspace, dist, positions = 0, controlRoomDelayMs = 0 }) {
  const token = randomBytes(24).toString("base64url");
  const settingsPath = join(workspace, "product", "settings.json");
  await mkdir(join(workspace, "product"), { recursive: true });
  await mkdir(join(workspace, "data"), { recursive: true });
  const requests = [];
  let expectedHost = null;
  const loadStored = () => (existsSync(settingsPath) ? JSON.parse(readFileSync(settingsPath, "utf8")) : {});

  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString("utf8");
    const url = new URL(req.url, "http://stand-in");
    const path = url.pathname;
    requests.push({ method: req.method, path, headers: { ...req.headers }, body: raw });

    if (req.headers.host !== expectedHost) return send(res, 400, envelope("This local service rejected the request host."));
    if (path.startsWith("/api/") && path !== "/api/health" && req.headers.authorization !== `Bearer ${token}`) {
      return send(res, 401, envelope("The desktop session token is missing or invalid."));
    }
    if (path.startsWith("/api/")) {
      const settings = readView(loadStored());
      if (path === "/api/health" && req.method === "GET") return send(res, 200, { status: "ok", product: "quillmarrow", version: "1.19", mode: "development", features: settings.features, edition: "direct_download" });
      if (path === "/api/settings" && req.method === "GET") {
        return send(res, 200, { settings, supported_currencies: CURRENCIES, notice: null, market_data_disclosure: "Quotes are fetched only when market data is on.", market_data_capabilities: {} });
      }
      if (path === "/api/settings" && req.method === "PUT") {
        let body;
        try { body = JSON.parse(raw); } catch { return send(res, 422, envelope("Please correct the highlighted fields.", { request: "Invalid JSON" })); }
        const fields = validateSettings(body);
        if (Object.keys(fields).length) return send(res, 422, envelope("Please correct the highlighted fields.", fields));
        const stored = loadStored();
        const next = { ...defaultSettings(), ...stored };
        for (const [k, v] of Object.entries(body)) {
          if (v === null) continue;
          next[k] = typeof v === "object" && !Array.isArray(v) ? { ...(next[k] ?? {}), ...v } : v;
        }
        next.market_data_enabled = !!next.features.market_data;
        const sorted = (o) => (o && typeof o === "object" && !Array.isArray(o) ? Object.fromEntries(Object.keys(o).sort().map((k) => [k, sorted(o[k])])) : o);
        // Written aside and renamed, as the service does, so a read at the same moment never sees half a file.
        const aside = `${settingsPath}.${randomBytes(4).toString("hex")}.tmp`;
        await writeFile(aside, JSON.stringify(sorted(next), null, 2) + "\n", { mode: 0o600 });
        await rename(aside, settingsPath);
        return send(res, 200, { settings: readView(next) });
      }
      if (path === "/api/control-room" && req.method === "GET") {
        if (controlRoomDelayMs) await new Promise((r) => setTimeout(r, controlRoomDelayMs));
        return send(res, 200, snapshot(settings.features, positions));
      }
      if (path.startsWith("/api/crypto") && !settings.features.crypto) {
        return send(res, 404, { error: { code: "feature_off", feature: "crypto", message: "This feature is switched off in Settings → Features." } });
      }
      return send(res, 404, { detail: "Not Found" });
    }
    // Static front end, directories answer their index page.
    let rel = normalize(decodeURIComponent(path)).replace(/^([/\\])+/, "");
    if (rel === "" || rel.endsWith("/")) rel += "index.html";
    if (rel.split(/[/\\]/).includes("..")) return send(res, 404, { detail: "Not Found" });
    try {
      const data = await readFile(join(dist, rel));
      res.writeHead(200, { "Content-Type": TYPES[extname(rel)] ?? "application/octet-stream", "Content-Length": data.length });
      res.end(data);
    } catch {
      send(res, 404, { detail: "Not Found" });
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  expectedHost = `127.0.0.1:${port}`;
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    url: `${origin}/?session=${encodeURIComponent(token)}`,
    token,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}
