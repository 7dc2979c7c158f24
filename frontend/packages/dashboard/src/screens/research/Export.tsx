import { useState } from "preact/hooks";
import { useApp } from "../../context";
import { saveBlob } from "../../components/data";
import { Panel } from "../../components/ui";
import { plural } from "../../format";
import type { ResearchExport } from "../../api/types";

export function Export() {
  const { client } = useApp();
  const [redact, setRedact] = useState(true);
  const [note, setNote] = useState<string | null>(null);
  const run = async () => {
    const data = await client.get<ResearchExport>(`/api/research/export?redact_local_references=${redact}`);
    saveBlob(new Blob([JSON.stringify(data, null, 2)], { type: "application/json" }), "quillmarrow-research-export.json");
    setNote(`Exported ${plural(data.sources.length, "source")}, ${plural(data.theses.length, "thesis", "theses")}, ${plural(data.catalysts.length, "catalyst")} and ${plural(data.themes.length, "theme")}. No financial values are included.`);
  };
  return (
    <Panel title="Export research">
      <p>The export holds research records only: no holdings, trades or amounts.</p>
      <div class="check">
        <input id="redact-local" type="checkbox" checked={redact} onChange={(e) => setRedact((e.currentTarget as HTMLInputElement).checked)} />
        <label for="redact-local">Hide local file references</label>
      </div>
      <button class="btn" type="button" onClick={run}>Export</button>
      {note ? <p class="note ok" role="status">{note}</p> : null}
    </Panel>
  );
}
