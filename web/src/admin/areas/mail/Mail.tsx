// Settings → Email, the screen the server's "mail.notConfigured" message sends
// people to: the one SMTP server that sends every mail of this instance, and a
// test mail that shows the server's own words when delivery fails. Saving says
// only that the settings were saved; whether mail gets through is the test's
// verdict, which belongs to the settings it was made with and goes when they
// change.
import { useEffect, useState } from "react";
import { ApiError } from "../../api";
import { useSession } from "../../context";
import { errorCode, errorText } from "../../errors";
import type { Area } from "../../area";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { Button, CheckField, ErrorNotice, Field, Form, Notice, PageHeader, Spinner } from "../../components/ui";
import { formOf, passwordDropped, saveBody, type MailForm, type MailSettings } from "./settings";
import "./Mail.css";

export default function Mail({ area }: { area: Area }) {
  const { api } = useSession();
  const { data, error: loadError, reload } = useLoad(() => api.get<MailSettings>("/settings/mail"), [api]);
  return (
    <>
      <PageHeader title={area.label} description={area.description} />
      <ErrorNotice error={loadError} />
      {data === null ? (
        loadError === null && <Spinner />
      ) : (
        <div className="columns mail-columns">
          <SettingsCard stored={data} onSaved={reload} />
          <TestCard stored={data} />
        </div>
      )}
    </>
  );
}

function SettingsCard({ stored, onSaved }: { stored: MailSettings; onSaved: () => Promise<void> }) {
  const { api, toast } = useSession();
  const [form, setForm] = useState<MailForm>(() => formOf(stored));
  const [dropped, setDropped] = useState(false);
  const [saved, setSaved] = useState(false);
  const { busy, error, setError, run } = useAction();
  const code = errorCode(error);
  const set = <K extends keyof MailForm>(key: K) => (value: MailForm[K]) => {
    setSaved(false);
    setForm((f) => ({ ...f, [key]: value }));
  };

  useEffect(() => setForm(formOf(stored)), [stored]);

  const submit = () => {
    const body = saveBody(form);
    if (body === null) {
      setError(new ApiError(400, "mail.portInvalid", "port: 1–65535"));
      return;
    }
    setSaved(false);
    void run(async () => {
      const after = await api.put<MailSettings>("/settings/mail", body);
      setDropped(passwordDropped(stored, form, after));
      await onSaved();
      setSaved(true);
      toast("Email settings saved.");
    });
  };

  const configured = stored.host !== "" && stored.from !== "";
  return (
    <section className="card" aria-labelledby="mail-server">
      <h2 id="mail-server">SMTP server</h2>
      <Form className="stack" onSubmit={submit}>
        {saved && <Notice kind="success">Settings saved.</Notice>}
        {configured ? (
          <p className="muted">
            Mails go out through <code>{stored.host}</code> as <code>{stored.from}</code>. Send a test mail to check that
            they arrive.
          </p>
        ) : (
          <Notice kind="info">
            Email is not set up. Workflows, date findings and bookings send no e-mail until a server and a sender are
            saved.
          </Notice>
        )}
        {dropped && (
          <Notice kind="info">
            The stored password was removed because the server or the port changed. Enter it again if the server needs a
            login.
          </Notice>
        )}
        <ErrorNotice error={error} />
        <div className="mail-server-row">
          <Field
            label="Server"
            value={form.host}
            onChange={set("host")}
            autoComplete="off"
            placeholder="smtp.example.org"
            hint="Name or IP address. Port 465 uses TLS from the start; any other port must offer STARTTLS unless the server runs on this machine."
          />
          <Field
            label="Port"
            value={form.port}
            onChange={set("port")}
            inputMode="numeric"
            autoComplete="off"
            placeholder="587"
            className="mail-port"
            invalid={code === "mail.portInvalid"}
            hint="Empty means 587."
          />
        </div>
        <Field
          label="User name"
          value={form.user}
          onChange={set("user")}
          autoComplete="off"
          hint="Leave empty when the server needs no login."
        />
        <Field
          label="Password"
          type="password"
          value={form.password}
          onChange={set("password")}
          autoComplete="new-password"
          disabled={form.removePassword}
          placeholder={stored.has_password ? "••••••••" : ""}
          hint={
            <>
              <span className={stored.has_password ? "badge badge-accent" : "badge"}>
                {stored.has_password ? "set" : "not set"}
              </span>{" "}
              {stored.has_password
                ? "Leave empty to keep the stored password; a new server or port needs it again."
                : "Stored encrypted and never shown again."}
            </>
          }
        />
        {stored.has_password && (
          <CheckField label="Remove the stored password" checked={form.removePassword} onChange={set("removePassword")} />
        )}
        <Field
          label="Sender"
          value={form.from}
          onChange={set("from")}
          autoComplete="off"
          placeholder="Velmora <noreply@example.org>"
          invalid={code === "mail.fromInvalid"}
          hint="An address, or a name with the address in angle brackets."
        />
        <div>
          <Button kind="primary" type="submit" busy={busy}>
            Save settings
          </Button>
        </div>
      </Form>
    </section>
  );
}

function TestCard({ stored }: { stored: MailSettings }) {
  const { api } = useSession();
  const [to, setTo] = useState("");
  const [verdict, setVerdict] = useState<TestVerdict | null>(null);
  const [busy, setBusy] = useState(false);
  const ready = stored.host !== "" && stored.from !== "";
  // A verdict speaks of the settings it was made with; every save loads them
  // anew, so a verdict is not shown past the next save.
  const current = verdict !== null && verdict.settings === stored ? verdict : null;
  const error = current?.kind === "failed" ? current.error : null;
  // A failed delivery (502) is shown in the server's exact words, which name the
  // step and what the mail server answered; a refused request in plain words.
  const failure = error instanceof ApiError && error.status === 502 ? error.message : null;

  const submit = async () => {
    const settings = stored;
    setVerdict(null);
    setBusy(true);
    try {
      await api.post("/settings/mail/test", { to });
      setVerdict({ settings, kind: "sent", to: to.trim() });
    } catch (e) {
      setVerdict({ settings, kind: "failed", error: e });
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="card" aria-labelledby="mail-test">
      <h2 id="mail-test">Send a test mail</h2>
      <Form className="stack" onSubmit={() => void submit()}>
        <p className="muted">The test uses the saved settings. Save your changes first.</p>
        {current?.kind === "sent" && <Notice kind="success">The server accepted the test mail to {current.to}.</Notice>}
        {failure !== null ? (
          <Notice kind="error">
            The test mail was not sent. The server said:
            <code className="mail-failure">{failure}</code>
          </Notice>
        ) : (
          error !== null && <Notice kind="error">{errorText(error)}</Notice>
        )}
        <Field
          label="Recipient"
          value={to}
          onChange={setTo}
          autoComplete="email"
          placeholder="you@example.org"
          invalid={errorCode(error) === "mail.toInvalid"}
          hint="One or more addresses, separated by commas."
        />
        <div>
          <Button type="submit" icon="mail" busy={busy} disabled={!ready}>
            Send test mail
          </Button>
        </div>
      </Form>
    </section>
  );
}

type TestVerdict = { settings: MailSettings } & ({ kind: "sent"; to: string } | { kind: "failed"; error: unknown });
