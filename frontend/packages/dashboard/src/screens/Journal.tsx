import { Fragment } from "preact";
import { ruleWords } from "../rules";
import { useEffect, useState } from "preact/hooks";
import { ApiError } from "../api";
import type { Answer, ControlRoomSnapshot, Draft, RequestBody, Trade } from "../api/types";
import { type LoadedApp, useApp } from "../context";
import { day, money, moneyAsRead, plain, readable, signClass } from "../format";
import { pct } from "../views";
import { Badge, compact, Done, Empty, ErrorNote, Field, numberOrUndefined, Panel, SelectField, TextArea, textOrUndefined, useWrite } from "../components/ui";

type Filter = "open" | "closed" | "all";

const SIDES: Record<string, Array<[string, string]>> = {
  stock: [["long_stock", "Long stock"], ["short_stock", "Short stock"]],
  option: [["long_call", "Long call"], ["long_put", "Long put"], ["short_call", "Short call"], ["short_put", "Short put"]],
};

type TradeBody = Draft<RequestBody<"/api/trades">>;

function tradeBody(v: Record<string, string>) {
  return compact({
    ticker: v.ticker.trim(),
    strategy: textOrUndefined(v.strategy),
    // The selects offer only the service's words for these two.
    side: textOrUndefined(v.side) as TradeBody["side"],
    instrument: v.instrument as TradeBody["instrument"],
    quantity: numberOrUndefined(v.quantity),
    open_price: numberOrUndefined(v.open_price),
    multiplier: numberOrUndefined(v.multiplier),
    open_fees: numberOrUndefined(v.open_fees),
    strike: v.instrument === "option" ? numberOrUndefined(v.strike) : undefined,
    expiry: v.instrument === "option" ? textOrUndefined(v.expiry) : undefined,
    notes: v.notes.trim(),
  } satisfies TradeBody);
}

const TRADE_FIELDS = ["ticker", "strategy", "side", "instrument", "quantity", "open_price", "multiplier", "open_fees", "strike", "expiry", "notes"];

function TradeFields({ v, set, e }: { v: Record<string, string>; set: (k: string) => (val: string) => void; e: Record<string, string> }) {
  return (
    <div class="fields">
      <Field label="Ticker" name="ticker" errors={e} value={v.ticker} onInput={set("ticker")} required />
      <Field label="Strategy" name="strategy" errors={e} value={v.strategy} onInput={set("strategy")} required placeholder="e.g. earnings swing" />
      <SelectField label="Instrument" name="instrument" errors={e} value={v.instrument} onChange={(val) => { set("instrument")(val); set("side")(SIDES[val][0][0]); }} options={[["stock", "Stock"], ["option", "Option"]]} />
      <SelectField label="Side" name="side" errors={e} value={v.side} onChange={set("side")} options={SIDES[v.instrument] ?? SIDES.stock} />
      <Field label={v.instrument === "option" ? "Contracts" : "Quantity"} name="quantity" errors={e} value={v.quantity} onInput={set("quantity")} required type="number" step="any" />
      <Field label="Open price" name="open_price" errors={e} value={v.open_price} onInput={set("open_price")} required type="number" step="any" />
      <Field label="Open fees" name="open_fees" errors={e} value={v.open_fees} onInput={set("open_fees")} type="number" step="any" />
      {v.instrument === "option" ? (
        <>
          <Field label="Strike" name="strike" errors={e} value={v.strike} onInput={set("strike")} required type="number" step="any" />
          <Field label="Expiry" name="expiry" errors={e} value={v.expiry} onInput={set("expiry")} required type="date" />
          <Field label="Multiplier" name="multiplier" errors={e} value={v.multiplier} onInput={set("multiplier")} type="number" step="1" hint="100 when left empty." />
        </>
      ) : null}
      <Field label="Notes" name="notes" errors={e} value={v.notes} onInput={set("notes")} wide />
    </div>
  );
}

