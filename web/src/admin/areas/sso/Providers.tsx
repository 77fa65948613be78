// Settings → Sign-in providers: the OpenID Connect providers whose buttons the
// sign-in page shows. Providers from VL_SSO_PROVIDERS are listed with a mark
// and cannot be changed here. The dialog edits every setting; the client secret
// is write-only, and the addresses to register at the provider can be copied.
import { useRef, useState } from "react";
import { ApiError } from "../../api";
import type { Area } from "../../area";
import { useSession } from "../../context";
import { errorCode, errorText } from "../../errors";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { Table } from "../../components/Table";
import { DeleteDialog, FormDialog } from "../../components/dialogs";
import { Button, CheckField, CopyButton, ErrorNotice, Field, Notice, PageHeader } from "../../components/ui";
import { bodyOf, formOf, testLines, type ProviderForm, type ProviderList, type ProviderView, type TestAnswer } from "./providers";
import "./Providers.css";

type DialogState = { kind: "edit"; provider: ProviderView | null } | { kind: "delete"; provider: ProviderView };

export default function Providers({ area }: { area: Area }) {
  const { api } = useSession();
  const { data, error, reload } = useLoad(() => api.get<ProviderList>("/sso"), [api]);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  return (
    <>
      <PageHeader
        title={area.label}
        description={area.description}
        actions={
          <Button kind="primary" icon="plus" onClick={() => setDialog({ kind: "edit", provider: null })}>
            Add provider
          </Button>
        }
      />
      <ErrorNotice error={error} />
      <Table
        label="Sign-in providers"
        items={data?.providers ?? null}
        rowKey={(p) => p.id}
        empty={
          <>
            No sign-in providers yet. Add one with the issuer address, client id and client secret that your
            provider gives you; its button then appears on the sign-in page, and accounts can link their logins.
          </>
        }
        columns={[
          {
            key: "label",
            header: "Button label",
            cell: (p) => (
              <>
                <span className="cell-main">{p.label}</span>
                <span className="cell-sub">{p.id}</span>
              </>
            ),
          },
          { key: "issuer", header: "Issuer", cell: (p) => <span className="sso-issuer">{p.issuer}</span> },
          {
            key: "state",
            header: "State",
            cell: (p) => (
              <span className="sso-marks">
                <span className={p.enabled ? "badge badge-accent" : "badge"}>{p.enabled ? "Enabled" : "Disabled"}</span>
                {p.locked && (
                  <span className="badge" title="Set by VL_SSO_PROVIDERS at start; change it there.">
                    Environment
                  </span>
                )}
              </span>
            ),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (p) => (
              <>
                <Button kind="ghost" onClick={() => setDialog({ kind: "edit", provider: p })}>
                  {p.locked ? "View" : "Edit"}
                </Button>
                {!p.locked && (
                  <Button kind="ghost" className="btn-danger-text" onClick={() => setDialog({ kind: "delete", provider: p })}>
                    Delete
                  </Button>
                )}
              </>
            ),
          },
        ]}
      />
      {dialog?.kind === "edit" && (
        <ProviderDialog
          provider={dialog.provider}
          base={data?.redirect_base ?? window.location.origin}
          onClose={() => setDialog(null)}
          onSaved={reload}
        />
      )}
      {dialog?.kind === "delete" && (
        <DeleteDialog
          title={`Delete “${dialog.provider.label}”?`}
          text="Its button disappears from the sign-in page, every login linked to it is removed, and everyone signed in through it is signed out. Accounts that sign in only through it can no longer sign in until an administrator sets a password."
          confirmLabel="Delete provider"
          path={`/sso/providers/${encodeURIComponent(dialog.provider.id)}`}
          doneText={`Provider “${dialog.provider.label}” deleted.`}
          onClose={() => setDialog(null)}
          onDone={reload}
        />
      )}
    </>
  );
}

