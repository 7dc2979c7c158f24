import { HELP } from "../texts";

export function Help(props: { onRestart: () => void; onSample: () => void }) {
  return (
    <div class="page narrow">
      <h1>Help</h1>
      <section class="panel">
        <h2>Introduction</h2>
        <div class="help-actions">
          <div>
            <button class="btn" onClick={props.onRestart}>{HELP.restart}</button>
            <p class="hint">{HELP.restartHint}</p>
          </div>
          <div>
            <button class="btn" onClick={props.onSample}>{HELP.sample}</button>
            <p class="hint">{HELP.sampleHint}</p>
          </div>
        </div>
      </section>
      <section class="panel">
        <h2>How the numbers are kept</h2>
        <ul class="plain-list">
          <li>The wheel ledger is canonical: every share purchase, option sale, settlement and roll is one event in a position's audit log, and the figures are recomputed from it.</li>
          <li>The trade journal is for standalone trades only. A journal option that repeats a recorded wheel sale is refused, so nothing is counted twice.</li>
          <li>Undo reverses the newest event of a position and keeps both in the audit log.</li>
          <li>Archiving takes a position off the active list; it is never deleted and can be brought back.</li>
        </ul>
      </section>
      <section class="panel">
        <h2>Keyboard</h2>
        <p>Every screen works from the keyboard: Tab moves between controls, Enter or Space activates them, and "Skip to content" is the first stop on each page.</p>
      </section>
    </div>
  );
}
