// Phone link: pairing a phone by QR code (the offer lives five minutes and
// is spent by the first attempt), the paired phones with unpairing, and the
// synced folder the phone reads its sealed desk from. Nothing here touches a
// financial record.

import { useEffect, useState } from "preact/hooks";
import { LoadState, Tabs, useLoad } from "../components/data";
import { Badge, Empty, ErrorNote, Field, Panel, useWrite } from "../components/ui";
import { KeystoreNote, keystoreMissing, useKeystore } from "../components/keystore";
import type { Answer, Draft, PairedPhone, PairedPhones, PairingOffer, PhoneFolder, RequestBody } from "../api/types";

/** The QR symbol of a pairing text, drawn from its rows of "0" and "1" with a quiet zone. */
export function QrSymbol({ rows, label }: { rows: string[]; label: string }) {
  const size = rows.length + 8;
  const cells: string[] = [];
  rows.forEach((row, y) => {
    for (let x = 0; x < row.length; x++) if (row[x] === "1") cells.push(`M${x + 4} ${y + 4}h1v1h-1z`);
  });
  return (
    <svg class="qr" role="img" aria-label={label} viewBox={`0 0 ${size} ${size}`} width={size * 6} height={size * 6} shape-rendering="crispEdges" data-qr-size={rows.length}>
      <rect width={size} height={size} fill="#fff" />
      <path d={cells.join("")} fill="#000" />
    </svg>
  );
}

function secondsLeft(expiresAt: string, now: number): number {
  return Math.max(0, Math.round((Date.parse(expiresAt) - now) / 1000));
}

