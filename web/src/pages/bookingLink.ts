// The personal link of a booking, "/b/" + booking id + "#" + token: which
// addresses are one, and where its token is found. The token is kept in the
// tab's own storage, so that the page still finds it after the fragment has
// left the address bar and the tab is reloaded; it never goes into an address.

/** A booking id: "b_" and 16 characters of a-z and 2-7. */
export const isBookingID = (s: string) => /^b_[a-z2-7]{16}$/.test(s);

/** Where the token of a booking is kept in the tab's storage. */
export const tokenKey = (id: string) => `vl-booking:${id}`;

type TabStorage = Pick<Storage, "getItem" | "setItem">;

/**
 * The token of the link: a non-empty fragment is the token and is saved for
 * the tab; an empty one takes the token saved before ("" when none is).
 */
export function linkToken(id: string, hash: string, storage: TabStorage | null): string {
  let token = hash.replace(/^#/, "");
  try {
    token = decodeURIComponent(token);
  } catch {
    // A fragment that is no valid percent-encoding is taken as it is.
  }
  try {
    if (token) storage?.setItem(tokenKey(id), token);
    else token = storage?.getItem(tokenKey(id)) ?? "";
  } catch {
    // Storage may be switched off; then only the fragment counts.
  }
  return token;
}
