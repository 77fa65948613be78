// The kinds of dialog that the screens open: one around a form that sends a
// request, one that asks before deleting something, and one that asks before
// any other action that cannot be taken back. All show the request's failure
// at the top and keep the dialog open for another try.
import type { ReactNode } from "react";
import { useSession } from "../context";
import { useAction } from "../useAction";
import { Button, Dialog, ErrorNotice, Form } from "./ui";

/**
 * A dialog holding a form, with Cancel and the submit button at its foot. The
 * caller runs the request (through its own useAction) and passes its state in.
 */
export function FormDialog({
  title,
  onClose,
  wide,
  onSubmit,
  error,
  busy,
  submitLabel,
  keepLabel = "Cancel",
  children,
}: {
  title: string;
  onClose: () => void;
  wide?: boolean;
  onSubmit: () => void;
  error: unknown;
  busy: boolean;
  submitLabel: string;
  /** The button that closes without acting; name it when the action itself is a cancellation. */
  keepLabel?: string;
  children: ReactNode;
}) {
  return (
    <Dialog title={title} onClose={onClose} wide={wide}>
      <Form onSubmit={onSubmit}>
        <div className="dialog-body stack">
          <ErrorNotice error={error} />
          {children}
        </div>
        <div className="dialog-foot">
          <Button onClick={onClose}>{keepLabel}</Button>
          <Button kind="primary" type="submit" busy={busy}>
            {submitLabel}
          </Button>
        </div>
      </Form>
    </Dialog>
  );
}

/**
 * Asks before deleting what path names (an account, a token). The focus starts
 * on Cancel, so a hasty Enter keeps it. Once deleted, a toast says doneText, the
 * dialog closes and onDone reloads the list.
 */
export function DeleteDialog({
  title,
  text,
  confirmLabel,
  path,
  doneText,
  onClose,
  onDone,
}: {
  title: string;
  text: string;
  confirmLabel: string;
  path: string;
  doneText: string;
  onClose: () => void;
  onDone: () => Promise<void>;
}) {
  const { api, toast } = useSession();
  const { busy, error, run } = useAction();
  const remove = () =>
    void run(async () => {
      await api.del(path);
      toast(doneText);
      onClose();
      await onDone();
    });
  return (
    <Dialog title={title} onClose={onClose}>
      <div className="dialog-body stack">
        <ErrorNotice error={error} />
        <p className="dialog-text">{text}</p>
      </div>
      <div className="dialog-foot">
        <Button onClick={onClose} data-autofocus>
          Cancel
        </Button>
        <Button kind="danger" busy={busy} onClick={remove}>
          {confirmLabel}
        </Button>
      </div>
    </Dialog>
  );
}

/**
 * Asks before an action that cannot be undone and runs it on confirmation. The
 * focus starts on Cancel, so a hasty Enter keeps things as they are.
 */
export function ConfirmDialog({
  title,
  children,
  confirmLabel,
  keepLabel = "Cancel",
  onConfirm,
  onClose,
}: {
  title: string;
  children: ReactNode;
  confirmLabel: string;
  /** The button that closes without acting; name it when the action itself is a cancellation. */
  keepLabel?: string;
  onConfirm: () => Promise<void>;
  onClose: () => void;
}) {
  const { busy, error, run } = useAction();
  return (
    <Dialog title={title} onClose={onClose}>
      <div className="dialog-body stack">
        <ErrorNotice error={error} />
        <p className="dialog-text">{children}</p>
      </div>
      <div className="dialog-foot">
        <Button onClick={onClose} data-autofocus>
          {keepLabel}
        </Button>
        <Button kind="danger" busy={busy} onClick={() => void run(onConfirm)}>
          {confirmLabel}
        </Button>
      </div>
    </Dialog>
  );
}
