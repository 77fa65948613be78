// The frame of the pages shown before sign-in: the product mark and one card.
import type { ReactNode } from "react";

export function Brand() {
  return (
    <span className="brand">
      <span className="brand-mark" aria-hidden="true">
        VL
      </span>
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
