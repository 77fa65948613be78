// The short confirmations at the corner of the signed-in application: each
// shows for a few seconds and goes by itself. Their timers end with the
// application, so none fires after it has gone.
import { useCallback, useEffect, useState } from "react";
import { Icon } from "./icons";

export interface Toast {
  id: number;
  text: string;
}

/** The toasts on screen and the timer of each; publish receives every new list. */
export class ToastQueue {
  private next = 1;
  private list: Toast[] = [];
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(
    private readonly publish: (list: Toast[]) => void,
    private readonly lifetimeMs = 4000,
  ) {}

  add(text: string): void {
    const id = this.next++;
    this.set([...this.list, { id, text }]);
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      this.set(this.list.filter((t) => t.id !== id));
    }, this.lifetimeMs);
    this.timers.add(timer);
  }

  /** Cancels every timer still running; the list stays as it is. */
  stop(): void {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  private set(list: Toast[]): void {
    this.list = list;
    this.publish(list);
  }
}

/** The toasts of a component and the function that adds one; the timers stop when it unmounts. */
export function useToasts(): { toasts: Toast[]; toast: (text: string) => void } {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [queue] = useState(() => new ToastQueue(setToasts));
  useEffect(() => () => queue.stop(), [queue]);
  const toast = useCallback((text: string) => queue.add(text), [queue]);
  return { toasts, toast };
}

export function Toasts({ toasts }: { toasts: Toast[] }) {
  return (
    <div className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <div className="toast" key={t.id}>
          <Icon name="check" size={16} />
          {t.text}
        </div>
      ))}
    </div>
  );
}
