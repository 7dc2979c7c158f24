// Coin holdings behind the crypto switch: holdings and lots, every
// operation, undo, archive with confirmation, and coin prices only with the
// user's consent, with their disclosure and freshness.

import { useState } from "preact/hooks";
import { useApp } from "../context";
import { day, money, plain } from "../format";
import { FeatureOff, LoadState, useLoad } from "../components/data";
import { Badge, Check, Done, Empty, ErrorNote, Field, Panel, SelectField, useWrite } from "../components/ui";
import { amountText } from "../amounts";
import type { CryptoAsset, CryptoHolding, CryptoRead, MarketValue, SettingsSaved } from "../api/types";

const enc = encodeURIComponent;

type Op = "buy" | "sell" | "transfer-in" | "transfer-out" | "fee" | "undo" | "archive";

const OPS: Array<[Op, string]> = [
  ["buy", "Buy"],
  ["sell", "Sell"],
  ["transfer-in", "Transfer in"],
  ["transfer-out", "Transfer out"],
  ["fee", "Fee paid in coins"],
  ["undo", "Undo last"],
  ["archive", "Archive…"],
];

const OP_FIELDS: Record<Exclude<Op, "archive">, Array<[string, string, string?]>> = {
  buy: [["quantity", "Quantity"], ["price", "Price per coin"], ["fees", "Fees"], ["acquired_at", "Bought on", "date"], ["venue", "Where"]],
  sell: [["quantity", "Quantity"], ["price", "Price per coin"], ["fees", "Fees"], ["sold_at", "Sold on", "date"], ["venue", "Where"]],
  "transfer-in": [["quantity", "Quantity"], ["cost_total", "Their total cost"], ["acquired_at", "Acquired on", "date"], ["source", "From"]],
  "transfer-out": [["quantity", "Quantity"], ["sent_at", "Sent on", "date"], ["destination", "To"]],
  fee: [["quantity", "Quantity"], ["paid_at", "Paid on", "date"], ["reason", "What for"]],
  undo: [["reason", "Why"]],
};

const TEXT_FIELDS = new Set(["venue", "source", "destination", "reason", "acquired_at", "sold_at", "sent_at", "paid_at"]);

/**
 * Days a form fills in with today when left empty, as the wheel forms do.
 * A purchase's day starts its holding period, which tax rules turn on, so it
 * is never left blank. Coins transferred in were acquired elsewhere, on a
 * day only the user knows: that one is not guessed.
 */
const TODAY_WHEN_EMPTY = new Set(["acquired_at:buy", "sold_at:sell", "sent_at:transfer-out", "paid_at:fee"]);
export const TODAY_HINT = "Today when left empty.";
export const UNDATED_LOT = "This lot has no acquisition date, so its holding period cannot be counted; the tax export says so on its sales.";

/** The body of one coin operation: amounts as typed text (kept exact), empty fields left out or, for a day, today. */
export function cryptoBody(op: Exclude<Op, "archive">, v: Record<string, string>, lotIds: string[], today: string): Record<string, unknown> {
  const body: Record<string, unknown> = {};
  for (const [k] of OP_FIELDS[op]) {
    let t = (v[k] ?? "").trim();
    if (t === "" && TODAY_WHEN_EMPTY.has(`${k}:${op}`)) t = today;
    if (t === "") continue;
    body[k] = TEXT_FIELDS.has(k) ? t : amountText(t);
  }
  if ((op === "sell" || op === "transfer-out" || op === "fee") && lotIds.length) body.lot_ids = lotIds;
  return body;
}

