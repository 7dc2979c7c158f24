// Appearance settings applied to the document root; styles.css reads them.

export interface Appearance {
  mode?: string;
  accent?: string;
  density?: string;
  text_scale?: string;
}

const MODES = ["system", "light", "dark", "paper"];
const ACCENTS = ["emerald", "navy", "plum", "cobalt"];
const DENSITIES = ["comfortable", "compact"];
const SCALES = ["standard", "large"];

function pick(value: unknown, allowed: string[]): string {
  return typeof value === "string" && allowed.includes(value) ? value : allowed[0];
}

export function resolvedMode(mode: string, prefersLight: boolean): string {
  if (mode === "system") return prefersLight ? "light" : "dark";
  return mode;
}

export function applyAppearance(root: HTMLElement, a: Appearance | null | undefined, prefersLight: boolean): void {
  const mode = pick(a?.mode, MODES);
  root.dataset.modeSetting = mode;
  root.dataset.mode = resolvedMode(mode, prefersLight);
  root.dataset.accent = pick(a?.accent, ACCENTS);
  root.dataset.density = pick(a?.density, DENSITIES);
  root.dataset.textScale = pick(a?.text_scale, SCALES);
  root.style.colorScheme = root.dataset.mode === "dark" ? "dark" : "light";
}
