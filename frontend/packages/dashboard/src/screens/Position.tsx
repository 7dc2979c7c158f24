import { useEffect, useState } from "preact/hooks";
import type { ArchivedPosition, ManualMark, ManualMarks, OptionLeg, WheelMutation, WheelPositionRow, WheelStatus } from "../api/types";
import { type LoadedApp, useApp } from "../context";
import { accountName, day, daysBetween, dteText, eventLabel, legLabel, money, moneyAsRead, plain, signClass, sourceLabel, stateLabel } from "../format";
import { Badge, Definition, Done, Empty, ErrorNote, Link, Panel, SampleNotice, SampleTag, useWrite } from "../components/ui";
import { PositionResearch } from "./research/Position";
import { usePositionEvents } from "../components/data";
import { cycleDays, cycleLength } from "../views";
import { AccountSplitForm, ArchiveForm, EditOptionForm, EditSharesForm, MarkForm, MultiRollForm, OfferButton, OptionForm, RollForm, SettleForm, SharesForm, UndoForm } from "../components/wheelForms";

const FIGURES: Array<[keyof WheelStatus & keyof WheelStatus["definitions"], string]> = [
  ["current_lot_raw_basis", "Raw basis per share"],
  ["current_lot_premium_adjusted_basis", "Premium-adjusted basis"],
  ["gross_premium_collected", "Premium collected"],
  ["open_premium_at_risk", "Open premium at risk"],
  ["realized_option_pnl", "Realized option P&L"],
  ["realized_stock_pnl", "Realized stock P&L"],
  ["lifetime_strategy_pnl", "Lifetime P&L"],
];

/** A leg as an event's details write it: the fields are those of an option leg, each there or not. */
interface LegDetails {
  type?: unknown;
  strike?: unknown;
  contracts?: unknown;
  expiry?: unknown;
  premium?: unknown;
}

/** An event's details: free-form in the record; an option event writes its leg's fields, a roll the shapes below. */
type EventDetails = Record<string, unknown> & LegDetails & {
  old_contract?: LegDetails;
  new_contract?: LegDetails;
  legs?: Array<{ closed_contracts?: unknown; replacement?: LegDetails }>;
};

/** A position as this page shows it: an active row, or a status without its days to expiry. */
type Shown = WheelStatus & Partial<Pick<WheelPositionRow, "option_dtes">>;

function legText(leg: LegDetails | undefined): string {
  if (!leg || typeof leg !== "object") return "";
  return `${legLabel(leg)}${leg.contracts !== undefined ? ` × ${leg.contracts}` : ""}${leg.expiry ? `, ${day(leg.expiry)}` : ""}${leg.premium !== undefined ? ` at ${moneyAsRead(leg.premium)}` : ""}`;
}

/** What an event did, in words: a roll's old and new legs, a purchase's shares and price. */
export function detailText(details: EventDetails | undefined, event?: string): string {
  if (!details || typeof details !== "object") return "";
  if (details.old_contract && details.new_contract) {
    return [`${legText(details.old_contract)} → ${legText(details.new_contract)}`, details.closing_price !== undefined ? `closed at ${moneyAsRead(details.closing_price)}` : "", details.days_added !== undefined ? `${details.days_added} days added` : ""].filter(Boolean).join(" · ");
  }
  if (Array.isArray(details.legs)) {
    return details.legs.map((l) => `${l.closed_contracts !== undefined ? `${l.closed_contracts} closed` : "closed"} → ${legText(l.replacement)}`).join("; ");
  }
  const parts: string[] = [];
  const shares = details.shares ?? (event === "import_buy_shares" || details.instrument === "stock" ? details.quantity : undefined);
  const price = details.basis ?? (shares !== undefined ? details.price : undefined);
  if (shares !== undefined) parts.push(`${plain(shares)} shares${price !== undefined ? ` at ${moneyAsRead(price)}` : ""}`);
  if (details.strike !== undefined) parts.push(legText(details));
  const keys: Array<[string, string]> = [["close_price", "closed at"], ["closing_debit", "closing debit"], ["fees", "fees"], ["realized_option_pnl", "option P&L"], ["reason", ""]];
  for (const [k, label] of keys) {
    const v = details[k];
    if (v === undefined || v === null || v === "" || typeof v === "object") continue;
    if (k === "fees" && Number(v) === 0) continue;
    parts.push(label ? `${label} ${typeof v === "number" || /^-?\d+(\.\d+)?$/.test(String(v)) ? moneyAsRead(v) : v}` : String(v));
  }
  if (!parts.length && details.contracts !== undefined) parts.push(`${details.contracts} contract${Number(details.contracts) === 1 ? "" : "s"}`);
  return parts.join(" · ");
}

