import { useState } from "preact/hooks";
import { useApp } from "../context";
import { SETUP } from "../texts";
import { ErrorNote, useWrite } from "../components/ui";
import type { Draft, RequestBody, SettingsSaved } from "../api/types";

type Goal = "track" | "bring";

export function Setup(props: { onBack: () => void; onDone: (goal: Goal) => void }) {
  const app = useApp();
  const [goal, setGoal] = useState<Goal | null>(null);
  const [step, setStep] = useState<1 | 2>(1);
  const [currency, setCurrency] = useState<string>(app.settings?.currency ?? "USD");
  const w = useWrite();

  const finish = async (e: Event) => {
    e.preventDefault();
    // The select offers the service's own list of currencies.
    const chosen = currency as NonNullable<RequestBody<"/api/settings", "put">["currency"]>;
    const answer = await w.run<SettingsSaved>("PUT", "/api/settings", { currency: chosen, onboarding: { status: "completed" } } satisfies Draft<RequestBody<"/api/settings", "put">>);
    if (answer?.settings) {
      app.setSettings(answer.settings);
      props.onDone(goal ?? "track");
    }
  };

  return (
    <main class="intro" id="main">
      <div class="intro-card">
        <p class="step-count">Step {step} of 2</p>
        {step === 1 ? (
          <fieldset class="goal">
            <legend><h1>{SETUP.goalQuestion}</h1></legend>
            <div class="choices">
              {([
                ["track", SETUP.trackOne, SETUP.trackOneHint],
                ["bring", SETUP.bringIn, SETUP.bringInHint],
              ] as Array<[Goal, string, string]>).map(([value, title, hint]) => (
                <label class={`choice radio${goal === value ? " selected" : ""}`} key={value}>
                  <input type="radio" name="goal" value={value} checked={goal === value} onChange={() => setGoal(value)} />
                  <span class="choice-title">{title}</span>
                  <span class="choice-hint">{hint}</span>
                </label>
              ))}
            </div>
            <div class="row-actions">
              <button type="button" class="btn ghost" onClick={props.onBack}>Back</button>
              <button type="button" class="btn primary" disabled={!goal} onClick={() => setStep(2)}>Continue</button>
            </div>
          </fieldset>
        ) : (
          <form noValidate onSubmit={finish}>
            <h1 id="currency-h">{SETUP.currencyQuestion}</h1>
            <p class="lead">{SETUP.currencyHint}</p>
            <div class={`field${w.fields.currency ? " has-error" : ""}`}>
              <label for="setup-currency">Display currency</label>
              <select id="setup-currency" name="currency" value={currency} onChange={(e) => setCurrency((e.currentTarget as HTMLSelectElement).value)} aria-invalid={w.fields.currency ? "true" : undefined}>
                {app.currencies.map((c) => (
                  <option value={c} key={c}>{c}</option>
                ))}
              </select>
              {w.fields.currency ? <p class="field-error" data-field="currency">{w.fields.currency}</p> : null}
            </div>
            <ErrorNote error={w.error} placed={["currency"]} />
            <div class="row-actions">
              <button type="button" class="btn ghost" onClick={() => setStep(1)}>Back</button>
              <button type="submit" class="btn primary" disabled={w.busy}>{SETUP.finish}</button>
            </div>
          </form>
        )}
      </div>
    </main>
  );
}
