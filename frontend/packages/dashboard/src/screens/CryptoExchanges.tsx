// Settings → Connectors, crypto exchanges: each exchange with its switch and
// keys (kept in the system keystore, never shown back), a fetch of its trades,
// deposits and withdrawals into a crypto import preview, the values the
// preview asks for (a deposit's cost, what a coin-to-coin swap was worth),
// and the confirmation into the crypto ledger. Nothing is recorded before
// the confirmation; the next fetch starts where a complete one ended.

import { useState } from "preact/hooks";
import { Badge, ErrorNote, Field, useWrite } from "../components/ui";
import { useApp } from "../context";
import { KeyForm, Removal } from "./Connectors";
import type { ConnectorRow, CryptoImportConfirmed, CryptoImportEvent, CryptoImportFetched, CryptoImportPreview, Draft, RequestBody, SettingsSaved } from "../api/types";
import { plural } from "../format";

const KIND_LABELS: Record<string, string> = {
  buy: "Purchase", sell: "Sale", transfer_in: "Deposit", transfer_out: "Withdrawal", fee: "Fee", swap: "Swap", unknown: "Unknown",
};
const STATUS_TONES: Record<string, string> = { valid: "ok", duplicate: "muted", needs_input: "review", invalid: "bad", unsupported: "muted" };

function describe(e: CryptoImportEvent): string {
  if (e.kind === "swap") {
    const given = e.direction === "in" ? `${e.counter_quantity} ${e.counter_symbol}` : `${e.quantity} ${e.symbol}`;
    const received = e.direction === "in" ? `${e.quantity} ${e.symbol}` : `${e.counter_quantity} ${e.counter_symbol}`;
    return `${given} for ${received}`;
  }
  const price = e.price ? ` at ${e.price}` : "";
  const fees = e.fees && e.fees !== "0" ? `, fees ${e.fees}` : "";
  return `${e.quantity} ${e.symbol}${price}${fees}`;
}

function CryptoPreview({ c, stage, onConfirmed }: { c: ConnectorRow; stage: CryptoImportPreview; onConfirmed: (r: CryptoImportConfirmed) => void }) {
  const w = useWrite();
  const [values, setValues] = useState<Record<string, string>>(() => {
    const start: Record<string, string> = {};
    for (const e of stage.events) if (e.status === "needs_input" && e.suggested_value) start[e.key] = e.suggested_value;
    return start;
  });
  const [result, setResult] = useState<CryptoImportConfirmed | null>(null);
  const confirm = async () => {
    const costs: Record<string, string> = {};
    for (const [k, v] of Object.entries(values)) if (v.trim()) costs[k] = v.trim();
    const a = await w.run<CryptoImportConfirmed>("POST", `/api/connectors/${c.id}/confirm`, { stage_id: stage.stage_id, costs } satisfies Draft<RequestBody<"/api/connectors/{connector_id}/confirm">>, {}, "Confirmed.");
    if (a) {
      setResult(a);
      if (!a.stopped_at && !a.needs_input.length) onConfirmed(a);
    }
  };
  const open = stage.events.filter((e) => e.status === "needs_input");
  return (
    <section class="connector-preview" data-crypto-preview={c.id} aria-label={`${c.name} preview`}>
      <p class="muted small">Fetched from {c.name}. Nothing has been written yet.</p>
      {(stage.notices ?? []).map((n, i) => <p class="note review" role="status" key={i} data-crypto-notice>{n}</p>)}
      {stage.events.length ? (
        <div class="table-wrap"><table class="data">
          <thead><tr><th>Day</th><th>Event</th><th>What</th><th>Status</th><th>Value</th></tr></thead>
          <tbody>
            {stage.events.map((e) => (
              <tr key={e.key} data-event={e.key} data-status={e.status}>
                <td>{e.date}</td>
                <td>{KIND_LABELS[e.kind] ?? e.kind}</td>
                <td>{describe(e)}</td>
                <td><Badge tone={STATUS_TONES[e.status] ?? "muted"}>{e.status.replace("_", " ")}</Badge> <span class="small">{e.message}</span></td>
                <td>
                  {e.status === "needs_input" ? (
                    <Field label={e.kind === "swap" ? "Worth" : "Cost"} name={e.key} type="number" value={values[e.key] ?? ""} onInput={(v) => setValues({ ...values, [e.key]: v })} />
                  ) : null}
                </td>
              </tr>
            ))}
          </tbody>
        </table></div>
      ) : <p class="note ok" role="status" data-crypto-empty>Nothing new since the last confirmed fetch.</p>}
      <div class="row-actions">
        {open.length ? <p class="small">{open.length} {open.length === 1 ? "event needs" : "events need"} a value; without one it waits and the next fetch reads it again.</p> : null}
        <button class="btn primary" onClick={confirm} disabled={w.busy || !stage.events.length} data-confirm-crypto={c.id}>{w.busy ? "Recording…" : "Confirm into the crypto ledger"}</button>
      </div>
      {result ? (
        <p class={`note ${result.stopped_at ? "bad" : "ok"}`} role="status" data-crypto-result>
          {result.applied} recorded, {result.skipped} skipped{result.needs_input.length ? `, ${result.needs_input.length} still waiting for a value` : ""}.
          {result.stopped_at ? ` Stopped at ${result.stopped_at}: ${result.message}` : ""}
        </p>
      ) : null}
      <ErrorNote error={w.error} />
    </section>
  );
}

