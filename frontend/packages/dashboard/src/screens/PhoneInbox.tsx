// Entries from the phone: every entry the phone sent with its state, the
// review of each waiting one (ready, or held with the reason), the choices
// it asks for, setting aside and putting back, the confirmation photo, and
// the preview that the ordinary import confirmation writes into the records.

import { useState } from "preact/hooks";
import { useApp } from "../context";
import { asApiError, LoadState, Tabs, useLoad } from "../components/data";
import { Badge, Check, Empty, ErrorNote, Panel, SelectField, useWrite } from "../components/ui";
import type { ApiError } from "../api";
import { historyEvent, statusLabel, statusTone } from "../imports";
import type { Draft, PhoneCapture, PhoneEntry, PhoneInbox as PhoneInboxRead, PhonePreview, RequestBody } from "../api/types";

type Choices = Record<string, { account_id?: string; option_id?: string }>;

const KIND_LABELS: Record<string, string> = {
  buy_shares: "Bought shares",
  sell_put: "Sold a put",
  sell_call: "Sold a call",
  buy_to_close: "Bought to close",
  expired: "Expired",
  assigned: "Assigned",
  called_away: "Called away",
};
const STATE_LABELS: Record<PhoneCapture["state"], string> = {
  waiting: "Waiting",
  added: "Added",
  set_aside: "Set aside",
  by_hand: "Recorded by hand",
  undone: "Undone",
};
const STATE_TONES: Record<string, string> = { waiting: "info", added: "ok", set_aside: "off", by_hand: "off", undone: "warn" };
export const PHONE_TABS: Array<[string, string]> = [["", "Entries"], ["link", "Pairing and folder"]];
type SetAsideReason = RequestBody<"/api/mobile/inbox/{capture_id}/set-aside">["reason"];

const REASONS: Array<[SetAsideReason, string]> = [
  ["recorded_by_hand", "Recorded by hand in Positions"],
  ["not_needed", "Not needed"],
  ["broker_fetch", "Comes with a broker fetch"],
];

function describe(e: PhoneEntry): string {
  const parts = [KIND_LABELS[e.eventType] ?? e.eventType, e.ticker, `× ${e.quantity}`];
  if (e.strike) parts.push(`${e.optionType ?? ""} ${e.strike}`.trim());
  if (e.expiry) parts.push(`expiring ${e.expiry}`);
  if (e.price !== null && e.price !== undefined) parts.push(`at ${e.price}`);
  return parts.join(" ");
}

function Photo({ capture }: { capture: PhoneCapture }) {
  const { client } = useApp();
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  if (!capture.photo?.here) return null;
  const show = async (other: boolean) => {
    setError(null);
    try {
      const file = await client.file(`/api/mobile/inbox/${capture.id}/photo${other ? "?other=true" : ""}`);
      if (url) URL.revokeObjectURL(url);
      setUrl(URL.createObjectURL(file.blob));
    } catch (e) {
      setError(asApiError(e));
    }
  };
  return (
    <div class="capture-photo">
      {url ? (
        <img src={url} alt={`Broker confirmation photographed for ${capture.entry.ticker}`} data-photo={capture.id} style={{ maxWidth: "100%" }} />
      ) : (
        <button class="btn small" onClick={() => show(false)} data-show-photo={capture.id}>Show the photo</button>
      )}
      {url && capture.photo_conflicts > 0 ? <button class="btn small ghost" onClick={() => show(true)}>Show the other photo</button> : null}
      <ErrorNote error={error} />
    </div>
  );
}

function SetAside({ capture, onChanged }: { capture: PhoneCapture; onChanged: () => void }) {
  const w = useWrite();
  const [reason, setReason] = useState<SetAsideReason>("recorded_by_hand");
  const [asking, setAsking] = useState(false);
  if (capture.state === "set_aside" || capture.state === "by_hand") {
    const back = async () => {
      if (await w.run("POST", `/api/mobile/inbox/${capture.id}/put-back`, undefined, {}, "Put back.")) onChanged();
    };
    return (
      <div class="row-actions">
        <button class="btn small" onClick={back} disabled={w.busy} data-put-back={capture.id}>Put back</button>
        <ErrorNote error={w.error} />
      </div>
    );
  }
  if (capture.state !== "waiting") return null;
  const aside = async () => {
    if (await w.run("POST", `/api/mobile/inbox/${capture.id}/set-aside`, { reason } satisfies Draft<RequestBody<"/api/mobile/inbox/{capture_id}/set-aside">>, {}, "Set aside.")) {
      setAsking(false);
      onChanged();
    }
  };
  return (
    <div class="row-actions">
      {asking ? (
        <>
          <SelectField label="Why" name="reason" errors={w.fields} value={reason} onChange={(v) => setReason(v as SetAsideReason)} options={REASONS} />
          <button class="btn small" onClick={aside} disabled={w.busy} data-confirm-set-aside={capture.id}>Set aside</button>
          <button class="btn small ghost" onClick={() => setAsking(false)}>Cancel</button>
        </>
      ) : <button class="btn small ghost" onClick={() => setAsking(true)} data-set-aside={capture.id}>Set aside…</button>}
      <ErrorNote error={w.error} placed={["reason"]} />
    </div>
  );
}

