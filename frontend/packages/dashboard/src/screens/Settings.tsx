import { useState } from "preact/hooks";
import { useApp } from "../context";
import { ErrorNote, Panel, SelectField, useWrite } from "../components/ui";

const APPEARANCE: Array<[string, string, Array<[string, string]>]> = [
  ["mode", "Colour mode", [["system", "Follow the system"], ["light", "Light"], ["dark", "Dark"], ["paper", "Paper"]]],
  ["accent", "Accent", [["emerald", "Emerald"], ["navy", "Navy"], ["plum", "Plum"], ["cobalt", "Cobalt"]]],
  ["density", "Density", [["comfortable", "Comfortable"], ["compact", "Compact"]]],
  ["text_scale", "Text size", [["standard", "Standard"], ["large", "Large"]]],
];

const FEATURES: Array<[string, string, string]> = [
  ["market_data", "Market data", "Fetch live quotes for your open options."],
  ["ai_research", "Ticker Intelligence", "Language-model analysis of tickers you choose."],
  ["notifications", "Notifications", "A daily check that tells you about coming expiries."],
  ["crypto", "Crypto", "A ledger of coin holdings beside the wheel."],
  ["connectors", "Connectors", "Read-only fetches from your broker, always previewed first."],
  ["mobile_link", "Phone link", "Send entries and photos from a paired phone."],
];

export function Settings() {
  const app = useApp();
  const s = app.settings ?? {};
  const appearanceW = useWrite();
  const currencyW = useWrite();
  const featuresW = useWrite();
  const [currency, setCurrency] = useState<string>(s.currency ?? "USD");
  const leftOut: Record<string, string> = s.edition?.left_out ?? {};

  const save = async (w: ReturnType<typeof useWrite>, body: unknown, text: string) => {
    const a = await w.run("PUT", "/api/settings", body, {}, text);
    if (a?.settings) app.setSettings(a.settings);
  };

  return (
    <div class="page narrow">
      <h1>Settings</h1>
      <Panel title="Appearance" id="appearance">
        <div class="fields four">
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
            const id = `feat-${key}`;
            return (
              <li key={key} class={missing ? "left-out" : ""}>
                <div>
                  <label for={id}><strong>{label}</strong></label>
                  <p class="hint" id={`${id}-hint`}>{missing ?? hint}</p>
                </div>
                <button id={id} role="switch" aria-checked={on} aria-describedby={`${id}-hint`} class={`switch${on ? " on" : ""}`} disabled={!!missing || featuresW.busy} onClick={() => save(featuresW, { features: { [key]: !on } }, `${label} switched ${on ? "off" : "on"}.`)}>
                  <span class="knob" aria-hidden="true" />
                  <span class="switch-text">{on ? "On" : "Off"}</span>
                </button>
              </li>
            );
          })}
        </ul>
        <ErrorNote error={featuresW.error} />
        <p class="muted small" role="status">{featuresW.done ?? ""}</p>
      </Panel>
    </div>
  );
}
