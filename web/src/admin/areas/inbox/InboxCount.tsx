// The number of new submissions beside "Inbox" in the navigation. It asks the
// server when the application opens, every half minute after, when the window
// comes back into view, and at once when a screen says it changed read marks.
import { useEffect, useState } from "react";
import { useSession } from "../../context";
import { inboxChanged, type UnreadCounts } from "./inbox";
import "./InboxCount.css";

const every = 30_000;

export function InboxCount() {
  const { api } = useSession();
  const [count, setCount] = useState(0);

  useEffect(() => {
    let live = true;
    let asked = 0;
    const ask = async () => {
      const mine = ++asked;
      try {
        const c = await api.get<UnreadCounts>("/submissions/unread");
        if (live && mine === asked) setCount(c.count);
      } catch {
        // The count is a hint; the next round tries again.
      }
    };
    const onChanged = (e: Event) => {
      const given = (e as CustomEvent<UnreadCounts | undefined>).detail;
      if (given) {
        ++asked;
        setCount(given.count);
      } else void ask();
    };
    const onVisible = () => {
      if (document.visibilityState === "visible") void ask();
    };
    void ask();
    const timer = window.setInterval(() => void ask(), every);
    window.addEventListener(inboxChanged, onChanged);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      live = false;
      window.clearInterval(timer);
      window.removeEventListener(inboxChanged, onChanged);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [api]);

  if (count <= 0) return null;
  return (
    <span className="nav-count">
      {count > 999 ? "999+" : count}
      <span className="sr-only"> new</span>
    </span>
  );
}
