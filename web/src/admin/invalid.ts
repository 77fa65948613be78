// After a refused save the field at fault may lie far off screen: the screen
// marks it (aria-invalid, its message beside it), and this brings the first
// marked field into view and gives it the focus, as the form editor does with
// its problems.
import { useEffect } from "react";

/**
 * Scrolls to the first marked field, or message at a field, within the root
 * and focuses the field; false when there is none.
 */
export function showFirstInvalid(root: ParentNode | null): boolean {
  const first = root?.querySelector<HTMLElement>('[aria-invalid="true"], .field-error');
  if (!first) return false;
  first.scrollIntoView({ block: "center" });
  if (first.matches('[aria-invalid="true"]')) first.focus({ preventScroll: true });
  return true;
}

/** Shows the first marked field of the view each time a new refusal arrives. */
export function useShowInvalid(error: unknown, root: () => ParentNode | null = () => document.querySelector(".main")): void {
  useEffect(() => {
    if (error === null || error === undefined) return;
    // After the marks of this refusal are drawn.
    const frame = requestAnimationFrame(() => showFirstInvalid(root()));
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [error]);
}