function ExchangeItem({ c, reload }: { c: ConnectorRow; reload: () => void }) {
  const app = useApp();
  const switchW = useWrite();
  const fetchW = useWrite();
  const [stage, setStage] = useState<CryptoImportPreview | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const cryptoOn = !!app.settings?.features?.crypto;
  // The exchange's own switch; the row's `enabled` also needs Connectors and Crypto.
  const own = !!app.settings?.connector_switches?.[c.id];
  const toggle = async () => {
    const a = await switchW.run<SettingsSaved>("PUT", "/api/settings", { connector_switches: { [c.id]: !own } } satisfies Draft<RequestBody<"/api/settings", "put">>, {}, `${c.name} switched ${own ? "off" : "on"}.`);
    if (a?.settings) app.setSettings(a.settings);
    reload();
  };
  const fetchNow = async () => {
    setDone(null);
    const a = await fetchW.run<CryptoImportFetched>("POST", `/api/connectors/${c.id}/fetch`, undefined, {}, "Fetched.");
    if (a?.preview) setStage(a.preview);
    reload();
  };
  const configured = c.secret_fields.every((f) => c.credentials[f]);
  return (
    <li class="connector" data-exchange={c.id}>
      <div class="connector-head">
        <strong>{c.name}</strong>{" "}
        <button id={`exchange-${c.id}`} role="switch" aria-checked={own} class={`switch${own ? " on" : ""}`} disabled={switchW.busy} onClick={toggle} aria-label={`${c.name} switch`}>
          <span class="knob" aria-hidden="true" />
          <span class="switch-text">{own ? "On" : "Off"}</span>
        </button>
        {configured ? <Badge tone="ok">keys stored</Badge> : <Badge tone="muted">keys needed</Badge>}
        {c.last_fetch ? <span class="small" data-last-fetch={c.last_fetch.status}> Last fetch: {c.last_fetch.status === "failed" ? c.last_fetch.message : `${plural(c.last_fetch.rows ?? 0, "event")} staged`}.</span> : null}
      </div>
      <ErrorNote error={switchW.error} />
      {c.enabled && cryptoOn ? (
        <>
          <KeyForm c={c} onSaved={reload} />
          <Removal c={c} onRemoved={reload} />
          <div class="row-actions">
            <button class="btn" onClick={fetchNow} disabled={fetchW.busy || !configured} data-fetch={c.id}>{fetchW.busy ? "Fetching…" : "Fetch activity"}</button>
          </div>
          <div data-fetch-error={c.id}><ErrorNote error={fetchW.error} /></div>
          {done ? <p class="note ok" role="status" data-fetch-done={c.id}>{done}</p> : null}
          {stage ? <CryptoPreview key={stage.stage_id} c={c} stage={stage} onConfirmed={(r) => { setStage(null); setDone(`${r.applied} recorded in the crypto ledger; the next fetch starts after them.`); reload(); }} /> : null}
        </>
      ) : <Removal c={c} onRemoved={reload} />}
    </li>
  );
}

export function CryptoExchanges({ rows, reload }: { rows: ConnectorRow[]; reload: () => void }) {
  const app = useApp();
  if (!rows.length) return null;
  const cryptoOn = !!app.settings?.features?.crypto;
  return (
    <section aria-label="Crypto exchanges" data-exchanges>
      <h3>Crypto exchanges</h3>
      <p class="muted small">Read-only: trades, deposits and withdrawals land in the crypto ledger after you confirm them.</p>
      {/* Said once for all of them, not on every card. */}
      {!cryptoOn ? <p class="note off" data-crypto-off>Switch on Crypto in Settings → Features to use the exchange connectors below.</p> : null}
      <ul class="connectors">
        {rows.map((c) => <ExchangeItem key={c.id} c={c} reload={reload} />)}
      </ul>
    </section>
  );
}