function blankTrade(): Record<string, string> {
  return { ticker: "", strategy: "", side: "long_stock", instrument: "stock", quantity: "", open_price: "", multiplier: "", open_fees: "", strike: "", expiry: "", notes: "" };
}

function AddTrade({ onDone }: { onDone: () => void }) {
  const w = useWrite();
  const [v, setV] = useState(blankTrade());
  const set = (k: string) => (val: string) => setV((o) => ({ ...o, [k]: val }));
  const submit = async (e: Event) => {
    e.preventDefault();
    const a = await w.run("POST", "/api/trades", tradeBody(v), {}, "Trade added to the journal.");
    if (a) { setV(blankTrade()); onDone(); }
  };
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label="Add a journal trade">
      <p class="form-lead">For standalone trades only. Wheel options belong on their position, where they are counted once. A trade is recorded as of today: the journal keeps no trade date of its own.</p>
      <TradeFields v={v} set={set} e={w.fields} />
      <ErrorNote error={w.error} placed={TRADE_FIELDS} />
      <Done text={w.done} />
      <div class="row-actions"><button class="btn primary" type="submit" disabled={w.busy}>Add trade</button></div>
    </form>
  );
}

function CloseTrade({ trade, onDone }: { trade: Trade; onDone: () => void }) {
  const w = useWrite();
  const [price, setPrice] = useState("");
  const [fees, setFees] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    const a = await w.run("POST", `/api/trades/${encodeURIComponent(trade.id)}/close`, compact({ close_price: numberOrUndefined(price), close_fees: numberOrUndefined(fees) } satisfies Draft<RequestBody<"/api/trades/{trade_id}/close">>), {}, "Trade closed.");
    if (a) onDone();
  };
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label={`Close ${trade.ticker} trade`}>
      <div class="fields">
        <Field label="Close price" name="close_price" errors={w.fields} value={price} onInput={setPrice} required type="number" step="any" autoFocus />
        <Field label="Close fees" name="close_fees" errors={w.fields} value={fees} onInput={setFees} type="number" step="any" />
      </div>
      <ErrorNote error={w.error} placed={["close_price", "close_fees"]} />
      <div class="row-actions"><button class="btn primary" type="submit" disabled={w.busy}>Close trade</button></div>
    </form>
  );
}

function EditTrade({ trade, onDone }: { trade: Trade; onDone: () => void }) {
  const w = useWrite();
  const [v, setV] = useState<Record<string, string>>({
    ticker: trade.ticker, strategy: trade.strategy, side: trade.side, instrument: trade.instrument === "option" ? "option" : "stock",
    quantity: String(trade.qty ?? ""), open_price: String(trade.open_price ?? ""), multiplier: String(trade.multiplier ?? ""), open_fees: String(trade.open_fees ?? ""),
    strike: String(trade.strike ?? ""), expiry: String(trade.expiry ?? ""), notes: String(trade.notes ?? ""), close_price: String(trade.close_price ?? ""), close_fees: String(trade.close_fees ?? ""), reason: "",
  });
  const set = (k: string) => (val: string) => setV((o) => ({ ...o, [k]: val }));
  const submit = async (e: Event) => {
    e.preventDefault();
    const body = { ...tradeBody(v), ...compact({ close_price: numberOrUndefined(v.close_price), close_fees: numberOrUndefined(v.close_fees), reason: textOrUndefined(v.reason) }) } satisfies Draft<RequestBody<"/api/trades/{trade_id}", "put">>;
    const a = await w.run("PUT", `/api/trades/${encodeURIComponent(trade.id)}`, body, {}, "Trade corrected.");
    if (a) onDone();
  };
  return (
    <form noValidate class="op-form" onSubmit={submit} aria-label={`Correct ${trade.ticker} trade`}>
      <TradeFields v={v} set={set} e={w.fields} />
      {trade.status === "closed" ? (
        <div class="fields">
          <Field label="Close price" name="close_price" errors={w.fields} value={v.close_price} onInput={set("close_price")} type="number" step="any" />
          <Field label="Close fees" name="close_fees" errors={w.fields} value={v.close_fees} onInput={set("close_fees")} type="number" step="any" />
        </div>
      ) : null}
      <TextArea label="Reason for the correction" name="reason" errors={w.fields} value={v.reason} onInput={set("reason")} required />
      <ErrorNote error={w.error} placed={[...TRADE_FIELDS, "close_price", "close_fees", "reason"]} />
      <div class="row-actions"><button class="btn primary" type="submit" disabled={w.busy}>Save correction</button></div>
    </form>
  );
}

