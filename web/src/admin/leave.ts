// The question before leaving a view with unsaved work. A view that holds such
// work registers a guard; the shell asks it before following a new address,
// and the browser asks before the page is closed or reloaded.

type Guard = () => string | null;

const guards = new Set<Guard>();

/** Registers a guard that gives the question to ask, or null when nothing would be lost; gives its removal. */
export function addLeaveGuard(guard: Guard): () => void {
  guards.add(guard);
  return () => {
    guards.delete(guard);
  };
}

/** The question of the first guard that has one, or null when the view may be left. */
export function leaveQuestion(): string | null {
  for (const g of guards) {
    const q = g();
    if (q !== null) return q;
  }
  return null;
}

/** Whether the view may be left: nothing unsaved, or the person agreed to lose it. */
export function mayLeave(ask: (question: string) => boolean = (q) => window.confirm(q)): boolean {
  const q = leaveQuestion();
  return q === null || ask(q);
}

window.addEventListener("beforeunload", (e) => {
  if (leaveQuestion() !== null) e.preventDefault();
});