function Pairing({ onPaired }: { onPaired: () => void }) {
  const w = useWrite();
  const status = useLoad<Answer<"/api/mobile/status">>("/api/mobile/status");
  const [offer, setOffer] = useState<PairingOffer | null>(null);
  const [now, setNow] = useState(Date.now());
  // The phone's link key is kept in the keystore: without one no code is drawn.
  const keystore = useKeystore();
  useEffect(() => {
    if (!offer) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [offer]);
  const start = async () => {
    const made = await w.run<PairingOffer>("POST", "/api/mobile/pairings", undefined, {}, "Scan the code with the quillmarrow phone app.");
    if (made) {
      setNow(Date.now());
      setOffer(made);
    }
  };
  const left = offer ? secondsLeft(offer.expires_at, now) : 0;
  return (
    <Panel title="Pair a phone" id="pairing">
      <LoadState load={status} what="The phone link's status">
        {() => (
          <p data-listening={String(status.data!.listening)}>
            {status.data!.listening ? (
              <>The phone link answers on your local network at <code>{status.data!.address}</code>.</>
            ) : (
              <>The phone link is not answering on your local network now. A paired phone can still read the synced folder.</>
            )}
          </p>
        )}
      </LoadState>
      {offer && left > 0 ? (
        <div class="pairing-offer" data-pairing={offer.pairing_id}>
          <QrSymbol rows={offer.qr_modules} label="Pairing code for the quillmarrow phone app" />
          <p role="timer" aria-live="off" data-seconds-left={left}>
            This code works once and expires in {Math.floor(left / 60)}:{String(left % 60).padStart(2, "0")}.
          </p>
          <button class="btn" onClick={() => { setOffer(null); onPaired(); }}>Done, show my phones</button>
        </div>
      ) : offer ? (
        <p class="note off" role="status" data-pairing-expired="true">This code has expired. Start a new pairing to show a fresh one.</p>
      ) : null}
      {keystoreMissing(keystore) ? (
        <KeystoreNote keystore={keystore} what="phone" instead="A phone can be paired once the keystore answers; entries can be recorded here by hand until then." />
      ) : (
        <button class="btn primary" onClick={start} disabled={w.busy || keystore === undefined}>{offer ? "Start a new pairing" : "Start pairing"}</button>
      )}
      <ErrorNote error={w.error} />
    </Panel>
  );
}

function DeviceRow({ device, onChanged }: { device: PairedPhone; onChanged: () => void }) {
  const w = useWrite();
  const [asking, setAsking] = useState(false);
  const unpair = async () => {
    const answer = await w.run("DELETE", `/api/mobile/devices/${encodeURIComponent(device.id)}`, undefined, { confirmRecord: device.id }, "Phone unpaired.");
    if (answer) {
      setAsking(false);
      onChanged();
    }
  };
  return (
    <li data-device={device.id}>
      <strong>{device.name}</strong> <span class="muted small">paired {device.paired_at.slice(0, 10)}</span>
      <div class="row-actions">
        {asking ? (
          <>
            <p role="alert">Unpair {device.name}? It can no longer read your desk or send entries until it is paired again. Entries it sent stay in the inbox.</p>
            <button class="btn danger" onClick={unpair} disabled={w.busy} data-confirm-unpair={device.id}>Unpair this phone</button>
            <button class="btn" onClick={() => setAsking(false)}>Keep it paired</button>
          </>
        ) : <button class="btn" onClick={() => setAsking(true)} data-unpair={device.id}>Unpair…</button>}
      </div>
      <ErrorNote error={w.error} />
    </li>
  );
}

function Devices({ load }: { load: ReturnType<typeof useLoad<PairedPhones>> }) {
  return (
    <Panel title="Paired phones" id="devices">
      <LoadState load={load} what="Paired phones">
        {() => (load.data!.devices.length ? (
          <ul class="plain-list">
            {load.data!.devices.map((d) => <DeviceRow key={d.id} device={d} onChanged={load.reload} />)}
          </ul>
        ) : <Empty>No phone is paired yet.</Empty>)}
      </LoadState>
    </Panel>
  );
}

function Folder() {
  const load = useLoad<PhoneFolder>("/api/mobile/folder");
  const choose = useWrite();
  const stop = useWrite();
  const [path, setPath] = useState("");
  const [asking, setAsking] = useState(false);
  const save = async (e: Event) => {
    e.preventDefault();
    const answer = await choose.run<PhoneFolder>("PUT", "/api/mobile/folder", { path } satisfies Draft<RequestBody<"/api/mobile/folder", "put">>, {}, "Folder chosen.");
    if (answer) {
      load.set(answer);
      setPath("");
    }
  };
  const clear = async () => {
    const answer = await stop.run<PhoneFolder>("DELETE", "/api/mobile/folder", undefined, { confirmRecord: "folder" }, "The synced folder is no longer used.");
    if (answer) {
      load.set(answer);
      setAsking(false);
    }
  };
  return (
    <Panel title="Synced folder" id="folder">
      <p class="muted">Your own cloud-drive app carries sealed copies of the desk to the phone. quillmarrow writes and deletes only its own files, in one subfolder.</p>
      <LoadState load={load} what="The synced folder">
        {() => (
          <>
            {load.data!.folder ? (
              <p data-folder={load.data!.folder}>
                Writing to <code>{load.data!.folder}</code>
                {load.data!.last_written_at ? <> · last written {load.data!.last_written_at.slice(0, 16).replace("T", " ")}</> : null}
                {typeof load.data!.written === "number" ? <> · <Badge tone="ok">{`${load.data!.written} written now`}</Badge></> : null}
              </p>
            ) : <p data-folder="">No folder is chosen.</p>}
            <form noValidate onSubmit={save} class="inline-form-row" aria-label="Choose the synced folder">
              <Field label="Folder" name="path" errors={choose.fields} value={path} onInput={setPath} hint="The full path of a folder your cloud drive keeps in sync." />
              <button class="btn" type="submit" disabled={choose.busy}>Use this folder</button>
            </form>
            {load.data!.suggestions.length ? (
              <div class="suggestions" aria-label="Cloud-drive folders found">
                {load.data!.suggestions.map((s) => (
                  <button key={s.path} type="button" class="btn small ghost" onClick={() => setPath(s.path)} data-suggestion={s.path}>{s.label}</button>
                ))}
              </div>
            ) : null}
            <ErrorNote error={choose.error} placed={["path"]} />
            <p class="muted small" role="status">{choose.done ?? stop.done ?? ""}</p>
            {load.data!.folder ? (
              asking ? (
                <div class="row-actions">
                  <p role="alert">Stop using this folder? quillmarrow deletes its own snapshot files there; the phone keeps what it has shown.</p>
                  <button class="btn danger" onClick={clear} disabled={stop.busy} data-confirm-stop-folder="true">Stop using the folder</button>
                  <button class="btn" onClick={() => setAsking(false)}>Keep it</button>
                </div>
              ) : <button class="btn" onClick={() => setAsking(true)} data-stop-folder="true">Stop using this folder…</button>
            ) : null}
            <ErrorNote error={stop.error} />
          </>
        )}
      </LoadState>
    </Panel>
  );
}

export function PhoneLink() {
  const devices = useLoad<PairedPhones>("/api/mobile/devices");
  return (
    <div class="page">
      <h1>Phone link</h1>
      <Tabs base="#/phone" current="link" tabs={[["", "Entries"], ["link", "Pairing and folder"]]} />
      <Pairing onPaired={devices.reload} />
      <Devices load={devices} />
      <Folder />
    </div>
  );
}
