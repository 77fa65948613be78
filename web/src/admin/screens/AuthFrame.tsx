// The frame of the pages shown before sign-in: the product mark and one card,
// and the form such a card holds.
import type { ReactNode } from "react";
import { Button, Form } from "../components/ui";

export function Brand() {
  return (
    <span className="brand">
      <span className="brand-mark" aria-hidden="true" />
      <span className="brand-name">Velmora</span>
    </span>
  );
}

export function AuthFrame({ title, lead, children }: { title: string; lead?: ReactNode; children: ReactNode }) {
  return (
    <div className="auth">
      <main className="auth-card">
        <Brand />
        <h1>{title}</h1>
        {lead && <p className="auth-lead">{lead}</p>}
        {children}
      </main>
    </div>
  );
}

/** The form of such a card: its notices and fields, then a submit button as wide as the card. */
export function AuthForm({
  onSubmit,
  busy,
  submitLabel,
  children,
}: {
  onSubmit: () => void;
  busy: boolean;
  submitLabel: string;
  children: ReactNode;
}) {
  return (
    <Form className="stack" onSubmit={onSubmit}>
      {children}
      <Button kind="primary" type="submit" busy={busy} className="btn-block">
        {submitLabel}
      </Button>
    </Form>
  );
}
