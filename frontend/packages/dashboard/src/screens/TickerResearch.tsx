import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { useApp } from "../context";
import { newIdempotencyKey, ApiError } from "../api";
import { FeatureOff, type Loaded, LoadState, useLoad } from "../components/data";
import { Badge, Check, Empty, ErrorNote, Field, Panel, SelectField, TextArea, useWrite } from "../components/ui";
import { CATALYST_STATUSES, CLAIMS, FACT_LISTS, LISTS, SCENARIOS, catalystNames, draftFieldNames, edited, editorErrors, evidenceOf, proposedThesis, replacesSentence, SET_BY_CONFIRM_ROWS, setByConfirm, textsOf, thesisChanges } from "../drafts";
import { KeystoreNote, keystoreMissing, useKeystore } from "../components/keystore";
import { localMinute, money, plural } from "../format";
import type { Analyzed, BriefConfirmed, BriefRefresh, ControlRoomSnapshot, Disclosure as DisclosureText, Draft, InferenceSummary as InferenceSummaryRead, OpenRouterSession, ProviderCredentials, ProviderModels, ProviderTest, RequestBody, ResearchThesisRead, Settings, SettingsSaved, TickerDraft } from "../api/types";

/**
 * Research a ticker with Ticker Intelligence (#/research/ticker): the AI and
 * data access the user allows (provider, model, key or Ollama address, web
 * research, live data, position context) with the disclosure of what leaves
 * the computer; the analysis of up to ten tickers, which can be cancelled;
 * each draft edited beside the service's field messages and confirmed into
 * the research ledger; a confirmed brief refreshed and compared; the
 * inference summary; and a draft entered by hand.
 */

const BASE = "/api/ticker-intelligence";
const PROVIDERS: Array<[string, string]> = [["ollama", "Ollama (this computer)"], ["openai", "OpenAI"], ["openrouter", "OpenRouter"]];
/** A provider's name as its makers write it ("ollama" → "Ollama"). */
const providerName = (id: unknown) => ({ ollama: "Ollama", openai: "OpenAI", openrouter: "OpenRouter" } as Record<string, string>)[String(id)] ?? String(id ?? "");
const WEB_PROVIDERS: Array<[string, string]> = [["openai", "OpenAI"], ["openrouter", "OpenRouter"]];

/**
 * A refused ticker is answered under its place in the list, counted from 0;
 * the form names it by what was typed, beside the tickers field.
 */
function tickersNamed(e: ApiError, sent: string[]): ApiError {
  const listed = Object.entries(e.fields).filter(([k]) => /^\d+$/.test(k));
  if (!listed.length) return e;
  const fields: Record<string, string> = Object.fromEntries(Object.entries(e.fields).filter(([k]) => !/^\d+$/.test(k)));
  fields.tickers = listed.map(([k, v]) => `${sent[Number(k)] ?? `Ticker ${Number(k) + 1}`}: ${v}`).join(" ");
  return new ApiError(e.status, e.kind, e.message, fields, e.feature);
}

export function TickerResearch() {
  const { settings } = useApp();
  if (settings && settings.features && settings.features.ai_research === false) {
    return (
      <Panel title="Research a ticker">
        <FeatureOff title="Ticker Intelligence" feature="ai_research" message={settings.edition?.left_out?.ai_research} />
      </Panel>
    );
  }
  return <Workbench />;
}

function Workbench() {
  const { client } = useApp();
  const [drafts, setDrafts] = useState<TickerDraft[]>([]);
  const [summaryTick, setSummaryTick] = useState(0);
  const [confirmed, setConfirmed] = useState(0);
  const [discardError, setDiscardError] = useState<ApiError | null>(null);
  const [discarded, setDiscarded] = useState<string | null>(null);
  // The run store keeps an analysis's drafts together: discarding drops them all.
  const discard = async () => {
    const id = drafts[0]?.request_id;
    if (!id) return;
    setDiscardError(null);
    try {
      await client.write("DELETE", `${BASE}/${encodeURIComponent(id)}`);
      setDiscarded(drafts.length === 1 ? "The draft was discarded; nothing was saved." : `The ${drafts.length} drafts were discarded; nothing was saved.`);
      setDrafts([]);
      setSummaryTick(summaryTick + 1);
    } catch (e) {
      setDiscardError(e instanceof ApiError ? e : new ApiError(0, "unexpected", String(e)));
    }
  };
  return (
    <div data-ticker-research>
      <Panel title="Research a ticker" id="research-ticker">
        <p class="muted">A language model drafts an evidence-cited brief for each ticker. Nothing is saved until you confirm a draft, and a draft never changes a position.</p>
      </Panel>
      <Access />
      <Analyze onDrafts={(d) => { setDrafts(d); setConfirmed(0); setDiscarded(null); setSummaryTick(summaryTick + 1); }} />
      {drafts.length && !confirmed ? (
        <div class="row-actions" data-discard>
          <button class="btn ghost" type="button" onClick={discard}>{drafts.length === 1 ? "Discard this draft" : `Discard these ${drafts.length} drafts`}</button>
        </div>
      ) : null}
      <ErrorNote error={discardError} />
      {discarded ? <p class="note ok" role="status">{discarded}</p> : null}
      {drafts.map((d, i) => <DraftEditor key={`${d.request_id}-${d.ticker}-${i}`} draft={d} onConfirmed={() => { setConfirmed((n) => n + 1); setSummaryTick((t) => t + 1); }} />)}
      <ConfirmedBriefs tick={summaryTick} />
      <ManualEntry />
      <InferenceSummary tick={summaryTick} />
    </div>
  );
}