function CaptureItem(props: { capture: PhoneCapture; ticked: boolean; onTick: (v: boolean) => void; choice: string; onChoose: (v: string) => void; onChanged: () => void }) {
  const { capture } = props;
  const review = capture.review;
  return (
    <li class="capture" data-capture={capture.id} data-state={capture.state}>
      <div class="capture-head">
        <strong>{describe(capture.entry)}</strong> <span class="muted small">{capture.entry.date}</span>{" "}
        <Badge tone={STATE_TONES[capture.state] ?? "info"}>{STATE_LABELS[capture.state] ?? capture.state}</Badge>
        {review ? <> <Badge tone={review.status === "ready" ? "ok" : "warn"}>{review.status === "ready" ? "Ready" : "Held"}</Badge></> : null}
      </div>
      {capture.entry.note ? <p class="muted small">{capture.entry.note}</p> : null}
      {review ? (
        <div class="capture-review" data-review={review.status} data-code={review.code ?? ""}>
          {review.message ? <p class="note warn" role="note">{review.message}</p> : null}
          {review.account ? <p class="small">Goes to {review.account.name}.</p> : null}
          {review.closes ? (
            <p class="small">Closes the {review.closes.type} {review.closes.strike} expiring {review.closes.expiry} ({review.closes.account_name}).</p>
          ) : null}
          {review.differences.map((d) => <p class="small note warn" key={d}>{d}</p>)}
          {review.warnings.map((w) => <p class="small note warn" key={w.code} data-warning={w.code}>{w.message}</p>)}
          {review.choice ? (
            <SelectField
              label={review.choice.field === "account_id" ? "Account" : "Open option it closes"}
              name={`choice-${capture.id}`}
              value={props.choice}
              onChange={props.onChoose}
              options={[["", "Choose…"], ...review.choice.options.map((o) => [o.value, o.label] as [string, string])]}
            />
          ) : null}
          {review.status === "ready" || review.code === "needs_choice" ? (
            <Check label="Add this entry" checked={props.ticked} onChange={props.onTick} name={`tick-${capture.id}`} />
          ) : null}
        </div>
      ) : null}
      <Photo capture={capture} />
      <SetAside capture={capture} onChanged={props.onChanged} />
    </li>
  );
}

function PreviewPanel({ staged, onConfirmed, onDiscard }: { staged: PhonePreview; onConfirmed: (count: number) => void; onDiscard: () => void }) {
  const w = useWrite();
  const stage = staged.preview;
  const attention = stage ? (stage.summary?.invalid ?? 0) + (stage.summary?.needs_input ?? 0) : 0;
  const confirm = async () => {
    if (!stage) return;
    if (await w.run("POST", "/api/import/confirm", { stage_id: stage.stage_id } satisfies Draft<RequestBody<"/api/import/confirm">>)) onConfirmed(staged.rows.length);
  };
  const byRow = new Map(staged.rows.map((r) => [r.row_number, r.capture_id]));
  return (
    <Panel title="Preview" id="phone-preview">
      {stage ? (
        <>
          <p>These entries go into your records together, through the same confirmation as an import.</p>
          <ul class="plain-list">
            {stage.rows.map((r) => (
              <li key={r.row_number} data-preview-row={byRow.get(r.row_number) ?? ""}>
                <Badge tone={statusTone(String(r.status))}>{statusLabel(String(r.status))}</Badge> {r.ticker} {r.event_type ?? historyEvent(r)?.event_type ?? ""} {r.event_date ?? historyEvent(r)?.event_date ?? ""}
                {r.message ? <span class="muted small"> · {r.message}</span> : null}
              </li>
            ))}
          </ul>
        </>
      ) : <p>Nothing of the chosen entries can be added now.</p>}
      {staged.held.length ? (
        <div aria-label="Held back">
          <h3>Held back</h3>
          <ul class="plain-list">
            {staged.held.map((h) => <li key={h.capture_id} data-held={h.capture_id}>{h.message}</li>)}
          </ul>
        </div>
      ) : null}
      <div class="row-actions">
        {stage ? <button class="btn primary" onClick={confirm} disabled={w.busy || attention > 0} data-confirm-captures="true">Add {staged.rows.length === 1 ? "this entry" : `these ${staged.rows.length} entries`} to my records</button> : null}
        <button class="btn" onClick={onDiscard}>Back to the list</button>
      </div>
      <ErrorNote error={w.error} />
    </Panel>
  );
}

