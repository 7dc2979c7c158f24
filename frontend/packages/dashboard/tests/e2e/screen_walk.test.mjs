// A walk of every screen with records in it, in the dark and the light
// theme, at the window's own size (1440 × 940) and at its smallest
// (490 × 340), against the real local service. On each screen it looks for
// what a new user should never read or meet: a rule the program decides by
// (as the service states it) in place of words, a field code, a raw
// timestamp, money without its cents, a table or list without the program's
// styles, a switch whose knob sits on the wrong side, a select that cuts its
// chosen entry, an empty date field that does not say what to enter, a page
// that scrolls sideways, and a header that takes more than a third of the
// height.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { settledWorkspace, withService } from "./service.mjs";
import { DEV_FEATURES, SCREENS, codeWords, records, recordsSkip } from "./workspace_records.mjs";
import { launch, ready } from "./support.mjs";

const skip = await recordsSkip();

const ENV = DEV_FEATURES;

let browser;
before(async () => { if (!skip) browser = await launch(); });
after(async () => { await browser?.close(); });

const SIZES = [[1440, 940], [490, 340]];
const THEMES = ["dark", "light"];

/** Every text the service answered under a key that holds a rule (`rule`, `join_rule`, …). */
export function ruleTexts(value, out = new Set()) {
  if (Array.isArray(value)) for (const v of value) ruleTexts(v, out);
  else if (value && typeof value === "object") {
    for (const [k, v] of Object.entries(value)) {
      if (typeof v === "string" && /(^|_)rules?$/.test(k) && v.length > 12) out.add(v);
      else if (k === "rules" && v && typeof v === "object") for (const r of Object.values(v)) { if (typeof r === "string" && r.length > 12) out.add(r); }
      else ruleTexts(v, out);
    }
  }
  return out;
}

/** Texts of the service (or once of the screens) that a screen says in words instead. */
const NOT_SHOWN = [
  "Filtered monthly realized totals", "Canonical wheel before/after", "Research changes no ledger (none)", "Cannot carry:", "Changed fields (JSON)",
  "Decision inputs are missing or stale", "Input timestamp", "(key_id)", "This feature is switched off in Settings → Features.",
];

/** What a screen shows that it should not, as sentences naming each find. */
async function findings(page, rules) {
  const text = await page.locator("body").innerText();
  const found = codeWords(text);
  for (const r of [...rules, ...NOT_SHOWN]) if (text.includes(r)) found.push(`rule text: "${r}"`);
  for (const m of text.matchAll(/\b\d{4}-\d{2}-\d{2}T\d{2}:\d{2}[^\s,)]*/g)) found.push(`raw timestamp: "${m[0]}"`);
  // Money is written with its cents: "$0.80", never "$0.8" or "$5".
  for (const m of text.matchAll(/(?<![\w.])\$[\d,]*\d(?:\.\d)?(?![\d,.]*\d)/g)) found.push(`money without cents: "${m[0]}" in "${text.slice(Math.max(0, m.index - 30), m.index + 12).replace(/\s+/g, " ")}"`);
  const layout = await page.evaluate(() => {
    const out = [];
    const styled = new Set();
    for (const sheet of document.styleSheets) {
      let rules;
      try { rules = sheet.cssRules; } catch { continue; }
      const walk = (list) => {
        for (const r of list) {
          if (r.selectorText) for (const m of r.selectorText.matchAll(/\.([A-Za-z0-9_-]+)/g)) styled.add(m[1]);
          if (r.cssRules) walk(r.cssRules);
        }
      };
      walk(rules);
    }
    const main = document.querySelector("main");
    const visible = (el) => el.getClientRects().length > 0;
    for (const el of main.querySelectorAll("table, ul, ol, dl, nav")) {
      if (!visible(el)) continue;
      // Styled by a rule of its own class, or of its parent's (".tabs ul").
      const own = [...el.classList, ...(el.parentElement?.classList ?? [])].some((c) => styled.has(c));
      const tag = el.tagName.toLowerCase();
      // A list inside a styled list item, note or cell is styled by it.
      const insideStyled = el.parentElement?.closest("li, .note, td, dd, .field, .hint, .switches, .checks") && tag !== "table" && tag !== "nav";
      if (!own && !insideStyled) out.push(`unstyled ${tag}${el.className ? "." + el.className.replace(/ /g, ".") : ""}: "${el.innerText.slice(0, 60).replace(/\s+/g, " ")}"`);
    }
    // A switch that is on has its knob on the right, one that is off on the left.
    for (const sw of main.querySelectorAll("button[role=switch]")) {
      const knob = sw.querySelector(".knob");
      const words = sw.querySelector(".switch-text");
      if (!knob || !words || !visible(sw)) continue;
      const right = knob.getBoundingClientRect().left > words.getBoundingClientRect().left;
      if (right !== (sw.getAttribute("aria-checked") === "true")) out.push(`switch knob on the wrong side: "${sw.closest("li")?.innerText.slice(0, 40).replace(/\s+/g, " ")}"`);
    }
    // A select shows its chosen entry whole.
    const measure = document.createElement("canvas").getContext("2d");
    for (const sel of main.querySelectorAll("select")) {
      if (!visible(sel) || sel.selectedIndex < 0) continue;
      const cs = getComputedStyle(sel);
      measure.font = cs.font;
      const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - 16;
      const chosen = sel.options[sel.selectedIndex].text;
      if (measure.measureText(chosen).width > room + 0.5) out.push(`select cuts "${chosen}" (${Math.round(measure.measureText(chosen).width)} px in ${Math.round(room)} px)`);
    }
    // An empty date field says what to enter instead of showing a grey day.
    for (const input of main.querySelectorAll("input[type=date]")) {
      if (!visible(input) || input.value !== "" || input === document.activeElement) continue;
      const shown = input.parentElement?.querySelector(".date-placeholder");
      if (!shown || !visible(shown)) out.push(`empty date field without a placeholder: "${input.name}"`);
    }
    const doc = document.scrollingElement;
    if (doc.scrollWidth > doc.clientWidth + 1) out.push(`scrolls sideways: ${doc.scrollWidth} px in ${doc.clientWidth} px`);
    const header = document.querySelector("header.topbar");
    if (header && header.getBoundingClientRect().height > window.innerHeight / 3 + 0.5) out.push(`header ${Math.round(header.getBoundingClientRect().height)} px of ${window.innerHeight} px`);
    return out;
  });
  return [...found, ...layout];
}

