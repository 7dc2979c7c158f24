import { useState } from "preact/hooks";
import { useApp } from "../context";
import { LoadState, useLoad } from "../components/data";
import { Badge, Check, ErrorNote, Field, Panel, SelectField, useWrite } from "../components/ui";
import { Connectors } from "./Connectors";
import type { Answer, NotificationAgent, Settings as SettingsRecord, SettingsRead, SettingsSaved } from "../api/types";

const APPEARANCE: Array<[keyof SettingsRecord["appearance"], string, Array<[string, string]>]> = [
  ["mode", "Color mode", [["system", "Follow the system"], ["light", "Light"], ["dark", "Dark"], ["paper", "Paper"]]],
  ["accent", "Accent", [["emerald", "Emerald"], ["navy", "Navy"], ["plum", "Plum"], ["cobalt", "Cobalt"]]],
  ["density", "Density", [["comfortable", "Comfortable"], ["compact", "Compact"]]],
  ["text_scale", "Text size", [["standard", "Standard"], ["large", "Large"]]],
];

const FEATURES: Array<[keyof SettingsRecord["features"], string, string]> = [
  ["market_data", "Market data", "Fetch the share prices of the tickers you hold; option prices stay as you enter them."],
  ["ai_research", "Ticker Intelligence", "Language-model analysis of tickers you choose."],
  ["notifications", "Notifications", "A daily check that tells you about coming expiries."],
  ["crypto", "Crypto", "A ledger of coin holdings beside the wheel."],
  ["connectors", "Connectors", "Read-only fetches from your broker, always previewed first."],
  ["mobile_link", "Phone link", "Send entries and photos from a paired phone."],
];

function Switch({ id, label, hint, on, disabled, onToggle }: { id: string; label: string; hint: string; on: boolean; disabled: boolean; onToggle: () => void }) {
  return (
    <li class={disabled && !on ? "left-out" : ""}>
      <div>
        <label for={id}><strong>{label}</strong></label>
        <p class="hint" id={`${id}-hint`}>{hint}</p>
      </div>
      <button id={id} role="switch" aria-checked={on} aria-describedby={`${id}-hint`} class={`switch${on ? " on" : ""}`} disabled={disabled} onClick={onToggle}>
        <span class="knob" aria-hidden="true" />
        <span class="switch-text">{on ? "On" : "Off"}</span>
      </button>
    </li>
  );
}

/**
 * The service's disclosure as this computer's user reads it: the computer
 * named as it is, and no word of how releases are checked.
 */
export function forThisComputer(text: string): string {
  return text
    .replace(/\bthis Mac\b/g, "this computer")
    .replace(/;?\s*option values remain manual unless[^.]*\./i, ". Option values stay as you enter them as marks.");
}

function capabilitiesText(c: SettingsRead["market_data_capabilities"]): string {
  const spot = c.spot ? "Share prices can be fetched." : "Share prices are not fetched.";
  const chains = c.option_chains ? "Option prices can be fetched." : "Option prices, implied volatility and Greeks are not fetched: enter them as a mark on the position.";
  return `${spot} ${chains}`;
}

function DailyCheck() {
  const load = useLoad<NotificationAgent>("/api/notifications/agent");
  const w = useWrite();
  const agent: Partial<NotificationAgent["agent"]> = load.data?.agent ?? {};
  const os: Partial<NotificationAgent["os_notifications"]> = load.data?.os_notifications ?? {};
  const act = async (action: "install" | "uninstall") => {
    const a = await w.run<Answer<"/api/notifications/agent", "post">>("POST", "/api/notifications/agent", { action }, {}, action === "install" ? "Daily check scheduled." : "Daily check removed.");
    if (a?.agent) load.set({ ...load.data!, agent: a.agent });
  };
  const supported = agent.eligible || agent.installed;
  return (
    <div class="daily-check" data-daily-check>
      <h3>Daily check while quillmarrow is closed</h3>
      <LoadState load={load} what="The daily check">
        {() => (
          <>
            <p data-schedule-status={agent.installed ? "installed" : supported ? "not_installed" : "unsupported"}>
              {agent.installed ? <Badge tone="ok">scheduled</Badge> : supported ? <Badge tone="muted">not scheduled</Badge> : <Badge tone="muted">unsupported</Badge>}{" "}
              {agent.installed ? "Runs every day at 09:30." : supported ? "You can schedule it to run every day at 09:30." : "Not available on this computer."}
            </p>
            {agent.reason ? <p class="small" data-schedule-reason>{agent.reason}</p> : null}
            <p class="small">Banners: {os.supported ? "shown by your system." : os.reason ?? "not available here."}</p>
            <div class="row-actions">
              {agent.installed ? <button class="btn" onClick={() => act("uninstall")} disabled={w.busy}>Remove the schedule</button> : <button class="btn" onClick={() => act("install")} disabled={w.busy || !agent.eligible}>Schedule the daily check</button>}
            </div>
            <ErrorNote error={w.error} />
            <p class="muted small" role="status">{w.done ?? ""}</p>
          </>
        )}
      </LoadState>
    </div>
  );
}