// --- AI & Data Access -----------------------------------------------------------------

function Access() {
  const { settings, setSettings, client } = useApp();
  const saved: Partial<Settings["ticker_intelligence"]> = settings?.ticker_intelligence ?? {};
  const [f, setF] = useState({
    analysis_provider: saved.analysis_provider ?? "ollama",
    analysis_model: saved.analysis_model ?? "",
    ollama_base_url: saved.ollama_base_url ?? "",
    remote_ollama_confirmed: !!saved.remote_ollama_confirmed,
    public_web_enabled: !!saved.public_web_enabled,
    web_provider: saved.web_provider ?? "openrouter",
    web_model: saved.web_model ?? "",
    live_market_data_enabled: !!saved.live_market_data_enabled,
    include_position_context: !!saved.include_position_context,
  });
  const set = <K extends keyof typeof f>(k: K) => (v: (typeof f)[K]) => setF({ ...f, [k]: v });
  const creds = useLoad<ProviderCredentials>(`${BASE}/credentials`);
  const write = useWrite();
  const [models, setModels] = useState<ProviderModels["models"] | null>(null);
  const [modelsError, setModelsError] = useState<string | null>(null);
  const [disclosure, setDisclosure] = useState<DisclosureText | null>(null);

  const block = () => ({
    ai_assistance_enabled: true,
    analysis_provider: f.analysis_provider,
    analysis_model: f.analysis_model.trim() || null,
    ollama_base_url: f.ollama_base_url.trim() || null,
    remote_ollama_confirmed: f.remote_ollama_confirmed,
    public_web_enabled: f.public_web_enabled,
    web_provider: f.public_web_enabled ? f.web_provider : null,
    web_model: f.public_web_enabled ? f.web_model.trim() || null : null,
    live_market_data_enabled: f.live_market_data_enabled,
    include_position_context: f.include_position_context,
  });

  const save = async (e: Event) => {
    e.preventDefault();
    const answer = await write.run<SettingsSaved>("PUT", "/api/settings", { ticker_intelligence: block() }, {}, "Access saved.");
    if (!answer) return;
    if (answer.settings) setSettings(answer.settings);
    try {
      const b = block();
      const d = await client.write<{ disclosure: DisclosureText }>("POST", `${BASE}/disclosure`, {
        tickers: ["SAMPLE"], analysis_provider: b.analysis_provider, model: b.analysis_model ?? "-",
        public_web_enabled: b.public_web_enabled, web_provider: b.web_provider, web_model: b.web_model,
        live_market_data_enabled: b.live_market_data_enabled, include_position_context: b.include_position_context,
      });
      setDisclosure(d.disclosure);
    } catch {
      setDisclosure(null);
    }
  };

  const loadModels = async () => {
    setModelsError(null);
    try {
      // The address typed here is saved first, so the list comes from it.
      await client.write("PUT", "/api/settings", { ticker_intelligence: block() });
      const answer = await client.get<ProviderModels>(`${BASE}/providers/${f.analysis_provider}/models`);
      setModels(answer.models);
    } catch (e) {
      setModels(null);
      setModelsError(e instanceof ApiError ? e.message : String(e));
    }
  };

  const [tested, setTested] = useState<{ ok: boolean; text: string } | null>(null);
  const testConnection = async () => {
    setTested(null);
    try {
      // The test reads the saved access, so what is typed here is saved first.
      await client.write("PUT", "/api/settings", { ticker_intelligence: block() });
      const answer = await client.write<ProviderTest>("POST", `${BASE}/providers/${f.analysis_provider}/test`);
      setTested({ ok: true, text: connectionText(answer.connection) });
    } catch (e) {
      setTested({ ok: false, text: e instanceof ApiError ? e.message : String(e) });
    }
  };

  const keyed = f.analysis_provider !== "ollama";
  return (
    <Panel title="AI & Data Access" id="ai-access">
      <form onSubmit={save} data-form="ai-access">
        <SelectField label="Analysis provider" name="analysis_provider" value={f.analysis_provider} onChange={(v) => { set("analysis_provider")(v); setModels(null); }} options={PROVIDERS} errors={write.fields} />
        <Field label="Model" name="analysis_model" value={f.analysis_model} onInput={set("analysis_model")} errors={write.fields} hint="The model's exact name, as the provider lists it." />
        <div class="row-actions">
          <button class="btn secondary" type="button" onClick={loadModels}>List models</button>
          <button class="btn secondary" type="button" onClick={testConnection}>Test the connection</button>
        </div>
        {modelsError ? <p class="note error" role="alert">{modelsError}</p> : null}
        {tested ? <p class={`note ${tested.ok ? "ok" : "error"}`} role={tested.ok ? "status" : "alert"} data-connection-test>{tested.text}</p> : null}
        {models ? (
          models.length ? (
            <SelectField label="Installed or offered models" name="model_choice" value={f.analysis_model} onChange={set("analysis_model")} options={[["", "choose a model"], ...models.map((m): [string, string] => [m.id, m.name])]} />
          ) : <Empty>The provider lists no models.</Empty>
        ) : null}
        {keyed ? (
          <KeyEntry provider={f.analysis_provider} creds={creds} />
        ) : (
          <>
            <Field label="Ollama address" name="ollama_base_url" value={f.ollama_base_url} onInput={set("ollama_base_url")} errors={write.fields} placeholder="http://127.0.0.1:11434" hint="Leave empty for Ollama on this computer." />
            <Check label="I understand that an Ollama on another computer, or a cloud model, receives my prompt" checked={f.remote_ollama_confirmed} onChange={set("remote_ollama_confirmed")} />
          </>
        )}
        <Check label="Public web research" checked={f.public_web_enabled} onChange={set("public_web_enabled")} hint="A web provider looks the ticker up and returns cited sources." />
        {f.public_web_enabled ? (
          <>
            <SelectField label="Web provider" name="web_provider" value={f.web_provider} onChange={set("web_provider")} options={WEB_PROVIDERS} errors={write.fields} />
            <Field label="Web model" name="web_model" value={f.web_model} onInput={set("web_model")} errors={write.fields} />
          </>
        ) : null}
        <Check label="Live market data" checked={f.live_market_data_enabled} onChange={set("live_market_data_enabled")} hint="Fresh quotes of the tickers are cited as evidence (needs Market data switched on)." />
        <Check label="Include my position context" checked={f.include_position_context} onChange={set("include_position_context")} hint="Shares, cost basis, open options and your saved thesis of each ticker go to the provider with that ticker only." />
        <ErrorNote error={write.error} placed={["analysis_provider", "analysis_model", "ollama_base_url", "web_provider", "web_model"]} />
        {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
        <button class="btn" type="submit" disabled={write.busy}>Save access</button>
      </form>
      {disclosure ? <Disclosure d={disclosure} /> : null}
    </Panel>
  );
}

/** The answer of a connection test in words. */
function connectionText(c: ProviderTest["connection"]): string {
  const models = c.model_count === 1 ? "1 model" : `${c.model_count} models`;
  let text = `Connected: the provider offers ${models}.`;
  if (c.is_loopback === false) text += " This Ollama is on another computer.";
  if (c.selected_model) text += ` The saved model ${c.selected_model.model} is available and returns strict structured output.`;
  return text;
}

function Disclosure({ d }: { d: DisclosureText }) {
  return (
    <div class="note info" data-disclosure>
      <h3>What leaves this computer</h3>
      <ul class="plain-list">
        <li>Each ticker's prompt goes to {providerName(d.analysis_provider)}, model {d.model}.</li>
        <li>Other services: {d.retrieval_services.length ? d.retrieval_services.join(", ") : "none"}.</li>
        <li>Private fields: {d.private_fields_leaving_mac.length ? d.private_fields_leaving_mac.join(", ") : "none"}.</li>
      </ul>
    </div>
  );
}

function KeyEntry({ provider, creds }: { provider: string; creds: Loaded<ProviderCredentials> }) {
  const write = useWrite();
  const [key, setKey] = useState("");
  const status = creds.data?.credentials?.find((c) => c.provider === provider);
  const keystore = useKeystore();
  const env = provider === "openai" ? "QUILLMARROW_OPENAI_API_KEY" : "QUILLMARROW_OPENROUTER_API_KEY";
  const store = async () => {
    const answer = await write.run("PUT", `${BASE}/credentials/${provider}`, { credential: key } satisfies Draft<RequestBody<"/api/ticker-intelligence/credentials/{provider}", "put">>, {}, "Key stored.");
    if (answer) { setKey(""); creds.reload(); }
  };
  const remove = async () => {
    const answer = await write.run("DELETE", `${BASE}/credentials/${provider}`, undefined, {}, "The stored key was removed.");
    if (answer) creds.reload();
  };
  // A key from the environment is not the keystore's to remove.
  const removable = !!status?.configured && status.source !== "environment";
  return (
    <div class="key-entry" data-key-entry={provider}>
      <p data-key-status>
        {status?.configured ? <Badge tone="ok">Key configured ({status.source === "environment" ? "from the environment" : "in the keystore"})</Badge> : <Badge tone="warn">No key</Badge>}
      </p>
      {keystoreMissing(keystore) ? (
        <KeystoreNote keystore={keystore} what={provider}
          instead={`Until then, set ${env} in the environment before starting quillmarrow${provider === "openrouter" ? "; a key from the OpenRouter browser connection cannot be kept either." : "."}`} />
      ) : (
        <>
          <Field label="API key" name="credential" type="password" value={key} onInput={setKey} errors={write.fields} />
          <ErrorNote error={write.error} placed={["credential"]} />
          {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
          <div class="row-actions">
            <button class="btn secondary" type="button" onClick={store} disabled={write.busy || !key.trim()}>Store key</button>
            {removable ? <button class="btn ghost" type="button" onClick={remove} disabled={write.busy}>Remove the stored key</button> : null}
          </div>
          {provider === "openrouter" ? <OpenRouterConnect onConnected={creds.reload} /> : null}
        </>
      )}
    </div>
  );
}

function OpenRouterConnect({ onConnected }: { onConnected: () => void }) {
  const { client } = useApp();
  const [session, setSession] = useState<OpenRouterSession | null>(null);
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const poll = (id: string) => {
    timer.current = window.setTimeout(async () => {
      try {
        const s = await client.get<OpenRouterSession>(`${BASE}/oauth/openrouter/${encodeURIComponent(id)}`);
        setSession((old) => ({ ...old, ...s }));
        if (s.state === "pending") poll(id);
        else if (s.state === "connected") onConnected();
      } catch (e) {
        setError(e instanceof ApiError ? e.message : String(e));
      }
    }, 1500);
  };
  const start = async () => {
    setError(null);
    try {
      const s = await client.write<OpenRouterSession>("POST", `${BASE}/oauth/openrouter/start`);
      setSession(s);
      poll(s.session_id);
    } catch (e) {
      setError(e instanceof ApiError ? e.message : String(e));
    }
  };
  const cancel = async () => {
    if (!session) return;
    window.clearTimeout(timer.current);
    const s = await client.write<OpenRouterSession>("DELETE", `${BASE}/oauth/openrouter/${encodeURIComponent(session.session_id)}`);
    setSession((old) => ({ ...old, ...s }));
  };
  return (
    <div data-openrouter-connect>
      <div class="row-actions">
        <button class="btn secondary" type="button" onClick={start} disabled={session?.state === "pending"}>Connect OpenRouter in the browser</button>
        {session?.state === "pending" ? <button class="btn secondary" type="button" onClick={cancel}>Cancel connection</button> : null}
      </div>
      {session ? (
        <p role="status" data-oauth-state={session.state}>
          {session.message ?? "Waiting for OpenRouter authorization in your browser."}
          {session.state === "pending" && session.browser_opened === false ? <> Open this address yourself: <code>{session.authorization_url}</code></> : null}
        </p>
      ) : null}
      {error ? <p class="note error" role="alert">{error}</p> : null}
    </div>
  );
}

// --- Analysis ---------------------------------------------------------------------------

function Analyze({ onDrafts }: { onDrafts: (d: TickerDraft[]) => void }) {
  const { settings, client } = useApp();
  const saved: Partial<Settings["ticker_intelligence"]> = settings?.ticker_intelligence ?? {};
  const [tickers, setTickers] = useState("");
  const [notes, setNotes] = useState("");
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const sent = tickers.split(/[\s,;]+/).map((t) => t.trim()).filter(Boolean);
  const run = async (e: Event) => {
    e.preventDefault();
    const id = newIdempotencyKey();
    setError(null);
    setNote(null);
    setRunning(id);
    try {
      const answer = await client.write<Analyzed>("POST", `${BASE}/analyze`, {
        request_id: id,
        tickers: sent,
        analysis_provider: saved.analysis_provider,
        model: saved.analysis_model,
        public_web_enabled: !!saved.public_web_enabled,
        web_provider: saved.public_web_enabled ? saved.web_provider : null,
        web_model: saved.public_web_enabled ? saved.web_model : null,
        live_market_data_enabled: !!saved.live_market_data_enabled,
        include_position_context: !!saved.include_position_context,
        local_evidence: evidenceOf(notes),
      });
      if (!answer.drafts.length) setNote("The analysis was cancelled; no draft was kept.");
      onDrafts(answer.drafts);
    } catch (e) {
      setError(e instanceof ApiError ? tickersNamed(e, sent) : new ApiError(0, "unexpected", String(e)));
    } finally {
      setRunning(null);
    }
  };
  const cancel = async () => {
    if (!running) return;
    await client.write("POST", `${BASE}/${encodeURIComponent(running)}/cancel`);
    setNote("Cancelling: the analysis stops before its next ticker.");
  };
  return (
    <Panel title="Analyze tickers" id="analyze">
      <form onSubmit={run} data-form="analyze">
        <Field label="Tickers (up to ten, comma separated)" name="tickers" value={tickers} onInput={setTickers} errors={error?.fields} required />
        <TextArea label="Your own evidence (optional, one line each: TICKER: what you know)" name="local_evidence" value={notes} onInput={setNotes} errors={error?.fields} hint="Each line goes only with its own ticker's prompt, and the draft may cite it." />
        <ErrorNote error={error} placed={["tickers", "local_evidence"]} />
        {note ? <p class="note" role="status">{note}</p> : null}
        <div class="row-actions">
          <button class="btn" type="submit" disabled={!!running}>{running ? "Analyzing…" : "Analyze"}</button>
          {running ? <button class="btn secondary" type="button" onClick={cancel}>Cancel analysis</button> : null}
        </div>
      </form>
    </Panel>
  );
}

// --- The draft editor ------------------------------------------------------------------------

function DraftEditor({ draft, onConfirmed }: { draft: TickerDraft; onConfirmed: () => void }) {
  const [texts, setTexts] = useState<Record<string, string>>(() => textsOf(draft));
  const write = useWrite();
  const [result, setResult] = useState<BriefConfirmed["result"] | null>(null);
  // The stored thesis of this ticker, if any: a confirmation makes its next version.
  const stored = useLoad<ResearchThesisRead>(`/api/research/theses/${encodeURIComponent(draft.ticker)}`);
  const current = stored.data?.thesis ?? null;
  const set = (k: string) => (v: string) => setTexts({ ...texts, [k]: v });
  const names = draftFieldNames(draft);
  const errors = editorErrors(write.fields, names);
  // The service's own keys of the messages shown beside a field ("one_sentence_thesis.text") are not listed again.
  // A message of the whole draft, its evidence or its catalyst list has no input of its own and stays listed.
  const inputs = names.filter((n) => !["draft", "sources", "catalysts"].includes(n));
  const placed = Object.keys(write.fields).filter((k) => inputs.some((n) => k === n || k.startsWith(`${n}.`)));
  const reviewed = edited(draft, texts);
  const { client, setSnapshot } = useApp();
  const confirm = async () => {
    const answer = await write.run<BriefConfirmed>("POST", `${BASE}/confirm`, { draft: reviewed } satisfies Draft<RequestBody<"/api/ticker-intelligence/confirm">>, {}, "Saved to the research ledger.");
    if (answer) {
      setResult(answer.result);
      rememberBrief({ brief_id: answer.result.brief_id, ticker: draft.ticker, confirmed_at: new Date().toISOString() });
      onConfirmed();
      // The position pages show the research the control room carries: read it again now.
      client.get<ControlRoomSnapshot>("/api/control-room").then(setSnapshot).catch(() => undefined);
    }
  };
  const area = (k: string, label: string) => <TextArea key={k} label={label} name={k} value={texts[k]} onInput={set(k)} errors={errors} />;
  return (
    <Panel title={`Draft: ${draft.ticker}`} id={`draft-${draft.ticker}`}>
      <div data-draft={draft.ticker}>
        <p class="muted small">{providerName(draft.analysis_provider)} · {draft.returned_model} · {plural(draft.sources.length, "source")}{draft.usage?.total_tokens != null ? ` · ${draft.usage.total_tokens} tokens` : ""}</p>
        <h3>Thesis</h3>
        {CLAIMS.map(([k, label]) => area(k, label))}
        {LISTS.map(([k, label]) => area(k, label))}
        <h3>Scenarios</h3>
        {SCENARIOS.map(([k, label]) => (
          <div key={k} data-draft-scenario={k}>
            {area(`${k}.summary`, `${label}: summary`)}
            {area(`${k}.conditions`, `${label}: conditions (one per line)`)}
          </div>
        ))}
        <h3>Facts and questions</h3>
        {FACT_LISTS.map(([k, label]) => area(k, label))}
        <h3>Catalysts</h3>
        {draft.catalysts.length ? draft.catalysts.map((_, i) => {
          const n = catalystNames(i);
          return (
            <fieldset key={n.description} class="catalyst-edit" data-draft-catalyst={i}>
              <legend>Catalyst {i + 1}</legend>
              {area(n.description, "What happens")}
              <Field label="On" name={n.event_date} type="date" value={texts[n.event_date]} onInput={set(n.event_date)} errors={errors} hint="A catalyst without a date stays in the brief only." />
              <SelectField label="Status" name={n.status} value={texts[n.status]} onChange={set(n.status)} options={CATALYST_STATUSES} errors={errors} />
            </fieldset>
          );
        }) : <p class="muted">The draft names no catalyst.</p>}
        <h3>Evidence</h3>
        {draft.sources.length ? (
          <ul class="plain-list" data-draft-sources>
            {draft.sources.map((s) => <li key={s.evidence_id}>{s.title} ({s.publisher}) · {s.verification_state.replace(/_/g, " ")}{s.canonical_url ? <> · <code>{s.canonical_url}</code></> : null}</li>)}
          </ul>
        ) : <p class="muted">No evidence was cited; every claim is the model's interpretation.</p>}
        <h3>The model's confidence</h3>
        <dl class="inline-dl" data-draft-confidence>
          {CONFIDENCE.map(([k, label]) => <div key={k}><dt>{label}</dt><dd>{draft.confidence?.[k] ?? "unknown"}</dd></div>)}
        </dl>
        {draft.generation_warnings?.length ? (
          <ul class="plain-list" data-draft-warnings>{draft.generation_warnings.map((w: string) => <li key={w} class="note warn">{w}</li>)}</ul>
        ) : null}
        {result ? null : stored.data || stored.error ? <ConfirmPlan draft={reviewed} current={current} /> : <p class="muted" aria-busy="true">Looking for a stored {draft.ticker} thesis…</p>}
        <ErrorNote error={write.error} placed={placed} />
        {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
        <div class="row-actions">
          <button class="btn" type="button" onClick={confirm} disabled={write.busy || !!result}>Confirm and save</button>
        </div>
        {result ? <ConfirmedBrief result={result} ticker={draft.ticker} onAccepted={onConfirmed} /> : null}
      </div>
    </Panel>
  );
}

const CONFIDENCE: Array<[keyof TickerDraft["confidence"], string]> = [["thesis", "Thesis"], ["scenarios", "Scenarios"], ["risks", "Risks"], ["catalysts", "Catalysts"]];

/** Everything a confirmation writes into the research ledger, said before it is written. */
function ConfirmPlan({ draft, current }: { draft: TickerDraft; current: ResearchThesisRead["thesis"] | null }) {
  const thesis = proposedThesis(draft);
  const changes = current ? thesisChanges(current, draft) : [];
  return (
    <div class="note info" data-confirm-plan>
      <h3>Confirm saves</h3>
      <ul class="plain-list">
        <li data-plan="sources">{draft.sources.length ? `${plural(draft.sources.length, "new source")}, each unreviewed: ${draft.sources.map((s) => s.title).join("; ")}.` : "No source: the draft cites no evidence."}</li>
        {draft.catalysts.map((c, i) => (
          <li key={i} data-plan="catalyst">
            {c.event_date
              ? `A catalyst on ${c.event_date}, ${c.status === "completed" ? "resolved" : "upcoming"}: ${c.description.text}`
              : `Kept in the brief only, without a date: ${c.description.text}`}
          </li>
        ))}
        <li data-plan="thesis">
          {current
            ? replacesSentence(draft.ticker, current.version)
            : `A new thesis for ${draft.ticker}, version 1, on your watchlist (decision: ${thesis.decision_state.replace(/_/g, " ")}).`}
        </li>
        <li data-plan="brief">The brief itself, with every field above, its facts and questions, and the confidence the model gave.</li>
      </ul>
      <div data-set-by-confirm>
        <h3>Set by Confirm on its own</h3>
        <p class="small">These are not taken from the draft above and cannot be edited here; change them afterwards in the <a href={`#/research/theses/${encodeURIComponent(draft.ticker)}`}>{draft.ticker} thesis's own form</a>.</p>
        <ul class="plain-list">{setByConfirm(draft).map(([label, value]) => <li key={label}><strong>{label}:</strong> {value}</li>)}</ul>
      </div>
      {changes.length ? (
        <div class="table-wrap"><table class="data" data-thesis-changes>
          <caption>What the new version changes</caption>
          <thead><tr><th scope="col">Field</th><th scope="col">Now</th><th scope="col">After Confirm</th><th scope="col">From</th></tr></thead>
          <tbody>{changes.map(([label, before, after]) => <tr key={label}><th scope="row">{label}</th><td>{before}</td><td>{after}</td><td class="small">{SET_BY_CONFIRM_ROWS.has(label) ? "set by Confirm" : "your edits above"}</td></tr>)}</tbody>
        </table></div>
      ) : null}
    </div>
  );
}

function ConfirmedBrief({ result, ticker, onAccepted }: { result: BriefConfirmed["result"]; ticker: string; onAccepted?: () => void }) {
  const { settings, client, setSnapshot } = useApp();
  const saved: Partial<Settings["ticker_intelligence"]> = settings?.ticker_intelligence ?? {};
  const [refresh, setRefresh] = useState<BriefRefresh | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const accept = useWrite();
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      setRefresh(await client.write<BriefRefresh>("POST", `${BASE}/refresh`, {
        brief_id: result.brief_id,
        request: { request_id: newIdempotencyKey(), tickers: [ticker], analysis_provider: saved.analysis_provider, model: saved.analysis_model },
      }));
    } catch (e) {
      setError(e instanceof ApiError ? e : new ApiError(0, "unexpected", String(e)));
    } finally {
      setBusy(false);
    }
  };
  const c = refresh?.comparison;
  // Accepting a refresh confirms its draft: the stored thesis gets its next version.
  const stored = useLoad<ResearchThesisRead>(c ? `/api/research/theses/${encodeURIComponent(ticker)}` : null);
  return (
    <div data-confirmed-brief={result.brief_id}>
      <p>Saved: {plural(result.source_ids.length, "source")}, {plural(result.catalyst_ids.length, "catalyst")} and the thesis. <a href={`#/research/theses/${encodeURIComponent(ticker)}`}>Open the {ticker} thesis</a></p>
      <div class="row-actions"><button class="btn secondary" type="button" onClick={run} disabled={busy}>{busy ? "Refreshing…" : "Refresh and compare"}</button></div>
      <ErrorNote error={error} />
      {c ? (
        <div data-comparison>
          <h3>What changed</h3>
          <ul class="plain-list">
            <li>Thesis: {c.changed_thesis ? `${c.previous_thesis} → ${c.proposed_thesis}` : "unchanged"}</li>
            <li>New evidence: {c.new_evidence_ids.length}; removed or stale: {c.removed_or_stale_evidence_ids.length}</li>
            <li>Risks added: {c.added_risks.join("; ") || "none"}; removed: {c.removed_risks.join("; ") || "none"}</li>
            <li>Catalysts added: {c.added_catalysts.join("; ") || "none"}; removed: {c.removed_catalysts.join("; ") || "none"}</li>
          </ul>
          {accept.done ? null : stored.data || stored.error ? <ConfirmPlan draft={refresh.draft} current={stored.data?.thesis ?? null} /> : null}
          <ErrorNote error={accept.error} />
          {accept.done ? <p class="note ok" role="status">{accept.done}</p> : null}
          <button class="btn" type="button" disabled={accept.busy || !!accept.done} onClick={async () => {
            const a = await accept.run<{ result: BriefConfirmed["result"] }>("POST", `${BASE}/refresh/accept`, { brief_id: refresh.brief_id, refresh_id: refresh.refresh_id, draft: refresh.draft } satisfies Draft<RequestBody<"/api/ticker-intelligence/refresh/accept">>, {}, "Refresh accepted.");
            if (a?.result?.brief_id) {
              rememberBrief({ brief_id: a.result.brief_id, ticker, confirmed_at: new Date().toISOString() });
              onAccepted?.();
              client.get<ControlRoomSnapshot>("/api/control-room").then(setSnapshot).catch(() => undefined);
            }
          }}>Accept the refresh</button>
        </div>
      ) : null}
    </div>
  );
}

// --- Confirmed briefs --------------------------------------------------------------------

/** A brief confirmed in this window, remembered so it can be opened again. */
interface RememberedBrief { brief_id: string; ticker: string; confirmed_at: string }
const BRIEFS_KEY = "quillmarrow.confirmed-briefs";

function rememberedBriefs(): RememberedBrief[] {
  try {
    const v = JSON.parse(window.localStorage.getItem(BRIEFS_KEY) ?? "[]");
    return Array.isArray(v) ? v.filter((b) => b && typeof b.brief_id === "string" && typeof b.ticker === "string") : [];
  } catch {
    return [];
  }
}

function rememberBrief(b: RememberedBrief): void {
  try {
    const rest = rememberedBriefs().filter((x) => x.brief_id !== b.brief_id);
    window.localStorage.setItem(BRIEFS_KEY, JSON.stringify([b, ...rest].slice(0, 200)));
  } catch {
    // A window that keeps nothing lists nothing; the brief itself is in the research ledger.
  }
}

/** The briefs confirmed here, newest first, each opening its draft, its sources and a refresh. */
function ConfirmedBriefs({ tick }: { tick: number }) {
  const briefs = useMemo(() => rememberedBriefs(), [tick]);
  const [open, setOpen] = useState<string | null>(null);
  if (!briefs.length) return null;
  return (
    <Panel title="Confirmed briefs" id="confirmed-briefs">
      <ul class="plain-list" data-confirmed-briefs>
        {briefs.map((b) => (
          <li key={b.brief_id} data-brief={b.brief_id}>
            <strong>{b.ticker}</strong> <span class="muted">confirmed <time dateTime={b.confirmed_at}>{localMinute(b.confirmed_at)}</time></span>{" "}
            <button class="btn small" type="button" aria-expanded={open === b.brief_id} onClick={() => setOpen(open === b.brief_id ? null : b.brief_id)}>{open === b.brief_id ? "Close" : "Open"}</button>
            {open === b.brief_id ? <BriefView id={b.brief_id} ticker={b.ticker} /> : null}
          </li>
        ))}
      </ul>
    </Panel>
  );
}

function BriefView({ id, ticker }: { id: string; ticker: string }) {
  const load = useLoad<{ brief: { id: string; confirmed_at: string; draft: TickerDraft; source_ids: string[]; thesis_id: string; catalyst_ids: string[] } }>(`${BASE}/briefs/${encodeURIComponent(id)}`);
  return (
    <LoadState load={load} what="This brief" missing={<>This brief is no longer in the research ledger.</>}>
      {() => {
        const b = load.data!.brief;
        const d = b.draft;
        return (
          <div class="brief" data-brief-view={b.id}>
            <p>{d.one_sentence_thesis?.text}</p>
            <dl class="inline-dl">
              <div><dt>Time horizon</dt><dd>{d.time_horizon?.text}</dd></div>
              <div><dt>Drivers</dt><dd>{(d.key_drivers ?? []).map((c) => c.text).join("; ")}</dd></div>
              <div><dt>Risks</dt><dd>{(d.material_risks ?? []).map((c) => c.text).join("; ")}</dd></div>
              <div><dt>What would prove it wrong</dt><dd>{(d.invalidation_events ?? []).map((c) => c.text).join("; ")}</dd></div>
            </dl>
            <h4>Its sources</h4>
            {b.source_ids.length ? (
              <ul class="plain-list">{b.source_ids.map((sid, i) => <li key={sid}><a href={`#/research/sources/${encodeURIComponent(sid)}`}>{d.sources?.[i]?.title ?? "Source"}</a></li>)}</ul>
            ) : <p class="muted">It cited no evidence.</p>}
            <p><a href={`#/research/theses/${encodeURIComponent(ticker)}`}>Open the {ticker} thesis</a></p>
            <ConfirmedBrief result={{ brief_id: b.id, source_ids: b.source_ids, thesis_id: b.thesis_id, catalyst_ids: b.catalyst_ids, audit_ids: [] }} ticker={ticker} />
          </div>
        );
      }}
    </LoadState>
  );
}

// --- Advanced manual entry -------------------------------------------------------------

function ManualEntry() {
  const write = useWrite();
  const [text, setText] = useState("");
  const [parseError, setParseError] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    let draft: unknown;
    try {
      draft = JSON.parse(text);
      setParseError(null);
    } catch {
      setParseError("The draft is not valid JSON.");
      return;
    }
    await write.run("POST", `${BASE}/confirm`, { draft }, {}, "Saved to the research ledger.");
  };
  const fields = Object.entries(write.fields);
  return (
    <details class="panel" data-manual-entry>
      <summary><h2 class="inline">Advanced manual entry</h2></summary>
      <form onSubmit={submit} data-form="manual-draft">
        <TextArea label="Draft (JSON, every field of a Ticker Intelligence draft)" name="manual_draft" value={text} onInput={setText} />
        {parseError ? <p class="note error" role="alert">{parseError}</p> : null}
        {fields.length ? (
          <ul class="field-list" data-draft-refusals>
            {fields.map(([k, v]) => <li key={k}><code>{k}</code>: {v}</li>)}
          </ul>
        ) : <ErrorNote error={write.error} />}
        {write.done ? <p class="note ok" role="status">{write.done}</p> : null}
        <button class="btn" type="submit" disabled={write.busy}>Confirm and save</button>
      </form>
    </details>
  );
}

// --- What was spent -------------------------------------------------------------------------

/** A provider's cost in dollars and cents; "—" before any cost is known, and a fraction of a cent said so. */
function costText(usd: unknown): string {
  const n = Number(usd);
  if (!Number.isFinite(n) || n === 0) return "—";
  if (n < 0.01) return "less than $0.01";
  return money(n, "USD");
}

function InferenceSummary({ tick }: { tick: number }) {
  const load = useLoad<InferenceSummaryRead>(`${BASE}/inference-summary`);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) { first.current = false; return; }
    load.reload();
  }, [tick]);
  return (
    <Panel title="Inference summary" id="inference-summary">
      <LoadState load={load} what="The inference summary">
        {() => {
          const s = load.data!.summary;
          const v = load.data!.task_value;
          return (
            <dl class="inline-dl" data-inference-summary>
              <div><dt>Completed briefs</dt><dd data-count="successful">{s.successful_tasks}</dd></div>
              <div><dt>Tokens</dt><dd>{s.total_tokens}</dd></div>
              <div><dt>Known cost</dt><dd data-known-cost>{costText(s.known_cost_usd)}</dd></div>
              <div><dt>Briefs without a known cost</dt><dd>{s.unpriced_successful_tasks}</dd></div>
              <div><dt>Briefs you confirmed</dt><dd>{v.operator_confirmed_useful_tasks}</dd></div>
            </dl>
          );
        }}
      </LoadState>
    </Panel>
  );
}
