import { useEffect, useState } from "preact/hooks";
import { ApiError } from "../api";
import { useApp } from "../context";
import { money, plain } from "../format";
import { Empty, ErrorNote, Link, Panel } from "../components/ui";

export function Crypto() {
  const { client, settings, currency } = useApp();
  const on = !!settings?.features?.crypto;
  const [data, setData] = useState<any>(null);
  const [error, setError] = useState<ApiError | null>(null);
  useEffect(() => {
    if (!on) return;
    client.get<any>("/api/crypto").then(setData).catch((e) => setError(e instanceof ApiError ? e : new ApiError(0, "unexpected", String(e))));
  }, [on]);
  if (!on || error?.kind === "feature_off") {
    return (
      <div class="page narrow">
        <h1>Crypto</h1>
        <div class="note off" role="status" data-feature-off="crypto">
          <strong>Crypto is switched off.</strong> {error?.message ?? "This feature is switched off in Settings → Features."} <Link to="#/settings">Open Settings</Link>
        </div>
      </div>
    );
  }
  return (
    <div class="page narrow">
      <h1>Crypto</h1>
      <ErrorNote error={error} />
      <Panel title="Holdings" id="holdings">
        {data && (data.holdings ?? []).length ? (
          <table class="data">
            <caption class="sr-only">Coin holdings</caption>
            <thead><tr><th scope="col">Coin</th><th scope="col" class="num">Quantity</th><th scope="col" class="num">Cost</th></tr></thead>
            <tbody>{data.holdings.map((h: any) => <tr key={h.symbol}><th scope="row">{h.symbol}</th><td class="num">{plain(h.quantity, 8)}</td><td class="num">{money(h.cost_total, currency)}</td></tr>)}</tbody>
          </table>
        ) : <Empty>{data ? "No coin holdings yet." : "Loading…"}</Empty>}
        {data?.price_disclosure ? <p class="muted small">{data.price_disclosure}</p> : null}
      </Panel>
    </div>
  );
}
