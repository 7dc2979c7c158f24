import { Link } from "../components/ui";

/**
 * Research views link to #/research/sources/<id>, #/research/theses/<TICKER>,
 * #/research/theses and #/research/catalysts/<id>; those addresses belong to
 * the research screens and open here.
 */
export function Research({ parts }: { parts: string[] }) {
  const [kind, id] = parts;
  const what = kind === "sources" ? `source ${id ?? ""}` : kind === "theses" ? (id ? `the thesis on ${id}` : "theses") : kind === "catalysts" ? `catalyst ${id ?? ""}` : "research";
  return (
    <div class="page narrow" data-research-route={parts.join("/")}>
      <h1>Research</h1>
      <p>This address shows {what.trim()}. The research ledger's screens are not part of this window yet; your research records are untouched and remain in the research ledger.</p>
      <p><Link to="#/">Back to the control room</Link></p>
    </div>
  );
}
