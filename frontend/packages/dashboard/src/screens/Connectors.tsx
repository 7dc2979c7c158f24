// Settings → Connectors: each broker connector with its switch, the keys it
// needs (stored in the system keystore, never shown back), removal with a
// confirmation, and a fetch that ends in the same history preview as a CSV
// import: rows it cannot record can be set aside or put back, and the page
// is confirmed through the ordinary import confirmation. A broker that signs
// in through the browser (Saxo, Schwab) takes its app's keys here, then "Sign
// in" opens the broker's page in the system browser (the window hands a new
// window to the system) and the user pastes back the address the browser was
// sent to; the tokens go straight to the keystore and are never shown.

import { useState } from "preact/hooks";
import { useApp } from "../context";
import { LoadState, useLoad } from "../components/data";
import { Badge, ErrorNote, Field, useWrite } from "../components/ui";
import { confirmState, historyEvent, statusLabel, statusTone, type StageRow } from "../imports";
import { CryptoExchanges } from "./CryptoExchanges";
import { KeystoreNote, keystoreMissing, useKeystore } from "../components/keystore";
import { plural } from "../format";
import type { Answer, ConnectorFetched, ConnectorFetchPreview, ConnectorRow, Connectors as ConnectorsRead, Draft, RequestBody, SettingsSaved } from "../api/types";

// The fields the user types: a browser sign-in writes the others itself.
function typedFields(c: ConnectorRow): string[] {
  const signedIn = c.signed_in_fields ?? [];
  return c.secret_fields.filter((f) => !signedIn.includes(f));
}

/**
 * Each key field under the name the broker's or exchange's own site gives it
 * (where the keys are made); the field's code where no site name is known.
 */
const KEY_FIELD_NAMES: Record<string, Record<string, string>> = {
  alpaca: { key_id: "API Key ID", secret_key: "Secret Key" },
  ibkr_flex: { token: "Flex Web Service token", query_id: "Flex Query ID" },
  tradier: { token: "Access Token", account_id: "Account Number" },
  tastytrade: { client_secret: "Client Secret", refresh_token: "Refresh Token", account_number: "Account Number" },
  trading212: { api_key: "API Key ID", api_secret: "API Secret" },
  schwab: { client_id: "App Key", client_secret: "Secret", account_number: "Account Number" },
  saxo: { app_key: "App Key" },
  coinbase: { api_key: "API key name", api_secret: "Private key" },
  kraken: { api_key: "API Key", api_secret: "Private Key" },
  bybit_eu: { api_key: "API Key", api_secret: "API Secret" },
  okx_eea: { api_key: "API key", api_secret: "Secret key", password: "Passphrase" },
  cryptocom: { api_key: "API Key", api_secret: "Secret Key" },
  revolut_x: { api_key: "API key", private_key: "Private key" },
};
KEY_FIELD_NAMES.alpaca_paper = KEY_FIELD_NAMES.alpaca;
KEY_FIELD_NAMES.trading212_demo = KEY_FIELD_NAMES.trading212;
KEY_FIELD_NAMES.saxo_sim = KEY_FIELD_NAMES.saxo;

/** The label of a key field: the name the broker or exchange gives it on its own site. */
export function keyFieldLabel(connectorId: string, field: string): string {
  const name = KEY_FIELD_NAMES[connectorId]?.[field];
  return name ?? field.replace(/_/g, " ");
}

// Opens the address in the system browser: the window never opens a new
// window inside the program but hands it to the system. Where the click's
// permission to open a window has lapsed, the link under the form does it.
function openInBrowser(url: string) {
  window.open(url, "_blank", "noopener,noreferrer");
}

