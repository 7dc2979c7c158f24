import type { WheelPositionRow } from "../api/types";
import { type LoadedApp, useApp } from "../context";
import { Panel } from "../components/ui";
import { BasisChart, PremiumChart, WHEEL_CHART_NOTE } from "../components/charts";

export function Pictures() {
  const { snapshot } = useApp() as LoadedApp;
  const positions = (snapshot.wheel_positions ?? []) as WheelPositionRow[];
  return (
    <div class="page">
      <h1>Pictures</h1>
      <Panel title="The wheel's premium collected and realized P&L over time" id="pic-premium">
        <PremiumChart positions={positions} />
        <p class="muted small">{WHEEL_CHART_NOTE} {snapshot.definitions?.gross_premium_collected}</p>
      </Panel>
      <Panel title="Basis against strike" id="pic-basis">
        <BasisChart positions={positions} />
        <p class="muted small">A call struck below the premium-adjusted basis would lock in a loss if the shares are called away; a put's strike is the price you would pay per share.</p>
      </Panel>
    </div>
  );
}
