// Release verification reads the built .js, .css and .html files and looks
// for the first-run sentences; this checks the build carries each of them.
import { describe, expect, it } from "vitest";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const dist = join(__dirname, "..", "..", "dist");

function builtText(dir: string): string {
  let out = "";
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out += builtText(p);
    else if (/\.(js|css|html)$/.test(name)) out += readFileSync(p, "utf8") + "\n";
  }
  return out;
}

const MARKERS: Record<string, string[]> = {
  welcome: ["Know what needs attention before you touch the broker.", "Explore a safe sample", "Set up my workspace", "Already use quillmarrow? Restore a backup"],
  sample: ["Sample mode — temporary and never added to your records.", "See what needs attention.", "Open a position and understand the important numbers.", "Compare a decision and record what a plan would contain.", "You've seen the core workflow."],
  setup: ["What would you like to do first?", "Track one position", "Bring in existing records"],
  currency: ["Choose your display currency"],
  help: ["Restart introduction", "Explore a safe sample"],
};

describe("built front end", () => {
  it("exists (run the build first)", () => expect(existsSync(join(dist, "index.html"))).toBe(true));
  const text = existsSync(dist) ? builtText(dist) : "";
  for (const [screen, sentences] of Object.entries(MARKERS)) {
    it.each(sentences)(`${screen}: %s`, (sentence) => expect(text.includes(sentence)).toBe(true));
  }
  it("loads nothing from outside", () => {
    expect(text).not.toMatch(/https?:\/\/(?!127\.0\.0\.1|localhost|www\.w3\.org)[a-z0-9.-]+\.[a-z]{2,}/i);
  });
});