type Op =
  | { kind: "shares" | "put" | "call" | "edit_shares" | "multi_roll" | "archive" | "split" | "undo" }
  | { kind: "buy_to_close" | "expired" | "assigned" | "called_away" | "roll" | "edit_option" | "mark"; leg: OptionLeg };

/** One position's numbers. With `ops`, the page offers the wheel operations. */
export function PositionView({ p, ops = false }: { p: Shown; ops?: boolean }) {
  const { currency, today, client, sample, snapshot } = useApp();
  const [op, setOp] = useState<Op | null>(null);
  const [flash, setFlash] = useState<string | null>(null);
  const [marks, setMarks] = useState<Record<string, ManualMark>>({});
  const defs: Partial<WheelStatus["definitions"]> = p.definitions ?? {};
  const legs = p.open_options ?? [];
  const lots = p.share_lots ?? [];
  const read = usePositionEvents(p);
  const events = read.events;
  const lastLive = [...events].reverse().find((e) => !e.reversed_by && e.event !== "undo" && e.reversible !== false);
  const completed = read.completed;

  const loadMarks = () => {
    if (sample || !ops) return;
    client
      .get<ManualMarks>("/api/manual-marks")
      .then((doc) => {
        // The service lists every mark; this page keeps its own ticker's, by leg.
        const all = doc?.marks;
        const mine: Record<string, ManualMark> = {};
        if (Array.isArray(all)) {
          for (const mark of all) if (mark?.ticker === p.ticker) mine[mark.option_id] = mark;
        }
        setMarks(mine);
      })
      .catch(() => setMarks({}));
  };
  useEffect(loadMarks, [p.ticker]);

  const close = () => setOp(null);
  const recorded = () => {
    setOp(null);
    setFlash("Recorded. Every figure on this page includes it, and Undo can reverse it.");
  };
  const form = (o: Op) => {
    const common = { ticker: p.ticker, onCancel: close, onDone: recorded };
    switch (o.kind) {
      case "shares": return <SharesForm {...common} />;
      case "put": return <OptionForm {...common} type="put" />;
      case "call": return <OptionForm {...common} type="call" />;
      case "edit_shares": return <EditSharesForm {...common} lots={lots} />;
      case "multi_roll": return <MultiRollForm {...common} legs={legs} />;
      case "archive": return <ArchiveForm {...common} holdsOpen={p.shares > 0 || legs.length > 0} />;
      case "split": return <AccountSplitForm {...common} accounts={p.accounts ?? []} offer={p.account_split} />;
      case "undo": return <UndoForm {...common} last={lastLive} onDone={() => { setOp(null); setFlash("The last event is undone. It stays in the audit log, marked as undone."); }} />;
      case "roll": return <RollForm {...common} leg={o.leg} />;
      case "edit_option": return <EditOptionForm {...common} leg={o.leg} />;
      case "mark": return <MarkForm {...common} leg={o.leg} mark={marks[o.leg.id] ?? null} onMarks={loadMarks} onDone={() => { setOp(null); setFlash("Mark saved."); }} />;
      default: return <SettleForm {...common} leg={o.leg} action={o.kind} lots={lots} />;
    }
  };
  const isLegOp = (o: Op | null, leg: OptionLeg) => o && "leg" in o && o.leg.id === leg.id;

  return (
    <div class="position">
      <div class="page-head">
        <div>
          <h1>{p.ticker} <Badge tone="muted">{stateLabel(p.state)}</Badge>{p.archived ? <> <Badge tone="review">archived</Badge></> : null}<SampleTag ticker={p.archived ? null : p.ticker} /></h1>
          <p class="muted">{p.shares} shares · {plainCount(legs.length, "open leg")} · {p.completed_cycles ?? 0} completed {Number(p.completed_cycles) === 1 ? "cycle" : "cycles"}{p.provenance?.source && p.provenance.source !== "manual" && p.provenance.source !== "sample" ? ` · ${sourceLabel(p.provenance.source)}` : ""}</p>
        </div>
        {ops ? (
          <div class="op-bar" role="group" aria-label="Record on this position">
            <button class="btn" onClick={() => setOp({ kind: "shares" })}>Buy shares</button>
            <button class="btn" onClick={() => setOp({ kind: "put" })}>Sell a put</button>
            <button class="btn" onClick={() => setOp({ kind: "call" })}>Sell a call</button>
          </div>
        ) : null}
      </div>
      {p.archived ? null : <SampleNotice ticker={p.ticker} />}
      <Done text={op ? null : flash} />
      {p.review?.required ? (
        <div class="note review" role="note"><strong>Check this record.</strong> {(p.review.reasons ?? []).join(" ")}</div>
      ) : null}
      {op && !("leg" in op) && ["shares", "put", "call"].includes(op.kind) ? <Panel title={op.kind === "shares" ? "Buy shares" : op.kind === "put" ? "Sell a put" : "Sell a call"} id="op-open">{form(op)}</Panel> : null}

      <dl class="metrics position-figures">
        {FIGURES.map(([k, label]) => (
          <div class="metric" key={k} data-figure={k}>
            <dt>{label}</dt>
            <dd class={`figure ${k.includes("pnl") ? signClass(p[k]) : ""}`}>{money(p[k], currency)}</dd>
            <Definition text={defs[k]} />
          </div>
        ))}
      </dl>

      <div class="grid-2 lots-beside">
        <Panel title="Basis by account" id="accounts">
          {(p.account_bases ?? []).length ? (
            <table class="data">
              <caption class="sr-only">Basis per account</caption>
              <thead><tr><th scope="col">Account</th><th scope="col" class="num">Shares</th><th scope="col" class="num">Raw basis</th><th scope="col" class="num">Adjusted basis</th></tr></thead>
              <tbody>
                {p.account_bases.map((a) => (
                  <tr key={a.account_id}><th scope="row">{a.name && a.name !== a.account_id ? a.name : accountName(p.ticker, a.account_id, snapshot)}</th><td class="num">{a.shares}</td><td class="num">{money(a.raw_basis, currency)}</td><td class="num">{money(a.premium_adjusted_basis, currency)}</td></tr>
                ))}
              </tbody>
            </table>
          ) : <Empty>No shares held, so there is no basis yet.</Empty>}
        </Panel>
        <Panel title="Share lots" id="lots" actions={ops && lots.length ? <button class="btn small" onClick={() => setOp({ kind: "edit_shares" })}>Correct shares</button> : null}>
          {lots.length ? (
            <div class="table-wrap" tabIndex={0} role="region" aria-label="Share lots, scrolls sideways when narrow"><table class="data">
              <caption class="sr-only">Share lots</caption>
              <thead><tr><th scope="col">Acquired</th><th scope="col">Account</th><th scope="col" class="num">Shares</th><th scope="col" class="num">Cost</th><th scope="col" class="num">Per share</th><th scope="col">Source</th></tr></thead>
              <tbody>
                {lots.map((l) => (
                  <tr key={l.id}><td>{day(l.acquired_at)}</td><td>{accountName(p.ticker, l.account_id, snapshot)}</td><td class="num">{l.quantity}</td><td class="num">{money(l.cost_total, currency)}</td><td class="num">{money(l.raw_basis, currency)}</td><td class="muted small">{sourceLabel(l.provenance?.source ?? "manual")}</td></tr>
                ))}
              </tbody>
            </table></div>
          ) : <Empty>No share lots.</Empty>}
          {op?.kind === "edit_shares" ? form(op) : null}
        </Panel>
      </div>

      <Panel title="Open legs" id="legs" actions={ops && legs.length > 1 ? <button class="btn small" onClick={() => setOp({ kind: "multi_roll" })}>Roll several legs</button> : null}>
        {legs.length ? (
          <ul class="legs">
            {legs.map((l, i) => {
              const d = p.option_dtes?.[i] ?? daysBetween(today, l.expiry);
              const mark = marks[l.id];
              return (
                <li key={l.id} class="leg">
                  <div class="leg-head">
                    <strong>{legLabel(l)}</strong> × {l.contracts}
                    <span class={`dte ${d !== null && d <= 7 ? "soon" : ""}`}>{l.expiry} · {dteText(d)}</span>
                  </div>
                  <p class="muted small">
                    premium {moneyAsRead(l.premium, currency)} per share · opening credit {money(l.opening_credit, currency)} · fees {money(l.opening_fees, currency)} · account {accountName(p.ticker, l.account_id, snapshot)} · opened {day(l.opened_at)}
                    {mark ? <> · marked {moneyAsRead(mark.option_mark, currency)} with the stock at {moneyAsRead(mark.underlying_price, currency)} on {day(mark.marked_at)}</> : null}
                  </p>
                  {ops ? (
                    <div class="leg-ops" role="group" aria-label={`Record on ${legLabel(l)}`}>
                      <button class="btn small" onClick={() => setOp({ kind: "buy_to_close", leg: l })}>Buy to close</button>
                      <button class="btn small" onClick={() => setOp({ kind: "expired", leg: l })}>Expired</button>
                      {l.type === "put" ? <button class="btn small" onClick={() => setOp({ kind: "assigned", leg: l })}>Assigned</button> : null}
                      {l.type === "call" ? <button class="btn small" onClick={() => setOp({ kind: "called_away", leg: l })}>Called away</button> : null}
                      <button class="btn small" onClick={() => setOp({ kind: "roll", leg: l })}>Roll</button>
                      <button class="btn small ghost" onClick={() => setOp({ kind: "edit_option", leg: l })}>Correct</button>
                      <button class="btn small ghost" onClick={() => setOp({ kind: "mark", leg: l })}>{mark ? "Edit mark" : "Mark price"}</button>
                      <Link class="btn small ghost" to={`#/desk/compare/${encodeURIComponent(p.ticker)}/${encodeURIComponent(String(l.id))}`}>Compare outcomes</Link>
                    </div>
                  ) : null}
                  {isLegOp(op, l) ? form(op!) : null}
                </li>
              );
            })}
          </ul>
        ) : <Empty>No open option legs.</Empty>}
        {op?.kind === "multi_roll" ? form(op) : null}
      </Panel>

      <Panel title="Cycles" id="cycles">
        <p>
          {p.current_cycle_id ? <>Current cycle: realized {money(p.current_cycle_realized_pnl, currency)}, of which option P&L {money(p.current_cycle_realized_option_pnl, currency)}.</> : "No cycle is open."}{" "}
          {p.completed_cycles ?? 0} completed.
        </p>
        {completed.length ? (
          <table class="data">
            <caption class="sr-only">Completed cycles</caption>
            <thead><tr><th scope="col">Started</th><th scope="col">Completed</th><th scope="col" class="num">Length</th><th scope="col" class="num">Option P&L</th><th scope="col" class="num">Stock P&L</th><th scope="col" class="num">Total</th></tr></thead>
            <tbody>
              {completed.map((c) => (
                <tr key={c.id}><td>{day(c.started_at)}</td><td>{day(c.completed_at)}</td><td class="num" data-cycle-days>{cycleLength(cycleDays(c.started_at, c.completed_at))}</td><td class="num">{money(c.realized_option_pnl, currency)}</td><td class="num">{money(c.realized_stock_pnl, currency)}</td><td class={`num ${signClass(c.total_realized_pnl)}`}>{money(c.total_realized_pnl, currency)}</td></tr>
              ))}
            </tbody>
          </table>
        ) : null}
      </Panel>

      {ops && (p.premium_allocation_correction || p.event_dates_correction || p.account_split) ? (
        <Panel title="Corrections offered" id="offers">
          {p.premium_allocation_correction ? (
            <OfferButton ticker={p.ticker} path="premium-correction" label="Move waiting premium into the basis" detail={<>Option P&L of {money(p.premium_allocation_correction.unallocated_option_pnl, currency)} is waiting for shares. Applying the correction moves {money(p.premium_allocation_correction.moved_into_basis_adjustment, currency)} into the basis, which becomes {money(p.premium_allocation_correction.premium_adjusted_basis_after, currency)}.</>} />
          ) : null}
          {p.event_dates_correction ? (
            <OfferButton ticker={p.ticker} path="event-dates" label="Correct the event dates" detail="Some events carry the day they were typed in rather than the day they happened." />
          ) : null}
          {p.account_split ? (
            op?.kind === "split" ? form(op) : (
              <div class="offer"><p>Premium of this position can be split between its accounts.</p><button class="btn small" onClick={() => setOp({ kind: "split" })}>Split premium between accounts…</button></div>
            )
          ) : null}
        </Panel>
      ) : null}

      <Panel title="Event audit" id="audit" actions={ops && lastLive ? <button class="btn small" onClick={() => setOp({ kind: "undo" })}>Undo last event…</button> : null}>
        {op?.kind === "undo" ? form(op) : null}
        {events.length ? (
          <div class="table-wrap" tabIndex={0} role="region" aria-label="Every recorded event, newest first, scrolls sideways when narrow">
            <table class="data audit">
              <caption class="sr-only">Every recorded event, newest first</caption>
              <thead><tr><th scope="col">Day</th><th scope="col">Event</th><th scope="col">Details</th><th scope="col">Recorded</th></tr></thead>
              <tbody>
                {[...events].reverse().map((e) => (
                  <tr key={e.id} class={e.reversed_by ? "reversed" : ""}>
                    <td>{day(e.effective_date ?? e.date)}</td>
                    <td>{eventLabel(e.event)}{e.reversed_by ? <> <Badge tone="muted">undone</Badge></> : null}{e.details?.override_reason ? <> <Badge tone="review">override</Badge></> : null}</td>
                    <td class="small">{detailText(e.details, e.event)}{e.details?.override_reason ? <div class="muted">Override: {e.details.override_reason}</div> : null}</td>
                    <td class="muted small">{day(e.timestamp)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        ) : read.error ? <ErrorNote error={read.error} /> : read.loading ? <p class="muted" role="status">Reading the events…</p> : <Empty>No events recorded.</Empty>}
      </Panel>

      {ops && !p.archived ? (
        <Panel title="Archive" id="archive">
          {op?.kind === "archive" ? form(op) : <button class="btn danger-outline" onClick={() => setOp({ kind: "archive" })}>Archive {p.ticker}…</button>}
        </Panel>
      ) : null}
    </div>
  );
}

function plainCount(n: number, word: string) {
  return `${n} ${n === 1 ? word : word + "s"}`;
}

function Unarchive({ row }: { row: ArchivedPosition }) {
  const { currency } = useApp();
  const w = useWrite();
  const [confirming, setConfirming] = useState(false);
  return (
    <div class="page">
      <h1>{row.ticker} <Badge tone="review">archived</Badge></h1>
      <p>Archived on {day(row.archived_on)} with {row.shares} shares and {plainCount(Number(row.open_options ?? 0), "open leg")}. Lifetime P&L {money(row.lifetime_strategy_pnl, currency)}.</p>
      {confirming ? (
        <div class="confirm-row">
          <span>Bring {row.ticker} back to the active list and the live totals?</span>
          <button class="btn primary" disabled={w.busy} onClick={() => w.run("POST", `/api/portfolio/${encodeURIComponent(row.ticker)}/unarchive`, undefined, {}, `${row.ticker} is active again.`)}>Unarchive</button>
          <button class="btn ghost" onClick={() => setConfirming(false)}>Cancel</button>
        </div>
      ) : (
        <button class="btn" onClick={() => setConfirming(true)}>Unarchive {row.ticker}…</button>
      )}
      <ErrorNote error={w.error} />
      <Done text={w.done} />
    </div>
  );
}

export function PositionPage({ ticker }: { ticker: string }) {
  const { snapshot } = useApp() as LoadedApp;
  const t = ticker.toUpperCase();
  const p = ((snapshot.wheel_positions ?? []) as WheelPositionRow[]).find((x) => x.ticker === t);
  const archived = (snapshot.archived_positions ?? []).find((x) => x.ticker === t);
  if (p) {
    return (
      <div class="page">
        <p class="crumbs"><Link to="#/positions">Positions</Link> / {t}</p>
        <PositionView p={p} ops />
        <PositionResearch ticker={t} snapshot={snapshot} />
      </div>
    );
  }
  if (archived) return <Unarchive row={archived} />;
  return (
    <div class="page">
      <p class="crumbs"><Link to="#/positions">Positions</Link> / {t}</p>
      <h1>{t}</h1>
      <p>There is no active position in {t}. Record shares or a short option to start one.</p>
      <NewPositionForms ticker={t} />
    </div>
  );
}

function NewPositionForms({ ticker }: { ticker?: string }) {
  const { navigate } = useApp();
  const [kind, setKind] = useState<"shares" | "put" | "call">("put");
  const done = (a: WheelMutation) => {
    const t = a?.result?.ticker;
    if (t) navigate(`#/positions/${encodeURIComponent(t)}`);
  };
  return (
    <Panel title="What did you do?" id="new-kind">
      <div class="seg" role="group" aria-label="Kind of first entry">
        {([["put", "Sold a put"], ["shares", "Bought shares"], ["call", "Sold a call on shares I hold"]] as Array<["shares" | "put" | "call", string]>).map(([k, label]) => (
          <button key={k} aria-pressed={kind === k} class={`seg-btn${kind === k ? " on" : ""}`} onClick={() => setKind(k)}>{label}</button>
        ))}
      </div>
      {kind === "shares" ? <SharesForm key="s" ticker={ticker} onDone={done} /> : <OptionForm key={kind} ticker={ticker} type={kind} onDone={done} />}
    </Panel>
  );
}

export function NewPosition() {
  return (
    <div class="page narrow">
      <p class="crumbs"><Link to="#/positions">Positions</Link> / New</p>
      <h1>Track one position</h1>
      <p class="lead">Record where the position stands today: the shares you hold, or the put you sold. Every later step adds to its audit log.</p>
      <NewPositionForms />
    </div>
  );
}
