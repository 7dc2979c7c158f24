import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError, type Client } from "./api";
import type { ControlRoomSnapshot, SettingsRead } from "./api/types";
import { AppContext, type AppState } from "./context";
import { localToday, setShownCurrency } from "./format";
import { setDisplayCurrency } from "./amounts";
import { applyAppearance } from "./theme";
import { Welcome } from "./screens/Welcome";
import { SampleTour } from "./screens/SampleTour";
import { Setup } from "./screens/Setup";
import { ControlRoom } from "./screens/ControlRoom";
import { Positions } from "./screens/Positions";
import { PositionPage, NewPosition } from "./screens/Position";
import { Journal } from "./screens/Journal";
import { Pictures } from "./screens/Pictures";
import { Settings } from "./screens/Settings";
import { Help } from "./screens/Help";
import { Research } from "./screens/research/Research";
import { lazyScreen } from "./components/data";
import { isSamplePosition, type SamplePositionCheck } from "./components/ui";

// Screens beyond the daily ones load on first visit.
const Analysis = lazyScreen<{ parts: string[] }>(() => import("./screens/Analysis").then((m) => m.Analysis));
const Desk = lazyScreen<{ parts: string[] }>(() => import("./screens/Desk").then((m) => m.Desk));
const Review = lazyScreen<{}>(() => import("./screens/Review").then((m) => m.Review));
const Income = lazyScreen<{}>(() => import("./screens/Income").then((m) => m.Income));
const Crypto = lazyScreen<{}>(() => import("./screens/Crypto").then((m) => m.Crypto));
const Calculators = lazyScreen<{}>(() => import("./screens/Calculators").then((m) => m.Calculators));
const Backup = lazyScreen<{ parts: string[] }>(() => import("./screens/Backup").then((m) => m.Backup));
const Import = lazyScreen<{}>(() => import("./screens/Import").then((m) => m.Import));
const PhoneInbox = lazyScreen<{}>(() => import("./screens/PhoneInbox").then((m) => m.PhoneInbox));
const PhoneLink = lazyScreen<{}>(() => import("./screens/PhoneLink").then((m) => m.PhoneLink));

type Intro = "welcome" | "sample" | "setup" | null;

function currentHash(): string {
  return window.location.hash || "#/";
}

declare global {
  interface Window {
    __qmTiming?: { snapshotFetchMs: number; commitMs: number; renderMs: number; positions: number };
  }
}

/** What the first-run decision reads of the settings and of the control room. */
interface FirstRunSettings {
  onboarding?: { status?: string };
}
interface FirstRunRecords {
  wheel_positions?: Array<SamplePositionCheck | null>;
  journal?: { recent?: unknown[] };
}

export function isFirstRun(settings: FirstRunSettings | null, snapshot: FirstRunRecords | null): boolean {
  const status = settings?.onboarding?.status;
  // The sample the first launch seeds is not the user's own record.
  const positions = (snapshot?.wheel_positions ?? []).filter((p) => !isSamplePosition(p));
  const trades = snapshot?.journal?.recent ?? [];
  return status === "new" && positions.length === 0 && trades.length === 0;
}