function ProviderDialog({
  provider,
  base,
  onClose,
  onSaved,
}: {
  provider: ProviderView | null;
  base: string;
  onClose: () => void;
  onSaved: () => Promise<void>;
}) {
  const { api, toast } = useSession();
  const [form, setForm] = useState<ProviderForm>(() => formOf(provider));
  const { busy, error, run } = useAction();
  const code = errorCode(error);
  const locked = provider?.locked ?? false;
  const set = <K extends keyof ProviderForm>(key: K) => (value: ProviderForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const id = form.id.trim().toLowerCase();
  const redirect = provider?.redirect_uri ?? `${base}/api/v1/auth/sso/${id || "ID"}/callback`;
  const backchannel = provider?.backchannel_uri ?? `${base}/api/v1/auth/sso/${id || "ID"}/backchannel`;

  const submit = () =>
    void run(async () => {
      if (locked) return onClose();
      const body = bodyOf(form);
      if (provider === null) await api.post<ProviderView>("/sso/providers", body);
      else await api.put<ProviderView>(`/sso/providers/${encodeURIComponent(provider.id)}`, body);
      toast(provider === null ? `Provider “${form.label.trim()}” added.` : `Provider “${form.label.trim()}” saved.`);
      onClose();
      await onSaved();
    });

  return (
    <FormDialog
      title={provider === null ? "Add sign-in provider" : locked ? `“${provider.label}”` : `Edit “${provider.label}”`}
      onClose={onClose}
      wide
      onSubmit={submit}
      error={error}
      busy={busy}
      submitLabel={locked ? "Close" : provider === null ? "Add provider" : "Save"}
    >
      {locked && (
        <Notice kind="info">This provider is set by VL_SSO_PROVIDERS when the server starts; change it there.</Notice>
      )}
      <fieldset className="sso-fields" disabled={locked}>
        <div className="sso-row">
          <Field
            label="Id"
            value={form.id}
            onChange={set("id")}
            autoComplete="off"
            mono
            disabled={provider !== null}
            data-autofocus={provider === null || undefined}
            invalid={code === "sso.idInvalid" || code === "sso.providerExists" || code === "sso.providerLocked"}
            hint="Part of the addresses below: 1 to 32 characters a–z, 0–9 and -. It cannot be changed later."
          />
          <Field
            label="Button label"
            value={form.label}
            onChange={set("label")}
            autoComplete="off"
            data-autofocus={(provider !== null && !locked) || undefined}
            invalid={code === "sso.labelRequired"}
            hint="The text of the sign-in button, such as “Sign in with Example ID”."
          />
        </div>
        <Field
          label="Issuer"
          value={form.issuer}
          onChange={set("issuer")}
          autoComplete="off"
          mono
          placeholder="https://id.example.com"
          invalid={code === "sso.issuerInvalid" || code === "sso.discoveryFailed"}
          hint="The provider’s issuer address; its configuration is read from /.well-known/openid-configuration below it. Plain http only for localhost. A new issuer removes the logins linked so far."
        />
        <div className="sso-row">
          <Field
            label="Client id"
            value={form.client_id}
            onChange={set("client_id")}
            autoComplete="off"
            mono
            invalid={code === "sso.clientIdRequired"}
            hint="The id this instance has at the provider."
          />
          <Field
            label="Client secret"
            type="password"
            value={form.client_secret}
            onChange={set("client_secret")}
            autoComplete="new-password"
            mono
            placeholder={provider?.secret_set ? "••••••••" : ""}
            hint={
              provider?.secret_set
                ? "Stored encrypted and never shown. Leave empty to keep it; a new issuer or client id needs it again."
                : "Stored encrypted and never shown again. Leave empty for a public client."
            }
          />
        </div>
        <Field
          label="Allowed e-mail domains"
          value={form.allowed_domains}
          onChange={set("allowed_domains")}
          autoComplete="off"
          placeholder="example.com, example.org"
          invalid={code === "sso.domainInvalid" || code === "sso.domainsRequired"}
          hint="Only logins with an address of these domains may sign in. Empty: any domain."
        />
        <Field
          label="Additional scopes"
          value={form.scopes}
          onChange={set("scopes")}
          autoComplete="off"
          mono
          hint="Asked for besides openid, email and profile; separated by blanks."
        />
        <CheckField
          label="Enabled"
          checked={form.enabled}
          onChange={set("enabled")}
          hint="Shows the button on the sign-in page. Switching it off signs out everyone who signed in through it; their links stay."
        />
        <CheckField
          label="Create accounts"
          checked={form.create_accounts}
          onChange={set("create_accounts")}
          hint="A first sign-in of a login that no account has creates a new account that signs in through this provider only. Needs allowed domains."
        />
        <CheckField
          label="Sign out at the provider too"
          checked={form.logout_at_provider}
          onChange={set("logout_at_provider")}
          hint="Signing out here continues to the provider’s sign-out page, when it has one."
        />
        <CheckField
          label="Trust unverified e-mail addresses"
          checked={form.trust_email}
          onChange={set("trust_email")}
          hint="Accept addresses that the provider does not mark as verified."
        />
        <CheckField
          label="E-mail address optional"
          checked={form.email_optional}
          onChange={set("email_optional")}
          hint="Accept logins without an address; only while no domains are set."
        />
        <CheckField
          label="No offline access"
          checked={form.no_offline_access}
          onChange={set("no_offline_access")}
          hint="Never ask for offline_access. Without a refresh token, sessions are not re-checked and last 12 hours."
        />
        <CheckField
          label="Always ask for user info"
          checked={form.always_userinfo}
          onChange={set("always_userinfo")}
          hint="Read the user-info endpoint after every sign-in, for providers that put the address only there."
        />
      </fieldset>
      <CopyField label="Redirect address" value={redirect} hint="Register this address at the provider as the redirect (callback) URI." />
      <CopyField
        label="Back-channel logout address"
        value={backchannel}
        hint="Register this address at the provider so that signing out there also signs out here."
      />
      <TestPanel form={form} provider={provider} />
    </FormDialog>
  );
}

function CopyField({ label, value, hint }: { label: string; value: string; hint: string }) {
  const ref = useRef<HTMLInputElement>(null);
  const id = label.toLowerCase().replace(/[^a-z]+/g, "-");
  return (
    <div className="field">
      <label htmlFor={`sso-${id}`}>{label}</label>
      <div className="secret-row">
        <input
          id={`sso-${id}`}
          ref={ref}
          className="input mono secret-field"
          value={value}
          readOnly
          aria-describedby={`sso-${id}-hint`}
        />
        <CopyButton text={value} field={() => ref.current} />
      </div>
      <p className="field-hint" id={`sso-${id}-hint`}>
        {hint}
      </p>
    </div>
  );
}

/** Reads the provider's configuration without saving, and says what it offers or why it failed. */
function TestPanel({ form, provider }: { form: ProviderForm; provider: ProviderView | null }) {
  const { api } = useSession();
  const [answer, setAnswer] = useState<TestAnswer | null>(null);
  const { busy, error, run } = useAction();
  const test = () =>
    void run(async () => {
      setAnswer(null);
      const body = bodyOf(form);
      // A locked provider is tested as configured, with its own secret.
      setAnswer(await api.post<TestAnswer>("/sso/test", provider?.locked ? { id: provider.id } : body));
    });
  const detail = error instanceof ApiError && error.message && errorText(error) !== error.message ? error.message : "";
  return (
    <section className="sso-test" aria-label="Test">
      <div>
        <Button onClick={test} busy={busy} type="button">
          Test
        </Button>{" "}
        <span className="field-hint">Reads the provider’s configuration; nothing is saved.</span>
      </div>
      <div aria-live="polite">
        {error !== null && (
          <Notice kind="error">
            {errorText(error)}
            {detail && <span className="sso-test-detail">{detail}</span>}
          </Notice>
        )}
        {answer && (
          <Notice kind="success">
            The provider answered as {answer.issuer}.
            <ul className="sso-test-list">
              {testLines(answer).map((l) => (
                <li key={l.label}>
                  {l.ok ? "✓" : "✗"} {l.label}
                  {l.ok ? "" : " — not offered"}
                </li>
              ))}
            </ul>
          </Notice>
        )}
      </div>
    </section>
  );
}