function ArchiveTrade({ trade, onDone }: { trade: Trade; onDone: () => void }) {
  const w = useWrite();
  return (
    <div class="confirm-row danger-zone">
      <span>Archive this {trade.ticker} trade? It leaves the list and the statistics; nothing is deleted.</span>
      <button class="btn small danger" disabled={w.busy} onClick={async () => { const a = await w.run("DELETE", `/api/trades/${encodeURIComponent(trade.id)}`, undefined, { confirmRecord: trade.id }, "Trade archived."); if (a) onDone(); }}>Archive trade</button>
      <ErrorNote error={w.error} />
    </div>
  );
}

function Stats({ stats }: { stats: ControlRoomSnapshot["journal"]["stats"] }) {
  const { currency } = useApp();
  if (!stats) return null;
  const items: Array<[string, string]> = [
    ["Closed trades", String(stats.trades_closed ?? 0)],
    ["Total P&L", money(stats.total_pnl, currency)],
    ["Win rate", stats.win_rate == null ? "—" : pct(stats.win_rate, 1)],
    // No win (or no loss) has no average: a dash, not $0.00.
    ["Average win", stats.win_rate == null || Number(stats.win_rate) === 0 ? "—" : money(stats.avg_win, currency)],
    ["Average loss", stats.win_rate == null || Number(stats.win_rate) === 1 ? "—" : money(stats.avg_loss, currency)],
    ["Expectancy per trade", money(stats.expectancy_per_trade, currency)],
    ["Profit factor", stats.profit_factor == null ? "—" : String(stats.profit_factor === "inf" ? "∞" : plain(stats.profit_factor, 2))],
    ["Max drawdown", money(stats["max_drawdown_$"], currency)],
  ];
  return (
    <>
      <dl class="stats">
        {items.map(([k, v]) => <div key={k}><dt>{k}</dt><dd class="figure">{v}</dd></div>)}
      </dl>
      {stats.message || stats.warning ? <p class="muted small">{readable(stats.message ?? stats.warning)}</p> : null}
    </>
  );
}

