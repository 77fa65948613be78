// Up, Down and Remove for one entry of an ordered list in the editor (the
// options of a choice field, the jumps after a step), named by the entry's
// kind and place so each button says what it acts on.
import { Button } from "../../../components/ui";

export function RowActions({
  noun,
  index,
  count,
  onMove,
  onRemove,
}: {
  noun: string;
  index: number;
  count: number;
  onMove: (by: -1 | 1) => void;
  onRemove: () => void;
}) {
  const n = index + 1;
  return (
    <div className="row-actions">
      <Button kind="ghost" disabled={index === 0} onClick={() => onMove(-1)} aria-label={`Move ${noun} ${n} up`}>
        Up
      </Button>
      <Button kind="ghost" disabled={index === count - 1} onClick={() => onMove(1)} aria-label={`Move ${noun} ${n} down`}>
        Down
      </Button>
      <Button kind="ghost" className="btn-danger-text" onClick={onRemove} aria-label={`Remove ${noun} ${n}`}>
        Remove
      </Button>
    </div>
  );
}
