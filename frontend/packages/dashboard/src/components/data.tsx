// Reads, downloads and lazily loaded screens shared by the screens of the
// analysis, desk, reports and maintenance areas.

import type { ComponentChildren, ComponentType, JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, type LeftOutFile } from "../api";
import type { CompletedCycle, PositionEvent, PositionEvents, WheelEvent } from "../api/types";
import { useApp } from "../context";
import { ErrorNote, Link } from "./ui";

export function asApiError(e: unknown): ApiError {
  return e instanceof ApiError ? e : new ApiError(0, "unexpected", String((e as Error)?.message ?? e));
}

export interface Loaded<T> {
  data: T | null;
  error: ApiError | null;
  loading: boolean;
  reload: () => void;
  set: (v: T) => void;
}

/** One GET, repeated when `path` changes or `reload` is called; null path reads nothing. */
export function useLoad<T = unknown>(path: string | null): Loaded<T> {
  const { client } = useApp();
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [loading, setLoading] = useState(path !== null);
  const [tick, setTick] = useState(0);
  const seq = useRef(0);
  useEffect(() => {
    if (path === null) return;
    const mine = ++seq.current;
    setLoading(true);
    client
      .get<T>(path)
      .then((d) => {
        if (mine !== seq.current) return;
        setData(d);
        setError(null);
      })
      .catch((e) => {
        if (mine !== seq.current) return;
        setError(asApiError(e));
      })
      .finally(() => mine === seq.current && setLoading(false));
  }, [path, tick]);
  return { data, error, loading, reload: () => setTick((t) => t + 1), set: setData };
}

/** What a position's page reads of its row: the events a whole row carries. */
export interface PositionWithEvents {
  ticker: string;
  events?: ReadonlyArray<WheelEvent>;
}

export interface ReadEvents {
  /** Oldest first. */
  events: ReadonlyArray<PositionEvent>;
  /** The completed cycles as the newest event that keeps figures lists them. */
  completed: ReadonlyArray<CompletedCycle>;
  loading: boolean;
  error: ApiError | null;
}

/**
 * One position's events. A whole row (the sample's) carries them; the rows
 * the window is sent carry only their figures over time, so the events are
 * read from the service, and read again whenever the row changes.
 */
export function usePositionEvents(p: PositionWithEvents | null | undefined): ReadEvents {
  const { client } = useApp();
  const [read, setRead] = useState<{ ticker: string; answer: PositionEvents } | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [loading, setLoading] = useState(false);
  const seq = useRef(0);
  const carried = p?.events;
  useEffect(() => {
    const mine = ++seq.current;
    if (!p || carried) {
      setLoading(false);
      return;
    }
    setLoading(true);
    client
      .get<PositionEvents>(`/api/portfolio/${encodeURIComponent(p.ticker)}/events`)
      .then((answer) => {
        if (mine !== seq.current) return;
        setRead({ ticker: p.ticker, answer });
        setError(null);
      })
      .catch((e) => mine === seq.current && setError(asApiError(e)))
      .finally(() => mine === seq.current && setLoading(false));
  }, [p]);
  if (carried) {
    const latest = [...carried].reverse().find((e) => e.after)?.after?.completed_cycles;
    return { events: carried, completed: Array.isArray(latest) ? (latest as CompletedCycle[]) : [], loading: false, error: null };
  }
  const mine = p && read && read.ticker === p.ticker ? read.answer : null;
  return { events: mine?.events ?? [], completed: mine?.completed_cycles ?? [], loading: loading || (!!p && !mine && !error), error };
}

/**
 * What a read shows while it is on its way or when it failed: a switched-off
 * feature as off, a route this service does not offer yet as a sentence, any
 * other refusal in the service's words.
 */