function OpForm({ symbol, op, holding, onDone, onCancel }: { symbol: string; op: Op; holding: CryptoHolding | null; onDone: () => void; onCancel: () => void }) {
  const { today } = useApp();
  const w = useWrite();
  const [v, setV] = useState<Record<string, string>>({});
  const [lots, setLots] = useState<string[]>([]);
  const [confirm, setConfirm] = useState("");
  if (op === "archive") {
    return (
      <form noValidate class="op-form" aria-label={`Archive ${symbol}`} onSubmit={async (e) => { e.preventDefault(); const a = await w.run("DELETE", `/api/crypto/${enc(symbol)}`, undefined, { confirmRecord: confirm }, `${symbol} archived.`); if (a) onDone(); }}>
        <p>Archiving hides {symbol} from your holdings; its history is kept. Type the symbol to confirm.</p>
        <Field label={`Type ${symbol} to confirm`} name="confirmation" errors={w.fields} value={confirm} onInput={setConfirm} />
        <ErrorNote error={w.error} placed={["confirmation"]} />
        <div class="row-actions"><button type="button" class="btn ghost" onClick={onCancel}>Cancel</button><button class="btn danger" type="submit" disabled={w.busy}>Archive {symbol}</button></div>
      </form>
    );
  }
  const fields = OP_FIELDS[op];
  const label = OPS.find((o) => o[0] === op)?.[1] ?? op;
  const lotList = holding?.lots ?? [];
  return (
    <form noValidate class="op-form" aria-label={`${label} ${symbol}`} onSubmit={async (e) => { e.preventDefault(); const a = await w.run("POST", `/api/crypto/${enc(symbol)}/${op}`, cryptoBody(op, v, lots, today), {}, `${label} recorded.`); if (a) { setV({}); setLots([]); onDone(); } }}>
      <div class="fields">
        {fields.map(([k, l, type]) => <Field key={k} label={l} name={k} errors={w.fields} value={v[k] ?? ""} onInput={(x) => setV({ ...v, [k]: x })} type={type ?? "text"} inputMode={TEXT_FIELDS.has(k) ? undefined : "decimal"} required={k === "quantity" || k === "price" || k === "cost_total" || (op === "undo" && k === "reason")} hint={TODAY_WHEN_EMPTY.has(`${k}:${op}`) ? TODAY_HINT : k === "acquired_at" ? "The day they were first bought; tax rules on holding periods need it." : undefined} />)}
      </div>
      {(op === "sell" || op === "transfer-out" || op === "fee") && lotList.length > 1 ? (
        <fieldset class="lots-pick">
          <legend>From these lots (optional; oldest first otherwise)</legend>
          {lotList.map((l) => <Check key={l.id} label={`${plain(l.quantity, 8)} from ${l.acquired_at ?? "unknown date"} · cost ${money(l.cost_total)}`} checked={lots.includes(l.id)} onChange={(c) => setLots(c ? [...lots, l.id] : lots.filter((x) => x !== l.id))} />)}
          {w.fields.lot_ids ? <p class="field-error" data-field="lot_ids">{w.fields.lot_ids}</p> : null}
        </fieldset>
      ) : null}
      <ErrorNote error={w.error} placed={[...fields.map((f) => f[0]), "lot_ids"]} />
      <Done text={w.done} />
      <div class="row-actions"><button type="button" class="btn ghost" onClick={onCancel}>Cancel</button><button class="btn primary" type="submit" disabled={w.busy}>{w.busy ? "Saving…" : `Record ${label.toLowerCase()}`}</button></div>
    </form>
  );
}

function Freshness({ p }: { p: MarketValue | undefined }) {
  if (!p) return <span class="muted small">no price</span>;
  const tone = p.staleness_status === "fresh" ? "ok" : p.staleness_status === "stale" ? "review" : "muted";
  return <span class="small"><Badge tone={tone}>{String(p.staleness_status ?? "unknown")}</Badge>{p.failure_state && p.failure_state !== "none" ? ` ${String(p.failure_state).replace(/_/g, " ")}` : ""}{p.retrieval_timestamp ? ` · ${day(p.retrieval_timestamp)}` : ""}</span>;
}

function HoldingCard({ h, price, onChanged }: { h: CryptoHolding; price: MarketValue | undefined; onChanged: () => void }) {
  const { currency } = useApp();
  const [op, setOp] = useState<Op | null>(null);
  return (
    <li class="coin" data-coin={h.symbol}>
      <div class="leg-head">
        <h3>{h.symbol}</h3>
        <p class="small">{plain(h.quantity, 8)} coins · cost {money(h.cost_total, currency)}{h.average_cost ? ` (${money(h.average_cost, currency)} each)` : ""} · realized {money(h.realized_pnl, currency)} · fees {money(h.fees_paid, currency)}</p>
        <p class="small">Price {price?.value !== null && price?.value !== undefined ? money(price.value, price.currency ?? currency) : "—"} <Freshness p={price} /></p>
      </div>
      {(h.lots ?? []).length ? (
        <table class="data">
          <caption class="sr-only">Lots of {h.symbol}</caption>
          <thead><tr><th scope="col">Acquired</th><th scope="col" class="num">Quantity</th><th scope="col" class="num">Cost</th><th scope="col" class="num">Each</th><th scope="col">Origin</th></tr></thead>
          <tbody>{h.lots.map((l) => <tr key={l.id}><td>{l.acquired_at ?? <span class="muted" data-lot-undated title={UNDATED_LOT}>not recorded</span>}</td><td class="num">{plain(l.quantity, 8)}</td><td class="num">{money(l.cost_total, currency)}</td><td class="num">{money(l.unit_cost, currency)}</td><td>{l.origin ?? ""}</td></tr>)}</tbody>
        </table>
      ) : <p class="muted small">No open lots.</p>}
      <div class="op-bar" role="group" aria-label={`Operations on ${h.symbol}`}>
        {OPS.map(([k, l]) => <button key={k} class={`btn small${op === k ? " primary" : ""}`} aria-expanded={op === k} onClick={() => setOp(op === k ? null : k)}>{l}</button>)}
      </div>
      {op ? <OpForm key={op} symbol={h.symbol} op={op} holding={h} onDone={() => { setOp(null); onChanged(); }} onCancel={() => setOp(null)} /> : null}
      <p class="muted small">{h.events} event{h.events === 1 ? "" : "s"}{h.last_event ? `, the last a ${String(h.last_event).replace(/_/g, " ")}` : ""}.</p>
    </li>
  );
}