function Notifications() {
  const app = useApp();
  const n: Partial<SettingsRecord["notifications"]> = app.settings?.notifications ?? {};
  const w = useWrite();
  const [days, setDays] = useState(String(n.expiry_days_ahead ?? 7));
  const [plans, setPlans] = useState(n.include_planned_decisions !== false);
  const on = !!app.settings?.features?.notifications;
  const save = async (e: Event) => {
    e.preventDefault();
    const d = Number(days);
    const a = await w.run<SettingsSaved>("PUT", "/api/settings", { notifications: { expiry_days_ahead: Number.isInteger(d) ? d : days, include_planned_decisions: plans } }, {}, "Notification settings saved.");
    if (a?.settings) app.setSettings(a.settings);
  };
  return (
    <Panel title="Notifications" id="notifications">
      {on ? null : <p class="muted">Switch on Notifications under Features to use the daily check.</p>}
      <form noValidate onSubmit={save} class="inline-form-row" aria-label="Notification settings">
        <Field label="Tell me about expiries this many days ahead" name="expiry_days_ahead" errors={w.fields} value={days} onInput={setDays} inputMode="numeric" hint="1 to 365." />
        <Check label="Include plans that are due" checked={plans} onChange={setPlans} />
        <button class="btn" type="submit" disabled={w.busy}>Save</button>
      </form>
      <ErrorNote error={w.error} placed={["expiry_days_ahead"]} />
      <p class="muted small" role="status">{w.done ?? ""}</p>
      {on ? <DailyCheck /> : null}
    </Panel>
  );
}

export function Settings() {
  const app = useApp();
  const s: Partial<SettingsRecord> = app.settings ?? {};
  const appearanceW = useWrite();
  const currencyW = useWrite();
  const featuresW = useWrite();
  const consentW = useWrite();
  const read = useLoad<SettingsRead>("/api/settings");
  const [currency, setCurrency] = useState<string>(s.currency ?? "USD");
  const leftOut: Record<string, string> = s.edition?.left_out ?? {};

  const save = async (w: ReturnType<typeof useWrite>, body: unknown, text: string) => {
    const a = await w.run<SettingsSaved>("PUT", "/api/settings", body, {}, text);
    if (a?.settings) app.setSettings(a.settings);
  };

  return (
    <div class="page narrow">
      <h1>Settings</h1>
      <Panel title="Appearance" id="appearance">
        <div class="fields appearance">
          {APPEARANCE.map(([key, label, options]) => (
            <SelectField key={key} label={label} name={key} errors={appearanceW.fields} value={String(s.appearance?.[key] ?? options[0][0])} options={options} onChange={(v) => save(appearanceW, { appearance: { [key]: v } }, "Appearance saved.")} />
          ))}
        </div>
        <ErrorNote error={appearanceW.error} placed={APPEARANCE.map((a) => a[0])} />
        <p class="muted small" role="status">{appearanceW.done ?? "Changes apply at once and are kept for next time."}</p>
      </Panel>
      <Panel title="Display currency" id="currency">
        <form noValidate class="inline-form-row" onSubmit={(e) => { e.preventDefault(); save(currencyW, { currency }, "Currency saved."); }}>
          <SelectField label="Currency" name="currency" errors={currencyW.fields} value={currency} onChange={setCurrency} options={app.currencies.map((c) => [c, c])} hint="Amounts are shown in this currency; nothing is converted." />
          <button class="btn" type="submit" disabled={currencyW.busy}>Save currency</button>
        </form>
        <ErrorNote error={currencyW.error} placed={["currency"]} />
        <p class="muted small" role="status">{currencyW.done ?? ""}</p>
      </Panel>
      <Panel title="Features" id="features">
        <p class="muted">Every optional feature is off until you switch it on. Switched-off features make no request to anyone.</p>
        <ul class="switches">
          {FEATURES.map(([key, label, hint]) => {
            const on = !!s.features?.[key];
            const missing = leftOut[key];
            return <Switch key={key} id={`feat-${key}`} label={label} hint={missing ?? hint} on={on} disabled={!!missing || featuresW.busy} onToggle={() => save(featuresW, { features: { [key]: !on } }, `${label} switched ${on ? "off" : "on"}.`)} />;
          })}
        </ul>
        <ErrorNote error={featuresW.error} />
        <p class="muted small" role="status">{featuresW.done ?? ""}</p>
      </Panel>
      <Panel title="Connectors" id="connectors">
        {s.features?.connectors ? (
          <>
            <p class="muted">Each connector fetches only when you ask, read-only, and every import is previewed before anything is recorded. Keys are kept in the system keystore (on Linux the Secret Service: GNOME Keyring, KWallet or KeePassXC, running and unlocked), never in a file.</p>
            {/* Every connector, its switch, keys and fetch come from the service's own list. */}
            <Connectors />
          </>
        ) : <p class="muted" data-feature-off="connectors">{leftOut.connectors ?? "Switch on Connectors under Features to choose which brokers and exchanges may be asked."}</p>}
      </Panel>
      <Notifications />
      <Panel title="Market data" id="market-data">
        <LoadState load={read} what="The market-data disclosure">
          {() => (
            <>
              <p data-market-data-disclosure>{forThisComputer(String(read.data!.market_data_disclosure ?? ""))}</p>
              {read.data!.market_data_capabilities ? <p class="muted small" data-market-data-capabilities>{capabilitiesText(read.data!.market_data_capabilities)}</p> : null}
              {leftOut.market_data ? <p class="note off">{leftOut.market_data}</p> : <p class="muted small">Switch Market data on under Features to allow quotes; it is {s.features?.market_data ? "on" : "off"}.</p>}
            </>
          )}
        </LoadState>
      </Panel>
      {s.features?.crypto ? (
        <Panel title="Coin prices" id="coin-prices">
          <Check label="Fetch prices for the coins I hold" checked={!!s.crypto_market_data_enabled} onChange={(c) => save(consentW, { crypto_market_data_enabled: c }, c ? "Coin prices allowed." : "Coin prices off.")} hint="Only the symbols of the coins you hold are sent, and only when you refresh." />
          <ErrorNote error={consentW.error} />
          <p class="muted small" role="status">{consentW.done ?? ""}</p>
        </Panel>
      ) : null}
    </div>
  );
}
