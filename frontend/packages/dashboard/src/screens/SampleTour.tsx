import { useMemo, useState } from "preact/hooks";
import type { ControlRoomSnapshot } from "../api/types";
import { AppContext, useApp } from "../context";
import { money } from "../format";
import { sampleComparison, sampleSnapshot } from "../sample";
import { SAMPLE, WELCOME } from "../texts";
import { ControlRoomView } from "./ControlRoom";
import { PositionView } from "./Position";

/**
 * The sample tour renders bundled, made-up records with the real screens.
 * It has no client of its own: the context it gives its screens refuses
 * every request, so nothing is read from or written to the local service.
 */
/** Which sample this is: the tour's, not the position seeded among the records. */
export const TOUR_WHICH = "This tour's HARBR and QUILT exist only in it. They are not the DEMO-CO sample position added to your records on first launch, which stays there, left out of every download, until you archive it.";

/** What the tour says of HARBR, from the sample's own figures. */
function harbrLead(snapshot: ControlRoomSnapshot): string {
  const p = snapshot.wheel_positions[0]!;
  const put = (p.events ?? []).find((e) => e.event === "sell_put")?.details as { strike?: number; premium?: number } | undefined;
  return `HARBR's put, sold at ${put?.premium ?? ""} a share, was assigned at ${put?.strike ?? ""} and the shares now carry a covered call. The put's credit less its fee lowered the basis from the raw cost of ${money(p.current_lot_raw_basis, "USD")} to the premium-adjusted ${money(p.current_lot_premium_adjusted_basis, "USD")}.`;
}

export function SampleTour(props: { onExit: () => void; onSetup?: () => void }) {
  const app = useApp();
  const [step, setStep] = useState(0);
  // The sample is a snapshot cut down on purpose (sample.ts says to what): the
  // screens are handed it as the snapshot they render.
  const snapshot = useMemo(() => sampleSnapshot(app.today) as unknown as ControlRoomSnapshot, [app.today]);
  const offline = useMemo(
    () => ({
      ...app,
      sample: true,
      snapshot,
      setSnapshot: () => undefined,
      setSettings: () => undefined,
      currency: "USD",
      navigate: () => undefined,
      client: {
        token: null,
        get: () => Promise.reject(new Error("sample")),
        ask: () => Promise.reject(new Error("sample")),
        write: () => Promise.reject(new Error("sample")),
        file: () => Promise.reject(new Error("sample")),
      },
    }),
    [app, snapshot],
  );
  const cmp = sampleComparison();
  const last = SAMPLE.steps.length - 1;
  return (
    <AppContext.Provider value={offline}>
      <div class="sample-mode">
        <div class="sample-banner" role="note">
          <span class="sample-dot" aria-hidden="true" />
          {SAMPLE.banner}
          <button class="btn small ghost" onClick={props.onExit}>{SAMPLE.exit}</button>
        </div>
        <p class="muted small tour-which" data-tour-which>{TOUR_WHICH}</p>
        <nav class="tour-steps" aria-label="Sample tour">
          <ol>
            {SAMPLE.steps.map((s, i) => (
              <li key={s}>
                <button class={`tour-step${i === step ? " on" : ""}${i < step ? " seen" : ""}`} aria-current={i === step ? "step" : undefined} onClick={() => setStep(i)}>
                  <span class="n">{i + 1}</span> {s}
                </button>
              </li>
            ))}
          </ol>
        </nav>
        <main id="main" class="tour-body">
          <h1 class="tour-title">{SAMPLE.steps[step]}</h1>
          {step === 0 ? (
            <>
              <p class="lead">The control room puts what needs attention first: an expiry within a week, an option entering its review window. Every figure carries its definition.</p>
              <ControlRoomView snapshot={snapshot} />
            </>
          ) : step === 1 ? (
            <>
              <p class="lead" data-tour-lead>{harbrLead(snapshot)}</p>
              <PositionView p={snapshot.wheel_positions[0]!} />
            </>
          ) : step === 2 ? (
            <div class="page">
              <p class="lead">Before acting on the call that expires soon, compare what each choice would do, then write down the plan. In your own workspace the plan is kept with the inputs it was made on and checked against your operating policy.</p>
              <section class="panel">
                <h2>{cmp.ticker}: {cmp.leg}</h2>
                <dl class="inline-dl">{cmp.inputs.map(([k, v]) => <div key={k}><dt>{k}</dt><dd>{v}</dd></div>)}</dl>
                <table class="data">
                  <caption class="sr-only">Outcomes of each choice</caption>
                  <thead><tr><th scope="col">Choice</th><th scope="col">What happens</th><th scope="col" class="num">Cash now</th><th scope="col" class="num">Total realized P&L after</th></tr></thead>
                  <tbody>{cmp.scenarios.map((s) => <tr key={s.plan} data-tour-plan={s.plan}><th scope="row">{s.plan}</th><td>{s.outcome}</td><td class="num">{money(s.cash, "USD")}</td><td class="num">{money(s.after, "USD")}</td></tr>)}</tbody>
                </table>
              </section>
              <section class="panel plan-preview">
                <h2>What a recorded plan would contain</h2>
                <dl class="inline-dl">
                  <div><dt>Chosen plan</dt><dd>{cmp.plan.selected}</dd></div>
                  <div><dt>Rationale</dt><dd>{cmp.plan.rationale}</dd></div>
                  <div><dt>Planned for</dt><dd>{cmp.plan.planned}</dd></div>
                  <div><dt>Policy check</dt><dd>{cmp.plan.policy}</dd></div>
                </dl>
                <p class="muted small">This is a preview. Nothing is recorded in sample mode.</p>
              </section>
            </div>
          ) : (
            <div class="page narrow tour-end">
              <p class="lead">You have seen the control room, a position's numbers and how a decision is compared and planned. None of it was saved.</p>
              <div class="row-actions">
                {props.onSetup ? <button class="btn primary" onClick={props.onSetup}>{WELCOME.setup}</button> : null}
                <button class="btn" onClick={props.onExit}>{SAMPLE.exit}</button>
              </div>
            </div>
          )}
          <div class="row-actions tour-nav">
            <button class="btn ghost" disabled={step === 0} onClick={() => setStep(step - 1)}>Previous</button>
            {step < last ? <button class="btn primary" onClick={() => setStep(step + 1)}>Next</button> : null}
          </div>
        </main>
      </div>
    </AppContext.Provider>
  );
}
