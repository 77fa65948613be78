// Themes: the list at "/design/themes", a new theme at ".../new" and one
// theme's editor at ".../{id}".
import { useState } from "react";
import { formatAgo, formatTime } from "../../format";
import { href } from "../../route";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { useLoad } from "../../useLoad";
import { Button, ErrorNotice, PageHeader } from "../../components/ui";
import { Table } from "../../components/Table";
import { DeleteDialog } from "../../components/dialogs";
import { NotFound } from "../../screens/Pending";
import { ThemeEditor } from "./ThemeEditor";
import { usedByText, type AdminTheme, type Theme } from "./themes";
import "./Themes.css";

export default function Themes({ base, rest }: { base: string; rest: string }) {
  if (rest === "") return <ThemeList base={base} />;
  if (rest === "/new") return <ThemeEditor base={base} id={null} />;
  const m = /^\/([1-9]\d{0,15})$/.exec(rest);
  return m ? <ThemeEditor base={base} id={Number(m[1])} /> : <NotFound />;
}

function ThemeList({ base }: { base: string }) {
  const { api, toast } = useSession();
  const { data, error, reload } = useLoad(() => api.get<AdminTheme[]>("/themes"), [api]);
  const [remove, setRemove] = useState<AdminTheme | null>(null);
  const copy = useAction();
  const duplicate = (t: AdminTheme) =>
    void copy.run(async () => {
      const made = await api.post<Theme>("/themes", { name: `Copy of ${t.name}`.slice(0, 120), settings: t.settings, css: t.css });
      toast(`Theme “${made.name}” created.`);
      await reload();
    });
  return (
    <>
      <PageHeader
        title="Themes"
        description="The look of the public pages: colours, font, sizes, background images and CSS of your own. Forms, date findings and booking pages each choose one."
        actions={
          <a className="btn btn-primary" href={href(`${base}/new`)}>
            <span className="btn-label">New theme</span>
          </a>
        }
      />
      <ErrorNotice error={error ?? copy.error} />
      <Table
        label="Themes"
        items={data}
        rowKey={(t) => t.id}
        placeholders={2}
        empty="No themes yet. Without one, public pages show the default look; create a theme to give them yours."
        columns={[
          {
            key: "name",
            header: "Name",
            cell: (t) => (
              <>
                <span className="theme-swatch" style={{ background: swatch(t) }} aria-hidden="true" />
                <a className="cell-main theme-link" href={href(`${base}/${t.id}`)}>
                  {t.name}
                </a>
              </>
            ),
          },
          {
            key: "usedby",
            header: "Used by",
            cell: (t) => (
              <>
                {usedByText(t.forms)}
                {t.forms !== null && t.forms.length > 1 && <span className="cell-sub">{t.forms.join(", ")}</span>}
              </>
            ),
          },
          {
            key: "changed",
            header: "Updated",
            cell: (t) => (
              <span title={formatTime(Math.floor(t.updated_at / 1000))}>{formatAgo(Math.floor(t.updated_at / 1000))}</span>
            ),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (t) => (
              <>
                <Button kind="ghost" busy={copy.busy} onClick={() => duplicate(t)}>
                  Duplicate<span className="sr-only"> {t.name}</span>
                </Button>
                <Button
                  kind="ghost"
                  className="btn-danger-text"
                  disabled={inUse(t)}
                  title={inUse(t) ? "In use: choose another theme where it is used first." : undefined}
                  onClick={() => setRemove(t)}
                >
                  Delete<span className="sr-only"> {t.name}</span>
                </Button>
              </>
            ),
          },
        ]}
      />
      {remove && <DeleteThemeDialog theme={remove} onClose={() => setRemove(null)} onDone={reload} />}
    </>
  );
}

/** A theme in use cannot be deleted: its Delete is off from the start. */
function inUse(t: AdminTheme): boolean {
  return t.forms !== null && t.forms.length > 0;
}

function swatch(t: Theme): string {
  const accent = typeof t.settings.accent === "string" ? t.settings.accent : "#4f46e5";
  const bg = typeof t.settings.bg === "string" ? t.settings.bg : "#ffffff";
  return `linear-gradient(135deg, ${accent} 50%, ${bg} 50%)`;
}

export function DeleteThemeDialog({ theme, onClose, onDone }: { theme: Theme; onClose: () => void; onDone: () => Promise<void> }) {
  return (
    <DeleteDialog
      title={`Delete “${theme.name}”?`}
      text="A theme that a form, a date finding or a booking page still uses cannot be deleted; choose another theme there first."
      confirmLabel="Delete theme"
      path={`/themes/${theme.id}`}
      doneText={`Theme “${theme.name}” deleted.`}
      onClose={onClose}
      onDone={onDone}
    />
  );
}