function NewHolding({ assets, onDone }: { assets: CryptoAsset[]; onDone: () => void }) {
  const [symbol, setSymbol] = useState(assets[0]?.symbol ?? "BTC");
  const [other, setOther] = useState("");
  const [op, setOp] = useState<"buy" | "transfer-in">("buy");
  const chosen = symbol === "__other" ? other.trim().toUpperCase() : symbol;
  return (
    <div>
      <div class="fields four">
        <SelectField label="Coin" name="symbol" value={symbol} onChange={setSymbol} options={[...assets.map((a) => [a.symbol, `${a.symbol}${a.stablecoin ? " (stablecoin)" : ""}`] as [string, string]), ["__other", "Another coin…"]]} />
        {symbol === "__other" ? <Field label="Symbol" name="other_symbol" value={other} onInput={setOther} /> : null}
        <SelectField label="How it came" name="how" value={op} onChange={(v) => setOp(v as "buy" | "transfer-in")} options={[["buy", "Bought"], ["transfer-in", "Transferred in"]]} />
      </div>
      {chosen ? <OpForm key={`${chosen}-${op}`} symbol={chosen} op={op} holding={null} onDone={onDone} onCancel={() => undefined} /> : null}
    </div>
  );
}

function Prices({ data, onChanged }: { data: CryptoRead; onChanged: () => void }) {
  const app = useApp();
  const consent = useWrite();
  const refresh = useWrite();
  const on = !!data.prices_enabled;
  return (
    <Panel title="Coin prices" id="prices">
      <p class="small">{data.price_disclosure}</p>
      <Check label="Fetch coin prices for the coins I hold" checked={!!app.settings?.crypto_market_data_enabled} onChange={async (c) => { const a = await consent.run<SettingsSaved>("PUT", "/api/settings", { crypto_market_data_enabled: c }, {}, c ? "Coin prices switched on." : "Coin prices switched off."); if (a?.settings) { app.setSettings(a.settings); onChanged(); } }} />
      <ErrorNote error={consent.error} />
      {on ? (
        <div class="row-actions">
          <button class="btn" disabled={refresh.busy || !(data.holdings ?? []).length} onClick={async () => { const a = await refresh.run("POST", "/api/crypto/prices/refresh", undefined, {}, "Prices refreshed."); if (a) onChanged(); }}>{refresh.busy ? "Fetching…" : "Refresh prices now"}</button>
          <span class="muted small" role="status">{refresh.done ?? "Prices are fetched only when you ask."}</span>
        </div>
      ) : <p class="muted small">Off: no request about your coins leaves this computer.</p>}
      <ErrorNote error={refresh.error} />
    </Panel>
  );
}

export function Crypto() {
  const { settings } = useApp();
  const on = !!settings?.features?.crypto;
  const load = useLoad<CryptoRead>(on ? "/api/crypto" : null);
  const [adding, setAdding] = useState(false);
  if (!on || load.error?.kind === "feature_off") {
    return (
      <div class="page narrow">
        <h1>Crypto</h1>
        <FeatureOff title="Crypto" feature="crypto" message={load.error?.message} />
      </div>
    );
  }
  return (
    <div class="page crypto">
      <div class="page-head">
        <div><h1>Crypto</h1><p class="muted">Coin holdings and their cost, lot by lot. Transfers move cost; only sales realize.</p></div>
        <button class="btn primary" onClick={() => setAdding(!adding)} aria-expanded={adding}>Add a coin</button>
      </div>
      <LoadState load={load} what="Coin holdings">
        {() => (
          <>
            {adding ? <Panel title="Add a coin" id="add-coin"><NewHolding assets={load.data!.assets ?? []} onDone={() => { setAdding(false); load.reload(); }} /></Panel> : null}
            <Panel title="Holdings" id="holdings">
              {(load.data!.holdings ?? []).length ? <ul class="plain-list coins">{load.data!.holdings.map((h) => <HoldingCard key={h.symbol} h={h} price={load.data!.prices?.[h.symbol]} onChanged={load.reload} />)}</ul> : <Empty>No coin holdings yet.</Empty>}
            </Panel>
            <Prices data={load.data!} onChanged={load.reload} />
          </>
        )}
      </LoadState>
    </div>
  );
}
