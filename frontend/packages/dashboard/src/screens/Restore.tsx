import { useState } from "preact/hooks";
import { useApp } from "../context";
import { day } from "../format";
import { Done, ErrorNote, Panel, useWrite } from "../components/ui";
import type { RestoreRead, RestoreResult, SettingsRead } from "../api/types";

const COUNTS: Array<[string, string]> = [
  ["wheel_positions", "Wheel positions"],
  ["open_options", "Open options"],
  ["journal.open", "Open journal trades"],
  ["journal.closed", "Closed journal trades"],
  ["crypto_holdings", "Coin holdings"],
];

function count(state: unknown, path: string): number | null {
  const v = path.split(".").reduce<unknown>((o, k) => (o && typeof o === "object" ? (o as Record<string, unknown>)[k] : undefined), state);
  return typeof v === "number" ? v : null;
}

/** What the restore replaced: the counts before and after, and the difference. */
export function RestoreSummary({ result }: { result: RestoreResult | null }) {
  const s: Partial<RestoreResult["summary"]> = result?.summary ?? {};
  return (
    <div data-restore-summary>
      <table class="data">
        <caption>Your records before and after the restore</caption>
        <thead><tr><th scope="col">Records</th><th scope="col" class="num">Before</th><th scope="col" class="num">After</th><th scope="col" class="num">Change</th></tr></thead>
        <tbody>
          {COUNTS.map(([k, label]) => {
            const c = count(s.changes, k);
            return <tr key={k} data-count={k}><th scope="row">{label}</th><td class="num">{count(s.before, k) ?? "—"}</td><td class="num">{count(s.after, k) ?? "—"}</td><td class="num">{c === null ? "—" : c > 0 ? `+${c}` : String(c)}</td></tr>;
          })}
        </tbody>
      </table>
      <p class="muted small">Restored {day(result?.restored_at)}. What was here before is kept as a backup: <span class="mono">{result?.pre_restore_backup}</span>. Restore that file to go back.</p>
    </div>
  );
}

// Said by the service too, of a file that is not one of its backups.
const NOT_ZIP = "This file is not a quillmarrow backup: it is not a zip archive.";
const NO_MANIFEST = "Backup manifest is missing or invalid.";

/**
 * Whether a chosen file can be a backup of this program, before the restore
 * is asked for: a zip archive (its first bytes) that names a manifest.json
 * (in its directory, at the end of the file). The service checks it whole.
 */
export async function notABackup(file: Blob): Promise<string | null> {
  const head = new Uint8Array(await file.slice(0, 4).arrayBuffer());
  if (head.length < 4 || head[0] !== 0x50 || head[1] !== 0x4b || head[2] !== 0x03 || head[3] !== 0x04) return NOT_ZIP;
  const tail = new Uint8Array(await file.slice(Math.max(0, file.size - 262144)).arrayBuffer());
  const text = new TextDecoder("latin1").decode(tail);
  return text.includes("manifest.json") ? null : NO_MANIFEST;
}

/** Choose a backup, confirm, and restore it; nothing else runs while it does. */
export function RestorePanel({ title }: { title?: string }) {
  const app = useApp();
  const w = useWrite();
  const [file, setFile] = useState<File | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [result, setResult] = useState<RestoreResult | null>(null);
  const [refused, setRefused] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!file || w.busy) return;
    if (!confirming) {
      // A file that cannot be a backup is said so at once, not after a question.
      const why = await notABackup(file);
      setRefused(why);
      if (!why) setConfirming(true);
      return;
    }
    setResult(null);
    const a = await w.run<RestoreRead>("POST", "/api/backups/restore", undefined, { raw: file, contentType: "application/zip" }, "Backup restored.");
    setConfirming(false);
    if (a) {
      setResult(a.result);
      // A backup brings its own settings; show them as restored.
      app.client.get<SettingsRead>("/api/settings").then((r) => r?.settings && app.setSettings(r.settings)).catch(() => undefined);
    }
  };
  return (
    <Panel title={title} id="restore">
      <p>Bring in the records of a quillmarrow backup (.zip). A full copy of what is here now is saved first, so a restore can always be undone.</p>
      <form noValidate onSubmit={submit} aria-label="Restore a backup">
        <div class={`field${w.fields.backup || refused ? " has-error" : ""}`}>
          <label for="backup-file">Backup file</label>
          <input id="backup-file" type="file" name="backup" accept=".zip,application/zip" onChange={(e) => { setFile((e.currentTarget as HTMLInputElement).files?.[0] ?? null); setConfirming(false); setRefused(null); w.reset(); }} aria-invalid={w.fields.backup || refused ? "true" : undefined} aria-describedby={w.fields.backup || refused ? "backup-file-err" : undefined} />
          {w.fields.backup || refused ? <p class="field-error" id="backup-file-err" data-field="backup" role={refused ? "alert" : undefined}>{refused ?? w.fields.backup}</p> : null}
        </div>
        {confirming ? <p class="note review" role="alert">Restoring replaces the records on this computer with those in {file?.name}. Nothing else can be done while it runs. Press the button again to go ahead.</p> : null}
        <ErrorNote error={w.error} placed={["backup"]} />
        <Done text={w.done} />
        <div class="row-actions">
          {confirming ? <button type="button" class="btn ghost" onClick={() => setConfirming(false)}>Cancel</button> : null}
          <button class={`btn ${confirming ? "danger" : "primary"}`} type="submit" disabled={!file || w.busy}>{w.busy ? "Restoring…" : confirming ? "Yes, restore this backup" : "Restore"}</button>
        </div>
      </form>
      {result ? <RestoreSummary result={result} /> : null}
      {w.busy ? (
        <div class="blocking" role="alertdialog" aria-modal="true" aria-labelledby="restoring-t" aria-busy="true">
          <div class="blocking-card"><p id="restoring-t"><strong>Restoring your backup…</strong></p><p class="muted">The local service does nothing else until it has finished. Keep the window open.</p></div>
        </div>
      ) : null}
    </Panel>
  );
}

export function Restore() {
  const app = useApp();
  return (
    <div class="page narrow">
      <h1>Restore a backup</h1>
      <RestorePanel />
      <button type="button" class="btn ghost" onClick={() => app.navigate("#/")}>Back to the control room</button>
    </div>
  );
}
