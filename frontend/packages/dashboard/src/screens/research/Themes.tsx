import { LoadState, useLoad } from "../../components/data";
import { Empty, Link, Panel } from "../../components/ui";
import { EditRecordForm, NewRecordForm } from "./RecordForm";
import { THEME_SPECS } from "./specs";
import { History } from "./shared";
import type { ResearchThemeRead, ResearchThemes } from "../../api/types";

export function Themes() {
  const load = useLoad<ResearchThemes>("/api/research/themes?limit=100");
  return (
    <>
      <Panel title="Themes">
        <LoadState load={load} what="Research themes">
          {() =>
            load.data!.themes.length === 0 ? (
              <Empty>No themes yet.</Empty>
            ) : (
              <ul class="plain-list" data-research-list="themes">
                {load.data!.themes.map((t) => (
                  <li key={t.id}><Link to={`#/research/themes/${t.id}`}>{t.name}</Link> {t.aliases.length ? `(${t.aliases.join(", ")})` : ""}: {t.description}</li>
                ))}
              </ul>
            )
          }
        </LoadState>
      </Panel>
      <NewRecordForm title="Record a theme" form="research-theme" path="/api/research/themes" specs={THEME_SPECS} initial={{}}
        button="Record theme" doneText="Theme recorded." onSaved={load.reload} />
    </>
  );
}
export function ThemeDetail({ id }: { id: string }) {
  const load = useLoad<ResearchThemeRead>(`/api/research/themes/${encodeURIComponent(id)}`);
  const reload = load.reload;
  return (
    <LoadState load={load} what="This theme" missing={<>There is no research theme at this address: it does not exist. <Link to="#/research/themes">All themes</Link></>}>
      {() => {
        const t = load.data!.theme;
        return (
          <>
            <Panel title={t.name}>
              <p>{t.description}</p>
              <p>Other names: {t.aliases.length ? t.aliases.join(", ") : "none"}</p>
              <p class="muted">Version {t.version}. <Link to="#/research/themes">All themes</Link></p>
            </Panel>
            <EditRecordForm title="Edit this theme" form="research-theme-edit" path={`/api/research/themes/${encodeURIComponent(id)}`}
              specs={THEME_SPECS} record={t} doneText="Theme saved." onSaved={load.reload} onReload={reload} />
            <Panel title="History"><History history={load.data!.history} /></Panel>
          </>
        );
      }}
    </LoadState>
  );
}
