import { useState } from "preact/hooks";
import { useApp } from "../context";
import { Done, ErrorNote, Panel, useWrite } from "../components/ui";

export function Restore() {
  const app = useApp();
  const w = useWrite();
  const [file, setFile] = useState<File | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [result, setResult] = useState<any>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!file) return;
    if (!confirming) { setConfirming(true); return; }
    const a = await w.run("POST", "/api/backups/restore", undefined, { raw: file, contentType: "application/zip" }, "Backup restored.");
    setConfirming(false);
    if (a) {
      setResult(a.result);
      // A backup brings its own settings; show them as restored.
      app.client.get<any>("/api/settings").then((r) => r?.settings && app.setSettings(r.settings)).catch(() => undefined);
    }
  };
  return (
    <div class="page narrow">
      <h1>Restore a backup</h1>
      <p class="lead">Bring in the records of a quillmarrow backup (.zip). A full copy of what is here now is saved first, so a restore can always be undone from Recovery.</p>
      <Panel>
        <form noValidate onSubmit={submit}>
          <div class={`field${w.fields.backup ? " has-error" : ""}`}>
            <label for="backup-file">Backup file</label>
            <input id="backup-file" type="file" name="backup" accept=".zip,application/zip" onChange={(e) => { setFile((e.currentTarget as HTMLInputElement).files?.[0] ?? null); setConfirming(false); }} aria-invalid={w.fields.backup ? "true" : undefined} />
            {w.fields.backup ? <p class="field-error" data-field="backup">{w.fields.backup}</p> : null}
          </div>
          {confirming ? <p class="note review">Restoring replaces the records on this computer with those in {file?.name}. Press the button again to go ahead.</p> : null}
          <ErrorNote error={w.error} placed={["backup"]} />
          <Done text={w.done} />
          <div class="row-actions">
            <button type="button" class="btn ghost" onClick={() => app.navigate("#/")}>Back to the control room</button>
            <button class="btn primary" type="submit" disabled={!file || w.busy}>{confirming ? "Yes, restore this backup" : "Restore"}</button>
          </div>
        </form>
        {result ? <p class="muted small">Restored from {String(result.archive ?? result.source ?? file?.name ?? "the backup")}.</p> : null}
      </Panel>
    </div>
  );
}