function SignIn({ c, onSignedIn }: { c: ConnectorRow; onSignedIn: () => void }) {
  const startW = useWrite();
  const finishW = useWrite();
  const [started, setStarted] = useState<{ authorize_url: string; callback_url: string } | null>(null);
  const [pasted, setPasted] = useState("");
  // The sign-in's tokens go to the keystore: without one the key form says so.
  if (keystoreMissing(useKeystore())) return null;
  const start = async () => {
    const a = await startW.run<Answer<"/api/connectors/{connector_id}/sign-in", "post">>("POST", `/api/connectors/${c.id}/sign-in`, undefined, {});
    if (a?.authorize_url) {
      setStarted({ authorize_url: a.authorize_url, callback_url: a.callback_url });
      setPasted("");
      openInBrowser(a.authorize_url);
    }
  };
  const finish = async (e: Event) => {
    e.preventDefault();
    const a = await finishW.run<Answer<"/api/connectors/{connector_id}/sign-in/finish", "post">>("POST", `/api/connectors/${c.id}/sign-in/finish`, { redirected_url: pasted.trim() } satisfies RequestBody<"/api/connectors/{connector_id}/sign-in/finish">, {}, "Signed in.");
    if (a?.signed_in) {
      setStarted(null);
      setPasted("");
      onSignedIn();
    }
  };
  const until = c.sign_in?.refresh_expires_at;
  return (
    <div class="sign-in" data-sign-in={c.id}>
      <p class="small" data-signed-in={until ? "yes" : "no"}>{until ? `Signed in until ${until}.` : `Not signed in to ${c.name} yet.`}</p>
      <div class="row-actions">
        <button class="btn" onClick={start} disabled={startW.busy} data-start-sign-in={c.id}>Sign in</button>
      </div>
      <div data-sign-in-error={c.id}><ErrorNote error={startW.error} /></div>
      {started ? (
        <form noValidate onSubmit={finish} class="inline-form-row" aria-label={`${c.name} sign-in`} data-finish-form={c.id}>
          <p class="small">
            <a href={started.authorize_url} target="_blank" rel="noopener noreferrer" data-authorize-link={c.id}>Open {c.name}'s sign-in page in your browser</a>{" "}
            if it did not open. After signing in, copy the address the browser lands on (it starts with {started.callback_url}; the page itself may not load) and paste it here.
          </p>
          <Field label="Address the browser landed on" name="redirected_url" errors={finishW.fields} value={pasted} onInput={setPasted} type="url" placeholder={`${started.callback_url}?code=…`} />
          <button class="btn primary" type="submit" disabled={finishW.busy || !pasted.trim()}>Finish sign-in</button>
          <div data-finish-error={c.id}><ErrorNote error={finishW.error} placed={["redirected_url"]} /></div>
        </form>
      ) : null}
      <p class="muted small" role="status">{finishW.done ?? ""}</p>
    </div>
  );
}

// Without a keystore, where the keys cannot be kept: no field to type one in.
const WITHOUT_KEYSTORE: Record<string, string> = {
  broker: "Until then, import the broker's CSV export through Import.",
  crypto_exchange: "Until then, record the coins' trades by hand on the Crypto screen.",
};

export function KeyForm({ c, onSaved }: { c: ConnectorRow; onSaved: () => void }) {
  const w = useWrite();
  const [values, setValues] = useState<Record<string, string>>({});
  const keystore = useKeystore();
  if (keystoreMissing(keystore)) {
    return <KeystoreNote keystore={keystore} what={c.id} instead={WITHOUT_KEYSTORE[c.kind] ?? WITHOUT_KEYSTORE.broker} />;
  }
  const save = async (e: Event) => {
    e.preventDefault();
    const secrets: Record<string, string> = {};
    for (const f of typedFields(c)) if ((values[f] ?? "").trim()) secrets[f] = values[f];
    if (!Object.keys(secrets).length) return;
    const a = await w.run("POST", `/api/connectors/${c.id}/credentials`, { secrets } satisfies RequestBody<"/api/connectors/{connector_id}/credentials">, {}, "Keys saved in the system keystore.");
    if (a) {
      setValues({});
      onSaved();
    }
  };
  return (
    <form noValidate onSubmit={save} class="inline-form-row" aria-label={`${c.name} keys`} data-key-form={c.id}>
      {typedFields(c).map((f) => (
        <Field key={f} label={keyFieldLabel(c.id, f)} name={f} errors={w.fields} value={values[f] ?? ""} onInput={(v) => setValues({ ...values, [f]: v })} type="password" hint={c.credentials[f] ? "Stored. Type a new value to replace it." : "Not stored yet."} />
      ))}
      <button class="btn" type="submit" disabled={w.busy}>Save keys</button>
      <div data-key-error={c.id}><ErrorNote error={w.error} placed={typedFields(c)} /></div>
      <p class="muted small" role="status">{w.done ?? ""}</p>
    </form>
  );
}