export function LoadState({ load, what, missing, children }: { load: Pick<Loaded<unknown>, "data" | "error">; what: string; missing?: ComponentChildren; children: () => ComponentChildren }) {
  if (load.error) {
    // The service's own "Not Found" is an address it does not have; any other
    // 404 sentence is its answer that the record asked for does not exist.
    if (load.error.kind === "detail" && load.error.status === 404 && load.data === null && load.error.message === "Not Found") {
      return <p class="note off" role="status" data-unavailable="true">{what} is not available from this version of the local service.</p>;
    }
    if (load.error.kind === "detail" && load.error.status === 404 && load.data === null && missing) {
      return <p class="note off" role="status" data-missing-record>{missing}</p>;
    }
    if (load.data === null) return <ErrorNote error={load.error} />;
  }
  if (load.data === null) return <p class="muted" aria-busy="true">Loading {what.toLowerCase()}…</p>;
  return <>{children()}</>;
}

/** Hands a downloaded file to the window, which asks where to save it. */
export function saveBlob(blob: Blob, filename: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = filename;
  a.rel = "noopener";
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30_000);
}

/** A button that downloads one file from the service and saves it. */
const LEFT_OUT_INTRO = "The file holds everything else; it leaves out what could not be read:";

export function DownloadButton(props: { path: string; label: string; class?: string; onSaved?: (name: string) => void; disabled?: boolean }) {
  const { client, sample } = useApp();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ApiError | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [leftOut, setLeftOut] = useState<LeftOutFile[]>([]);
  const run = async () => {
    if (sample || busy) return;
    setBusy(true);
    setError(null);
    setSaved(null);
    setLeftOut([]);
    try {
      const f = await client.file(props.path);
      saveBlob(f.blob, f.filename);
      setSaved(f.filename);
      setLeftOut(f.leftOut ?? []);
      props.onSaved?.(f.filename);
    } catch (e) {
      setError(asApiError(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="download">
      <button type="button" class={`btn ${props.class ?? ""}`} onClick={run} disabled={busy || props.disabled || sample}>{busy ? "Preparing…" : props.label}</button>
      <span class="muted small" role="status">{saved ? `Saved as ${saved}.` : ""}</span>
      {leftOut.length ? (
        <div class="note review" role="note" data-left-out>
          <p>{LEFT_OUT_INTRO}</p>
          <ul>{leftOut.map((f) => <li key={f.file}>{f.message}</li>)}</ul>
        </div>
      ) : null}
      <ErrorNote error={error} />
    </div>
  );
}

/** A screen loaded on first visit, so the first paint carries only what it needs. */
export function lazyScreen<P>(load: () => Promise<ComponentType<P>>): (props: P & JSX.IntrinsicAttributes) => JSX.Element {
  let cached: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  return function Lazy(props: P & JSX.IntrinsicAttributes) {
    const [C, setC] = useState<ComponentType<P> | null>(() => cached);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      if (C) return;
      pending ??= load().then((c) => (cached = c));
      pending.then((c) => setC(() => c)).catch(() => { pending = null; setFailed(true); });
    }, []);
    if (failed) return <div class="page"><p class="note error" role="alert">This screen could not be loaded. Reload the window to try again.</p></div>;
    if (!C) return <div class="page"><p class="muted" aria-busy="true">Opening…</p></div>;
    return <C {...props} />;
  };
}

const FEATURE_OFF_SENTENCE = "This feature is switched off in Settings → Features.";

/** Switched off in Settings: said plainly, with the way to switch it on. */
export function FeatureOff({ title, feature, message }: { title: string; feature: string; message?: string }) {
  return (
    <div class="note off" role="status" data-feature-off={feature}>
      {/* The service's own feature-off sentence says again what the heading says: said once. */}
      <strong>{title} is switched off.</strong> {message && message !== FEATURE_OFF_SENTENCE ? message : "Switch it on in Settings → Features."} <Link to="#/settings">Open Settings</Link>
    </div>
  );
}

/** Tabs inside a screen; each tab is a hash address so it can be linked and kept on reload. */
export function Tabs({ base, current, tabs }: { base: string; current: string; tabs: Array<[string, string]> }) {
  const { navigate } = useApp();
  return (
    <nav class="tabs" aria-label="Sections">
      <ul>
        {tabs.map(([id, label]) => {
          const to = id ? `${base}/${id}` : base;
          return (
            <li key={id}>
              <a href={to} class={current === id ? "tab active" : "tab"} aria-current={current === id ? "page" : undefined} onClick={(e) => { e.preventDefault(); navigate(to); }}>{label}</a>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}
