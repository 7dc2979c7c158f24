// Backup and recovery: export a backup, restore one, deal with what the
// program isolated, export diagnostics and draft feedback.

import { useEffect, useState } from "preact/hooks";
import { type LoadedApp, useApp } from "../context";
import { DownloadButton, LoadState, useLoad } from "../components/data";
import { Check, Empty, Panel } from "../components/ui";
import { RecoveryIssue } from "./ControlRoom";
import { Restore, RestorePanel } from "./Restore";
import type { FeedbackDraft } from "../api/types";

function Recovery() {
  const { snapshot } = useApp() as LoadedApp;
  const issues = snapshot?.recovery?.issues ?? [];
  return (
    <Panel title="Recovery" id="recovery-list">
      {issues.length ? (
        <>
          <p>{snapshot.recovery?.message ?? "A damaged record was isolated; unaffected records remain available."}</p>
          <p class="muted small">Each notice names a file that could not be read. The file itself was moved aside, never deleted; dismiss the notice once you have dealt with it.</p>
          <ul class="plain-list">{issues.map((i) => <RecoveryIssue key={i.id} issue={i} />)}</ul>
        </>
      ) : <Empty>Nothing is waiting for recovery. Every record could be read.</Empty>}
    </Panel>
  );
}

function Feedback() {
  const [withDiagnostics, setWithDiagnostics] = useState(false);
  const load = useLoad<FeedbackDraft>(`/api/feedback/draft?diagnostics=${withDiagnostics}`);
  const [copied, setCopied] = useState(false);
  useEffect(() => setCopied(false), [withDiagnostics]);
  const d = load.data?.draft;
  const mailto = d ? `mailto:${encodeURIComponent(d.to ?? "")}?subject=${encodeURIComponent(d.subject ?? "")}&body=${encodeURIComponent(d.body ?? "")}` : "";
  return (
    <Panel title="Send feedback" id="feedback">
      <p class="muted">A draft for your own mail program. quillmarrow sends nothing itself, and nothing about your positions is in it.</p>
      <Check label="Add the diagnostics export (version and counts only)" checked={withDiagnostics} onChange={setWithDiagnostics} />
      <LoadState load={load} what="The feedback draft">
        {() => (
          <div data-feedback>
            <p class="small">To <span class="mono">{d!.to}</span> · subject “{d!.subject}”</p>
            <label for="feedback-body" class="sr-only">Draft</label>
            <textarea id="feedback-body" class="draft" readOnly rows={12} value={d!.body} />
            <div class="row-actions">
              <button class="btn" type="button" onClick={() => navigator.clipboard?.writeText(d!.body).then(() => setCopied(true), () => setCopied(false))}>Copy the text</button>
              <a class="btn primary" href={mailto}>Open in my mail program</a>
              <span class="muted small" role="status">{copied ? "Copied." : ""}</span>
            </div>
          </div>
        )}
      </LoadState>
    </Panel>
  );
}

export function Backup({ parts }: { parts: string[] }) {
  if (parts[0] === "restore") return <Restore />;
  return (
    <div class="page narrow backup">
      <h1>Backup and recovery</h1>
      <Panel title="Export a backup" id="export">
        <p>A .zip of all your records and settings. Keep it somewhere safe; restore it here or on another computer.</p>
        <DownloadButton path="/api/backups/export" label="Export a backup" class="primary" />
      </Panel>
      <RestorePanel title="Restore a backup" />
      <Recovery />
      <Panel title="Diagnostics" id="diagnostics">
        <p>A small file with the program's version and usage counts, nothing about your money. Useful when you report a problem.</p>
        <DownloadButton path="/api/diagnostics/export" label="Export diagnostics" />
      </Panel>
      <Feedback />
    </div>
  );
}