async function settle(page) {
  await page.waitForFunction(() => !document.querySelector("[aria-busy=true]") && !/Reading|Loading/.test(document.querySelector("main")?.innerText ?? ""), null, { timeout: 10000 }).catch(() => {});
  await page.waitForLoadState("networkidle").catch(() => {});
}

test("every screen with records, in both themes, at the window's size and its smallest: words, styles and room", { skip, timeout: 240000 }, async () => {
  await withService(browser, async ({ ws, svc, a, context }) => {
    await settledWorkspace(svc, { mobile_link: true, ai_research: true, crypto: true });
    await records(a, ws);
    let sources = (await a.get("/api/research/sources")).json.sources;
    // A reviewed source has a version in its history.
    const reviewed = await a.post(`/api/research/sources/${sources[0].id}/review`, { expected_version: 1, next_action: "Compare with the next report" });
    assert.equal(reviewed.status, 200, reviewed.text);
    sources = (await a.get("/api/research/sources")).json.sources;
    const catalysts = (await a.get("/api/research/catalysts")).json.catalysts;
    const themes = (await a.get("/api/research/themes")).json.themes;
    const screens = [...SCREENS, "#/crypto", "#/calculators", "#/help", "#/restore", `#/research/sources/${sources[0].id}`, `#/research/catalysts/${catalysts[0].id}`, `#/research/themes/${themes[0].id}`];
    await context.close();
    const found = [];
    for (const scheme of THEMES) {
      for (const [width, height] of SIZES) {
        const ctx = await browser.newContext({ viewport: { width, height }, colorScheme: scheme, timezoneId: "UTC" });
        const page = await ctx.newPage();
        // Every rule the service has answered so far: a screen may show one from an earlier answer.
        const rules = new Set();
        page.on("response", async (r) => {
          if (!new URL(r.url()).pathname.startsWith("/api/")) return;
          try { ruleTexts(await r.json(), rules); } catch { /* not JSON */ }
        });
        await page.goto(svc.url);
        await ready(page);
        for (const hash of screens) {
          await page.goto(svc.origin + "/" + hash);
          await page.locator("main h1").first().waitFor();
          await settle(page);
          for (const f of await findings(page, rules)) found.push(`${scheme} ${width}×${height} ${hash} ${f}`);
        }
        await ctx.close();
      }
    }
    assert.deepEqual([...new Set(found)], []);
  }, { env: ENV });
});