export function Removal({ c, onRemoved }: { c: ConnectorRow; onRemoved: () => void }) {
  const w = useWrite();
  const [asking, setAsking] = useState(false);
  if (!Object.values(c.credentials).some(Boolean)) return null;
  const remove = async () => {
    const a = await w.run("DELETE", `/api/connectors/${c.id}/credentials`, undefined, { confirmRecord: c.id }, "Keys removed.");
    if (a) {
      setAsking(false);
      onRemoved();
    }
  };
  return (
    <div class="row-actions">
      {asking ? (
        <>
          <p role="alert">Remove every key of {c.name} from the keystore? Fetched history stays.</p>
          <button class="btn danger" onClick={remove} disabled={w.busy} data-confirm-remove={c.id}>Remove the keys</button>
          <button class="btn" onClick={() => setAsking(false)}>Keep them</button>
        </>
      ) : <button class="btn" onClick={() => setAsking(true)} data-remove={c.id}>Remove keys…</button>}
      <ErrorNote error={w.error} />
    </div>
  );
}

function FetchedPreview({ c, stage, onChanged, onConfirmed }: { c: ConnectorRow; stage: ConnectorFetchPreview; onChanged: () => void; onConfirmed: (text: string) => void }) {
  const rowW = useWrite();
  const confirmW = useWrite();
  const state = confirmState(stage);
  const setAside = async (row: StageRow, reason: string) => {
    const a = await rowW.run("POST", `/api/connectors/${c.id}/set-aside`, { stage_id: stage.stage_id, row_number: row.row_number, reason } satisfies RequestBody<"/api/connectors/{connector_id}/set-aside">, {}, "Row set aside. Fetch again to see the page without it.");
    if (a) onChanged();
  };
  const putBack = async (row: StageRow) => {
    const a = await rowW.run("POST", `/api/connectors/${c.id}/put-back`, { account_id: row.account_id, event_id: row.event_id } satisfies Draft<RequestBody<"/api/connectors/{connector_id}/put-back">>, {}, "Row put back.");
    if (a) onChanged();
  };
  const confirm = async () => {
    if (await confirmW.run("POST", "/api/import/confirm", { stage_id: stage.stage_id } satisfies RequestBody<"/api/import/confirm">)) onConfirmed("The fetched history is recorded; the next fetch starts from its newest day.");
  };
  return (
    <section class="connector-preview" data-connector-preview={c.id} aria-label={`${c.name} preview`}>
      <p class="muted small">Fetched from {c.name}. Nothing has been written yet.</p>
      {(stage.notices ?? []).map((n, i) => <p class="note review" role="status" key={i}>{n}</p>)}
      {(stage.broker_notes ?? []).map((n, i) => <p class="note" role="status" key={`b${i}`} data-broker-note>{n}</p>)}
      <div class="table-wrap"><table class="data">
        <thead><tr><th>Row</th><th>Ticker</th><th>Event</th><th>Day</th><th>Status</th><th /></tr></thead>
        <tbody>
          {stage.rows.map((row) => (
            <tr key={row.row_number} data-row={row.row_number} data-status={row.status}>
              <td>{row.row_number}</td>
              <td>{row.ticker ?? ""}</td>
              <td>{row.event_type ?? historyEvent(row)?.event_type ?? ""}</td>
              <td>{row.event_date ?? historyEvent(row)?.event_date ?? ""}</td>
              <td><Badge tone={statusTone(row.status)}>{statusLabel(row.status)}</Badge> <span class="small">{row.message}</span></td>
              <td>
                {row.status === "invalid" || row.status === "needs_input" ? (
                  <>
                    <button class="btn small" onClick={() => setAside(row, "recorded_by_hand")} disabled={rowW.busy} data-set-aside="recorded_by_hand">I recorded it by hand</button>{" "}
                    <button class="btn small" onClick={() => setAside(row, "not_needed")} disabled={rowW.busy} data-set-aside="not_needed">Not needed</button>
                  </>
                ) : row.status === "set_aside" ? <button class="btn small" onClick={() => putBack(row)} disabled={rowW.busy} data-put-back>Put back</button> : null}
              </td>
            </tr>
          ))}
        </tbody>
      </table></div>
      {stage.broker_positions?.length ? <p class="small" data-broker-positions>The broker reports holding: {stage.broker_positions.map((p) => `${p.symbol} ${p.quantity}`).join(", ")} (shown only, never imported).</p> : null}
      <ErrorNote error={rowW.error} />
      <p class="muted small" role="status">{rowW.done ?? ""}</p>
      {state.can ? (
        <div class="row-actions">
          <p>{state.text}</p>
          <button class="btn primary" onClick={confirm} disabled={confirmW.busy} data-confirm-fetch={c.id}>{confirmW.busy ? "Importing…" : "Confirm the import"}</button>
        </div>
      ) : <p class="note review" role="status" data-confirm-blocked={state.reason}>{state.reason === "blocked" ? "Rows marked above block this page. Set them aside (or record them by hand and set them aside), then fetch again." : state.text}</p>}
      <ErrorNote error={confirmW.error} />
    </section>
  );
}