export function PhoneInbox() {
  const { client } = useApp();
  const load = useLoad<PhoneInboxRead>("/api/mobile/inbox");
  const [ticks, setTicks] = useState<Record<string, boolean>>({});
  const [choices, setChoices] = useState<Choices>({});
  const [staged, setStaged] = useState<PhonePreview | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ApiError | null>(null);
  const [done, setDone] = useState<string | null>(null);

  const ticked = (c: PhoneCapture) => ticks[c.id] ?? Boolean(c.review?.ticked);
  const preview = async (captures: PhoneCapture[]) => {
    const ids = captures.filter((c) => c.state === "waiting" && ticked(c)).map((c) => c.id);
    if (!ids.length) return;
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      const chosen: Choices = {};
      for (const id of ids) if (choices[id]) chosen[id] = choices[id];
      setStaged(await client.ask<PhonePreview>("/api/mobile/inbox/preview", { capture_ids: ids, choices: chosen } satisfies Draft<RequestBody<"/api/mobile/inbox/preview">>));
    } catch (e) {
      setError(asApiError(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="page">
      <h1>Entries from the phone</h1>
      <Tabs base="#/phone" current="" tabs={PHONE_TABS} />
      <p class="muted">What you typed on the phone waits here until you add it to your records or set it aside.</p>
      <LoadState load={load} what="Entries from the phone">
        {() => {
          const inbox = load.data!;
          if (staged) {
            return (
              <PreviewPanel
                staged={staged}
                onDiscard={() => setStaged(null)}
                onConfirmed={(count) => {
                  setStaged(null);
                  setTicks({});
                  setChoices({});
                  setDone(count === 1 ? "1 entry was added to your records." : `${count} entries were added to your records.`);
                  load.reload();
                }}
              />
            );
          }
          const waiting = inbox.captures.filter((c) => c.state === "waiting");
          const others = inbox.captures.filter((c) => c.state !== "waiting");
          const count = waiting.filter(ticked).length;
          const item = (c: PhoneCapture) => (
            <CaptureItem
              key={c.id}
              capture={c}
              ticked={ticked(c)}
              onTick={(v) => setTicks({ ...ticks, [c.id]: v })}
              choice={choices[c.id]?.[c.review?.choice?.field ?? "account_id"] ?? ""}
              onChoose={(v) => {
                const field = c.review?.choice?.field ?? "account_id";
                const next = { ...choices };
                if (v) next[c.id] = { [field]: v };
                else delete next[c.id];
                setChoices(next);
                if (v) setTicks({ ...ticks, [c.id]: true });
              }}
              onChanged={load.reload}
            />
          );
          return (
            <>
              <p class="counts" data-counts={JSON.stringify(inbox.counts)}>
                {(Object.entries(STATE_LABELS) as Array<[PhoneCapture["state"], string]>).map(([state, label]) => `${label}: ${inbox.counts[state] ?? 0}`).join(" · ")}
              </p>
              {done ? <p class="note ok" role="status">{done}</p> : null}
              <Panel title="Waiting" id="waiting">
                {waiting.length ? <ul class="plain-list" data-list="waiting">{waiting.map(item)}</ul> : <Empty>Nothing from the phone is waiting.</Empty>}
                {waiting.length ? (
                  <button class="btn primary" onClick={() => preview(inbox.captures)} disabled={busy || count === 0} data-preview-captures="true">
                    {count === 0 ? "Tick an entry to preview it" : `Preview ${count === 1 ? "1 entry" : `${count} entries`}`}
                  </button>
                ) : null}
                <ErrorNote error={error} />
              </Panel>
              {others.length ? (
                <Panel title="Dealt with" id="dealt-with">
                  <ul class="plain-list" data-list="dealt-with">{others.map(item)}</ul>
                </Panel>
              ) : null}
            </>
          );
        }}
      </LoadState>
    </div>
  );
}
