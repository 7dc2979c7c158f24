import { useApp } from "../../context";
import { ruleWords } from "../../rules";
import { Empty, Link } from "../../components/ui";
import { heldName } from "../../format";
import { words } from "./shared";
import type { EvidenceCoverage, ThemeExposure } from "../../api/types";

const share = (text: string) => `${(Number(text) * 100).toFixed(1)} %`;

/** The held positions whose research needs a look, and the themes they share: review flags only. */
export function ResearchCoverage({ coverage, exposure }: { coverage: EvidenceCoverage | null | undefined; exposure: ThemeExposure | null | undefined }) {
  const { snapshot } = useApp();
  const flags = coverage?.review_flags ?? [];
  const themes = exposure?.themes ?? [];
  const held = coverage?.denominator?.count ?? 0;
  return (
    <div data-research-coverage>
      <h3>Held-position evidence coverage</h3>
      {flags.length ? (
        <ul class="plain-list">
          {flags.map((f) => (
            <li key={f.position_identity} data-coverage-flag={f.reason_code}>
              <strong>{heldName(f.position_identity, snapshot)}</strong>: {words(f.reason_code)} · <Link to={f.link}>{f.thesis_id ? "open the thesis" : "record a thesis"}</Link>
            </li>
          ))}
        </ul>
      ) : <Empty>{held ? "All held positions have adequate evidence." : "No held position yet."}</Empty>}
      {ruleWords(coverage?.join_rule) ? <p class="muted small">{ruleWords(coverage?.join_rule)}</p> : null}
      <h3>Overlapping theme review</h3>
      {themes.length ? (
        <ul class="plain-list">
          {themes.map((t) => (
            <li key={t.theme_id} data-theme-exposure={t.name}>
              <strong>{t.name}</strong>: {t.held_position_count} of {exposure!.denominator?.count ?? held} held positions ({share(t.share_of_distinct_held_positions)}) · {(t.held_position_identities ?? []).map((h) => heldName(h, snapshot)).join(", ")}
            </li>
          ))}
        </ul>
      ) : <Empty>No taxonomy-backed held-position themes.</Empty>}
      {ruleWords(exposure?.rule) ? <p class="muted small">{ruleWords(exposure?.rule)}</p> : null}
    </div>
  );
}