function ConnectorItem({ c, reload }: { c: ConnectorRow; reload: () => void }) {
  const app = useApp();
  const switchW = useWrite();
  const fetchW = useWrite();
  const [stage, setStage] = useState<ConnectorFetchPreview | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const toggle = async () => {
    const a = await switchW.run<SettingsSaved>("PUT", "/api/settings", { connector_switches: { [c.id]: !c.enabled } } satisfies Draft<RequestBody<"/api/settings", "put">>, {}, `${c.name} switched ${c.enabled ? "off" : "on"}.`);
    if (a?.settings) app.setSettings(a.settings);
    reload();
  };
  const fetchNow = async () => {
    setDone(null);
    // The fetch answers a history preview, read as the import screens read every stage.
    const a = await fetchW.run<ConnectorFetched>("POST", `/api/connectors/${c.id}/fetch`, undefined, {}, "Fetched.");
    if (a?.preview) setStage(a.preview);
    reload();
  };
  const configured = c.secret_fields.every((f) => c.credentials[f]);
  return (
    <li class="connector" data-connector={c.id}>
      <div class="connector-head">
        <strong>{c.name}</strong>{" "}
        <button id={`conn-${c.id}`} role="switch" aria-checked={c.enabled} class={`switch${c.enabled ? " on" : ""}`} disabled={switchW.busy} onClick={toggle} aria-label={`${c.name} switch`}>
          <span class="knob" aria-hidden="true" />
          <span class="switch-text">{c.enabled ? "On" : "Off"}</span>
        </button>
        {configured ? <Badge tone="ok">keys stored</Badge> : <Badge tone="muted">keys needed</Badge>}
        {c.last_fetch ? <span class="small" data-last-fetch={c.last_fetch.status}> Last fetch: {c.last_fetch.status === "failed" ? c.last_fetch.message : `${plural(c.last_fetch.rows ?? 0, "row")} staged`}.</span> : null}
      </div>
      <ErrorNote error={switchW.error} />
      {c.enabled ? (
        <>
          <KeyForm c={c} onSaved={reload} />
          {c.sign_in !== undefined && c.sign_in !== null ? <SignIn c={c} onSignedIn={reload} /> : null}
          <Removal c={c} onRemoved={reload} />
          <div class="row-actions">
            <button class="btn" onClick={fetchNow} disabled={fetchW.busy || !configured} data-fetch={c.id}>{fetchW.busy ? "Fetching…" : "Fetch history"}</button>
          </div>
          {fetchW.busy && c.id === "trading212" ? <p class="note" role="status" data-fetch-pace>Trading 212 answers six order-history requests a minute, so a first fetch of a long history takes a few minutes (about ten seconds for every fifty orders).</p> : null}
          <div data-fetch-error={c.id}><ErrorNote error={fetchW.error} /></div>
          {done ? <p class="note ok" role="status" data-fetch-done={c.id}>{done}</p> : null}
          {stage ? <FetchedPreview key={stage.stage_id} c={c} stage={stage} onChanged={fetchNow} onConfirmed={(t) => { setStage(null); setDone(t); reload(); }} /> : null}
        </>
      ) : <Removal c={c} onRemoved={reload} />}
    </li>
  );
}

// The listing reads no key of a keystore that did not answer its check: it
// says so, since every key then shows as not stored.
function KeystoreUnanswered({ keystore }: { keystore: ConnectorsRead["keystore"] }) {
  if (!keystore || keystore.available || keystore.reason !== "no_keeper") return null;
  return (
    <p class="note review" role="note" data-keystore-unanswered>
      {keystore.message} Until it answers, which keys are stored cannot be told, so every key shows as not stored.
    </p>
  );
}

export function Connectors() {
  const load = useLoad<ConnectorsRead>("/api/connectors");
  return (
    <LoadState load={load} what="The connectors">
      {() => (
        <>
          <KeystoreUnanswered keystore={load.data!.keystore} />
          <ul class="connectors" data-connectors>
            {load.data!.connectors.filter((c) => c.kind === "broker").map((c) => <ConnectorItem key={c.id} c={c} reload={load.reload} />)}
          </ul>
          <CryptoExchanges rows={load.data!.connectors.filter((c) => c.kind === "crypto_exchange")} reload={load.reload} />
        </>
      )}
    </LoadState>
  );
}