export function App({ client }: { client: Client }) {
  const [snapshot, setSnapshot] = useState<ControlRoomSnapshot | null>(null);
  const [settings, setSettings] = useState<SettingsRead["settings"] | null>(null);
  const [currencies, setCurrencies] = useState<string[]>(["USD", "EUR", "GBP", "CAD", "AUD", "CHF", "CZK"]);
  const [loadError, setLoadError] = useState<ApiError | null>(null);
  // Shown once: the service answers the migration notice on the first read only.
  const [notice, setNotice] = useState<string | null>(null);
  const [hash, setHash] = useState(currentHash());
  const [intro, setIntro] = useState<Intro>(null);
  const [prefersLight, setPrefersLight] = useState(() => window.matchMedia?.("(prefers-color-scheme: light)").matches ?? false);
  const today = useMemo(() => localToday(), []);
  const arrivedAt = useRef(0);
  const committedAt = useRef(0);
  useLayoutEffect(() => {
    if (snapshot && arrivedAt.current && !committedAt.current) committedAt.current = performance.now();
  }, [snapshot]);

  useEffect(() => {
    const onHash = () => setHash(currentHash());
    window.addEventListener("hashchange", onHash);
    const mq = window.matchMedia?.("(prefers-color-scheme: light)");
    const onMq = () => setPrefersLight(!!mq?.matches);
    mq?.addEventListener?.("change", onMq);
    return () => {
      window.removeEventListener("hashchange", onHash);
      mq?.removeEventListener?.("change", onMq);
    };
  }, []);

  // Applied before any child effect runs, so charts read the current colors.
  useLayoutEffect(() => {
    applyAppearance(document.documentElement, settings?.appearance, prefersLight);
  }, [settings, prefersLight]);

  // Settings and the control room are asked for together but taken as each
  // arrives: a returning user sees the window's frame at once, and the
  // screens fill in when the records have been read.
  useEffect(() => {
    let live = true;
    const started = performance.now();
    const fail = (e: unknown) => live && setLoadError(e instanceof ApiError ? e : new ApiError(0, "unexpected", String(e)));
    client
      .get<SettingsRead>("/api/settings")
      .then((s) => {
        if (!live) return;
        setSettings(s.settings);
        // The document leaves the one-time notice untyped: an object with a message when present.
        if (s.notice && typeof (s.notice as { message?: unknown }).message === "string") setNotice((s.notice as { message: string }).message);
        if (Array.isArray(s.supported_currencies)) setCurrencies(s.supported_currencies);
      })
      .catch(fail);
    client
      // The client puts back the rows the answer leaves out, so this is the whole snapshot.
      .get<ControlRoomSnapshot>("/api/control-room")
      .then((snap) => {
        if (!live) return;
        const arrived = performance.now();
        arrivedAt.current = arrived;
        setSnapshot(snap);
        // Time from the snapshot's arrival to the painted screen.
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            window.__qmTiming = { snapshotFetchMs: arrived - started, commitMs: committedAt.current - arrived, renderMs: performance.now() - arrived, positions: (snap?.wheel_positions ?? []).length };
            document.documentElement.dataset.ready = "true";
          }),
        );
      })
      .catch(fail);
    return () => {
      live = false;
    };
  }, [client]);

  // The welcome is decided once, when both have arrived.
  const [introDecided, setIntroDecided] = useState(false);
  useLayoutEffect(() => {
    if (introDecided || !settings || !snapshot) return;
    setIntroDecided(true);
    if (isFirstRun(settings, snapshot)) setIntro("welcome");
  }, [settings, snapshot, introDecided]);

  const navigate = (to: string) => {
    if (to === currentHash()) return;
    window.location.hash = to;
  };

  // Amount fields read a decimal comma as the display currency writes numbers.
  setDisplayCurrency(settings?.currency);
  setShownCurrency(settings?.currency);
  const state: AppState = {
    client,
    snapshot,
    setSnapshot,
    settings,
    setSettings,
    currencies,
    currency: settings?.currency ?? null,
    today,
    navigate,
    sample: false,
  };

  if (loadError) {
    return (
      <main class="boot" id="main">
        <div class="boot-card" role="alert">
          <h1>quillmarrow could not open your records</h1>
          <p>{loadError.message}</p>
          <button class="btn primary" onClick={() => window.location.reload()}>Try again</button>
        </div>
      </main>
    );
  }
  // A first run waits for the records, which decide whether the welcome shows.
  if (!settings || (settings.onboarding?.status === "new" && !introDecided)) {
    return (
      <main class="boot" id="main" aria-busy="true">
        <p class="muted">Opening your control room…</p>
      </main>
    );
  }

  const startSetup = () => setIntro("setup");
  if (intro === "welcome") {
    return (
      <AppContext.Provider value={state}>
        <Welcome onSample={() => setIntro("sample")} onSetup={startSetup} onRestore={() => { setIntro(null); navigate("#/restore"); }} onSkip={settings?.onboarding?.status === "new" ? undefined : () => setIntro(null)} />
      </AppContext.Provider>
    );
  }
  if (intro === "sample") {
    return (
      <AppContext.Provider value={state}>
        <SampleTour onExit={() => setIntro(settings?.onboarding?.status === "new" ? "welcome" : null)} onSetup={settings?.onboarding?.status === "new" ? startSetup : undefined} />
      </AppContext.Provider>
    );
  }
  if (intro === "setup") {
    return (
      <AppContext.Provider value={state}>
        <Setup
          onBack={() => setIntro("welcome")}
          onDone={(goal) => {
            setIntro(null);
            navigate(goal === "track" ? "#/positions/new" : "#/import");
          }}
        />
      </AppContext.Provider>
    );
  }

  return (
    <AppContext.Provider value={state}>
      <Shell hash={hash} notice={notice} reading={!snapshot} onNotice={() => setNotice(null)} onRestart={() => setIntro("welcome")} onSample={() => setIntro("sample")} />
    </AppContext.Provider>
  );
}

