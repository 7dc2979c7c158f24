import { WELCOME } from "../texts";

export function Welcome(props: { onSample: () => void; onSetup: () => void; onRestore: () => void; onSkip?: () => void }) {
  return (
    <main class="intro" id="main">
      <div class="intro-card welcome">
        <div class="brand big" aria-hidden="true"><span class="mark" /> quillmarrow</div>
        <h1>{WELCOME.headline}</h1>
        <p class="lead">{WELCOME.lead}</p>
        <div class="choices">
          <button class="choice" onClick={props.onSample}>
            <span class="choice-title">{WELCOME.sample}</span>
            <span class="choice-hint">{WELCOME.sampleHint}</span>
          </button>
          <button class="choice primary" onClick={props.onSetup} autoFocus>
            <span class="choice-title">{WELCOME.setup}</span>
            <span class="choice-hint">{WELCOME.setupHint}</span>
          </button>
        </div>
        <p class="restore-link">
          <a href="#/restore" onClick={(e) => { e.preventDefault(); props.onRestore(); }}>{WELCOME.restore}</a>
        </p>
        {props.onSkip ? (
          <p><button class="btn ghost" onClick={props.onSkip}>Back to my control room</button></p>
        ) : null}
      </div>
    </main>
  );
}
