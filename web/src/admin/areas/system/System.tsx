// Settings → System: the version of this instance and its admin switch. The
// switch signs everybody out, so it asks first and says how the admin comes
// back; the start option -headless rules over it and is only explained.
import { useState } from "react";
import type { Area } from "../../area";
import { useSession } from "../../context";
import { href } from "../../route";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { ConfirmDialog } from "../../components/dialogs";
import { Button, ErrorNotice, Notice, PageHeader, Spinner } from "../../components/ui";
import { switchAction, type SystemInfo } from "./system";
import "./System.css";

export default function System({ area }: { area: Area }) {
  const { api } = useSession();
  const { data, error, reload } = useLoad(() => api.get<SystemInfo>("/system"), [api]);
  return (
    <>
      <PageHeader title={area.label} description={area.description} />
      <ErrorNotice error={error} />
      {data === null ? (
        error === null && <Spinner />
      ) : (
        <div className="columns system-columns">
          <section className="card" aria-labelledby="system-version">
            <h2 id="system-version">Version</h2>
            <p className="system-version">
              <code>{data.version}</code>
            </p>
          </section>
          <SwitchCard info={data} onChanged={reload} />
        </div>
      )}
    </>
  );
}

function SwitchCard({ info, onChanged }: { info: SystemInfo; onChanged: () => Promise<void> }) {
  const { api, toast } = useSession();
  const [confirm, setConfirm] = useState(false);
  const [switchedOff, setSwitchedOff] = useState(false);
  const { busy, error, run } = useAction();
  const action = switchAction(info);
  const tokens = info.remote_tokens === 1 ? "1 token" : `${info.remote_tokens} tokens`;
  // Asked through a token: this is a remote instance worked on from another one.
  const byToken = info.caller !== "";

  if (switchedOff) {
    return (
      <section className="card" aria-labelledby="system-switch">
        <h2 id="system-switch">Admin</h2>
        <Notice kind="success">
          The admin is off. Everybody has been signed out and this page no longer works. Administer this instance from
          another one with its token for remote administration, or start it with <code>-enable-admin</code> and restart.
        </Notice>
      </section>
    );
  }

  return (
    <section className="card stack" aria-labelledby="system-switch">
      <h2 id="system-switch">Admin</h2>
      <p>
        <span className={info.admin_enabled ? "badge badge-accent" : "badge badge-warn"}>
          {info.admin_enabled ? "On" : "Off"}
        </span>{" "}
        {info.admin_enabled
          ? "The admin application and sign-in are available on this instance."
          : "No admin application, no sign-in and no sessions; forms, files and the REST API keep working for API tokens."}
      </p>
      {info.forced && (
        <Notice kind="info">
          The admin is switched off by the start option <code>-headless</code> (or <code>VL_HEADLESS=1</code>). It cannot be
          switched on here; start the server without the option.
        </Notice>
      )}
      <p className="muted">
        API tokens for remote administration on this instance: <strong>{tokens}</strong>.{" "}
        <a href={href("/settings/tokens")}>Manage API tokens</a>
      </p>
      <ErrorNotice error={error} />
      {action === "needToken" && (
        <Notice kind="info">
          Before the admin can be switched off, create an API token with the access “Remote administration”: without one,
          nobody could switch it back on.
        </Notice>
      )}
      {action === "off" && (
        <div>
          <Button kind="danger" onClick={() => setConfirm(true)}>
            Switch the admin off
          </Button>
        </div>
      )}
      {action === "on" && (
        <div>
          <Button
            kind="primary"
            busy={busy}
            onClick={() =>
              void run(async () => {
                await api.put<SystemInfo>("/system", { admin_enabled: true });
                toast("The admin is on again.");
                await onChanged();
              })
            }
          >
            Switch the admin on
          </Button>
        </div>
      )}
      {confirm && (
        <ConfirmDialog
          title="Switch the admin off?"
          confirmLabel="Switch off and sign everybody out"
          onClose={() => setConfirm(false)}
          onConfirm={async () => {
            await api.put<SystemInfo>("/system", { admin_enabled: false });
            setConfirm(false);
            if (byToken) {
              // Through the token this page keeps working: it shows the switch to turn the admin back on.
              toast("The admin of this remote instance is off. Its sessions have ended.");
              await onChanged();
            } else setSwitchedOff(true);
          }}
        >
          {byToken ? (
            <>
              Everybody signed in on this remote instance is signed out at once, and it no longer offers the admin
              application or sign-in. You keep working on it from here through its token for remote administration, and
              can switch its admin back on here.
            </>
          ) : (
            <>
              Everybody is signed out at once, you included, and this instance no longer offers the admin application or
              sign-in. The admin comes back through another instance that holds an API token for remote administration
              of this one, or with <code>-enable-admin</code> and a restart of the server.
            </>
          )}
        </ConfirmDialog>
      )}
    </section>
  );
}