export function Journal() {
  const { client, snapshot, currency } = useApp() as LoadedApp;
  const [filter, setFilter] = useState<Filter>("open");
  const [trades, setTrades] = useState<Trade[] | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [open, setOpen] = useState<{ id: string; kind: "close" | "edit" | "archive" } | null>(null);
  const [adding, setAdding] = useState(false);
  const load = () => {
    setError(null);
    client
      .get<Answer<"/api/trades">>(filter === "all" ? "/api/trades" : `/api/trades?status=${filter}`)
      .then((a) => setTrades(a?.trades ?? []))
      .catch((e) => setError(e instanceof ApiError ? e : new ApiError(0, "unexpected", String(e))));
  };
  // The snapshot changes after every journal write, so the list follows it.
  useEffect(load, [filter, snapshot]);
  const done = () => setOpen(null);
  const journal = snapshot.journal ?? {};
  return (
    <div class="page">
      <div class="page-head">
        <h1>Trade journal</h1>
        <button class="btn primary" onClick={() => setAdding(!adding)} aria-expanded={adding}>{adding ? "Hide the form" : "Add a trade"}</button>
      </div>
      {adding ? <Panel title="Add a trade" id="add-trade" headingLevel={3}><AddTrade onDone={() => undefined} /></Panel> : null}
      <Panel title="Statistics" id="stats"><Stats stats={journal.stats} /><p class="muted small">{ruleWords(journal.canonical_rule)}</p></Panel>
      <Panel title="Trades" id="trades" actions={
        <div class="seg" role="group" aria-label="Show trades">
          {(["open", "closed", "all"] as Filter[]).map((f) => <button key={f} aria-pressed={filter === f} class={`seg-btn${filter === f ? " on" : ""}`} onClick={() => setFilter(f)}>{f[0].toUpperCase() + f.slice(1)}</button>)}
        </div>
      }>
        <ErrorNote error={error} />
        {trades === null ? <p class="muted">Loading…</p> : trades.length === 0 ? <Empty>No {filter === "all" ? "" : filter + " "}trades.</Empty> : (
          <div class="table-wrap" tabIndex={0} role="region" aria-label="Journal trades, scrolls sideways when narrow">
            <table class="data">
              <caption class="sr-only">Journal trades</caption>
              <thead><tr><th scope="col">Opened</th><th scope="col">Ticker</th><th scope="col">Strategy</th><th scope="col">Side</th><th scope="col" class="num">Qty</th><th scope="col" class="num">Open</th><th scope="col" class="num">Close</th><th scope="col" class="num">P&L</th><th scope="col">Status</th><th scope="col"><span class="sr-only">Actions</span></th></tr></thead>
              <tbody>
                {trades.map((t) => (
                  <Fragment key={t.id}>
                    <tr>
                      <td>{day(t.opened_at)}</td>
                      <th scope="row">{t.ticker}</th>
                      <td>{t.strategy}</td>
                      <td>{String(t.side).replace(/_/g, " ")}{t.instrument === "option" ? <div class="muted small">strike {moneyAsRead(t.strike, currency)} · {t.expiry}</div> : null}</td>
                      <td class="num">{plain(t.qty)}</td>
                      <td class="num">{moneyAsRead(t.open_price, currency)}</td>
                      <td class="num">{t.close_price === "" ? "—" : moneyAsRead(t.close_price, currency)}</td>
                      <td class={`num ${signClass(t.pnl)}`}>{t.pnl === "" ? "—" : money(t.pnl, currency)}</td>
                      <td><Badge tone={t.status === "open" ? "ok" : "muted"}>{t.status}</Badge>{t.review_status === "needs_review" ? <> <Badge tone="review">check</Badge></> : null}</td>
                      <td class="row-buttons">
                        {t.status === "open" ? <button class="btn small" onClick={() => setOpen({ id: t.id, kind: "close" })}>Close</button> : null}
                        <button class="btn small ghost" onClick={() => setOpen({ id: t.id, kind: "edit" })}>Correct</button>
                        <button class="btn small ghost" onClick={() => setOpen({ id: t.id, kind: "archive" })}>Archive</button>
                      </td>
                    </tr>
                    {open?.id === t.id ? (
                      <tr class="inline-form"><td colSpan={10}>
                        {open!.kind === "close" ? <CloseTrade trade={t} onDone={done} /> : open!.kind === "edit" ? <EditTrade trade={t} onDone={done} /> : <ArchiveTrade trade={t} onDone={done} />}
                        <button class="btn ghost small" onClick={done}>Cancel</button>
                      </td></tr>
                    ) : null}
                  </Fragment>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Panel>
      {(journal.excluded ?? []).length ? (
        <Panel title="Kept out of the totals" id="excluded">
          <ul class="plain-list">{journal.excluded.map((t) => <li key={t.id}><strong>{t.ticker}</strong> {t.strategy}: {t.aggregate_excluded_reason}</li>)}</ul>
        </Panel>
      ) : null}
    </div>
  );
}
