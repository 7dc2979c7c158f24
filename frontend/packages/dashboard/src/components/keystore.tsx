// Whether the system keystore can keep a secret now, as the service answers
// it (GET /api/settings → keystore), and the note a screen shows in place of
// a secret's field when it cannot: the service's sentence on what to start,
// then the way that works without a keystore.

import { useEffect, useState } from "preact/hooks";
import { useApp } from "../context";
import type { Client } from "../api";
import type { SettingsRead } from "../api/types";

/** Whether the platform's keystore answered, as the settings read says. */
export type KeystoreState = SettingsRead["keystore"];

// Several forms on one screen ask at once: one request serves them.
let asked: { at: number; answer: Promise<KeystoreState | null> } | null = null;

function askKeystore(client: Client): Promise<KeystoreState | null> {
  const now = Date.now();
  if (!asked || now - asked.at > 2000) {
    asked = {
      at: now,
      answer: client
        .get<SettingsRead>("/api/settings")
        .then((r) => (r && typeof r.keystore === "object" ? r.keystore : null))
        .catch(() => null),
    };
  }
  return asked.answer;
}

/** The keystore's state; undefined while it is being asked, null when the service did not say. */
export function useKeystore(): KeystoreState | null | undefined {
  const { client } = useApp();
  const [state, setState] = useState<KeystoreState | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    askKeystore(client).then((k) => live && setState(k));
    return () => {
      live = false;
    };
  }, []);
  return state;
}

/** True when the service said no keystore can keep a secret now. */
export function keystoreMissing(k: KeystoreState | null | undefined): k is KeystoreState {
  return !!k && !k.available;
}

export function KeystoreNote({ keystore, instead, what }: { keystore: KeystoreState; instead: string; what: string }) {
  return (
    <p class="note review" role="note" data-no-keystore={what}>
      {keystore.message ?? "No keystore can keep secrets here now."} {instead}
    </p>
  );
}