const NAV: Array<[string, string]> = [
  ["#/", "Control room"],
  ["#/positions", "Positions"],
  ["#/desk", "Decisions"],
  ["#/analysis", "Analysis"],
  ["#/review", "Weekly review"],
  ["#/research", "Research"],
  ["#/income", "Income"],
  ["#/journal", "Journal"],
  ["#/pictures", "Pictures"],
  ["#/crypto", "Crypto"],
  ["#/calculators", "Calculators"],
  ["#/phone", "Phone"],
  ["#/backup", "Backup"],
  ["#/settings", "Settings"],
  ["#/help", "Help"],
];

function section(hash: string): string {
  const path = hash.replace(/^#/, "") || "/";
  const first = path.split("/")[1] ?? "";
  return first ? `#/${first}` : "#/";
}

function Shell({ hash, notice, reading, onNotice, onRestart, onSample }: { hash: string; notice: string | null; reading: boolean; onNotice: () => void; onRestart: () => void; onSample: () => void }) {
  const active = section(hash);
  useEffect(() => {
    const main = document.getElementById("main");
    main?.focus({ preventScroll: true });
    window.scrollTo(0, 0);
    // In a narrow window the sections scroll sideways in one row: keep the current one in view.
    const current = document.querySelector<HTMLElement>('nav[aria-label="Main"] a[aria-current="page"]');
    const row = current?.closest("nav");
    if (current && row && row.scrollWidth > row.clientWidth) row.scrollLeft += current.getBoundingClientRect().left - row.getBoundingClientRect().left - (row.clientWidth - current.offsetWidth) / 2;
  }, [hash]);
  return (
    <div class="shell">
      <a class="skip" href="#main" onClick={(e) => { e.preventDefault(); document.getElementById("main")?.focus(); }}>Skip to content</a>
      <header class="topbar">
        <div class="brand" aria-label="quillmarrow">
          <span class="mark" aria-hidden="true" />
          <span>quillmarrow</span>
        </div>
        <nav aria-label="Main">
          <ul>
            {NAV.map(([to, label]) => (
              <li key={to}>
                <a href={to} aria-current={active === to ? "page" : undefined}>{label}</a>
              </li>
            ))}
          </ul>
        </nav>
      </header>
      <main id="main" tabIndex={-1}>
        {notice ? (
          <div class="note ok notice" role="status">
            <span>{notice}</span> <button class="btn small ghost" onClick={onNotice}>Dismiss</button>
          </div>
        ) : null}
        {reading ? (
          <div class="page" aria-busy="true">
            <p class="muted">Reading your records…</p>
          </div>
        ) : (
          <Route hash={hash} onRestart={onRestart} onSample={onSample} />
        )}
      </main>
    </div>
  );
}

function Route({ hash, onRestart, onSample }: { hash: string; onRestart: () => void; onSample: () => void }) {
  const parts = hash.replace(/^#\/?/, "").split("/").filter(Boolean).map(decodeURIComponent);
  switch (parts[0] ?? "") {
    case "":
      return <ControlRoom />;
    case "positions":
      if (parts[1] === "new") return <NewPosition />;
      if (parts[1]) return <PositionPage ticker={parts[1]} />;
      return <Positions />;
    case "journal":
      return <Journal />;
    case "pictures":
      return <Pictures />;
    case "crypto":
      return <Crypto />;
    case "analysis":
      return <Analysis parts={parts.slice(1)} />;
    case "desk":
      return <Desk parts={parts.slice(1)} />;
    case "review":
      return <Review />;
    case "income":
      return <Income />;
    case "calculators":
      return <Calculators />;
    case "backup":
      return <Backup parts={parts.slice(1)} />;
    case "settings":
      return <Settings />;
    case "help":
      return <Help onRestart={onRestart} onSample={onSample} />;
    case "restore":
      return <Backup parts={["restore"]} />;
    case "import":
      return <Import />;
    case "research":
      return <Research parts={parts.slice(1)} />;
    case "phone":
      return parts[1] === "link" ? <PhoneLink /> : <PhoneInbox />;
    default:
      return (
        <div class="page">
          <h1>Page not found</h1>
          <p>There is no screen at this address. The control room is the place to start.</p>
        </div>
      );
  }
}
