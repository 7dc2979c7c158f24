import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Client } from "./api";

export interface AppState {
  client: Client;
  snapshot: any;
  setSnapshot: (s: any) => void;
  settings: any;
  setSettings: (s: any) => void;
  currencies: string[];
  currency: string | null;
  today: string;
  navigate: (hash: string) => void;
  /** True inside the sample tour: screens show data and offer no writes. */
  sample: boolean;
}

export const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const v = useContext(AppContext);
  if (!v) throw new Error("AppContext missing");
  return v;
}
