// What every screen of the signed-in application can reach: the API client,
// the signed-in account, and the way to say that something worked.
import { createContext, useContext } from "react";
import type { Api, User } from "./api";

export interface Session {
  api: Api;
  me: User;
  /** Shows a short confirmation that does not move the page. */
  toast: (text: string) => void;
  /**
   * Reads the status again, after something that changes who is signed in;
   * `signedOut` is what the sign-in page says when this session has ended.
   */
  reload: (signedOut?: string) => Promise<void>;
}

export const SessionContext = createContext<Session | null>(null);

export function useSession(): Session {
  const s = useContext(SessionContext);
  if (!s) throw new Error("useSession outside the signed-in application");
  return s;
}
