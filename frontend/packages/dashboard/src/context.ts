import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Client } from "./api";
import type { ControlRoomSnapshot, Settings } from "./api/types";

export interface AppState {
  client: Client;
  /** Null until the first control-room answer has arrived. */
  snapshot: ControlRoomSnapshot | null;
  setSnapshot: (s: ControlRoomSnapshot) => void;
  /** Null until the first settings answer has arrived. */
  settings: Settings | null;
  setSettings: (s: Settings) => void;
  currencies: string[];
  currency: string | null;
  today: string;
  navigate: (hash: string) => void;
  /** True inside the sample tour: screens show data and offer no writes. */
  sample: boolean;
}

/** What a screen under the shell sees: the shell shows its reading notice until the snapshot has arrived. */
export type LoadedApp = AppState & { snapshot: ControlRoomSnapshot };

export const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const v = useContext(AppContext);
  if (!v) throw new Error("AppContext missing");
  return v;
}
