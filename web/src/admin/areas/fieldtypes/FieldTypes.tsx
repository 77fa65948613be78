// Custom field types: the list at "/design/field-types", a new type at
// ".../new" and one type's editor at ".../{id}".
import { useState } from "react";
import { formatAgo, formatTime } from "../../format";
import { href } from "../../route";
import { useSession } from "../../context";
import { useLoad } from "../../useLoad";
import { Button, ErrorNotice, PageHeader } from "../../components/ui";
import { Table } from "../../components/Table";
import { NotFound } from "../../screens/Pending";
import { DeleteTypeDialog, TypeEditor } from "./TypeEditor";
import { valueTypes, type FieldType } from "./fieldtypes";
import "./FieldTypes.css";

export default function FieldTypes({ base, rest }: { base: string; rest: string }) {
  if (rest === "") return <TypeList base={base} />;
  if (rest === "/new") return <TypeEditor base={base} id={null} />;
  const m = /^\/([1-9]\d{0,15})$/.exec(rest);
  return m ? <TypeEditor base={base} id={Number(m[1])} /> : <NotFound />;
}

function usedByText(forms: string[]): string {
  if (forms.length === 0) return "No form";
  return forms.length === 1 ? "1 form" : `${forms.length} forms`;
}

function TypeList({ base }: { base: string }) {
  const { api } = useSession();
  const { data, error, reload } = useLoad(() => api.get<FieldType[]>("/field-types"), [api]);
  const [remove, setRemove] = useState<FieldType | null>(null);
  return (
    <>
      <PageHeader
        title="Field types"
        description="Fields of your own for the forms: custom elements written in JavaScript, with parameters that each form field sets."
        actions={
          <a className="btn btn-primary" href={href(`${base}/new`)}>
            <span className="btn-label">New field type</span>
          </a>
        }
      />
      <ErrorNotice error={error} />
      <Table
        label="Field types"
        items={data}
        rowKey={(t) => t.id}
        placeholders={2}
        empty="No field types yet. Write one as a custom element; it then appears among the new fields of the form editor."
        columns={[
          {
            key: "name",
            header: "Name",
            cell: (t) => (
              <>
                <a className="cell-main ft-link" href={href(`${base}/${t.id}`)}>
                  {t.name}
                </a>
                {t.source === "upload" && t.file_name && <span className="cell-sub">{t.file_name}</span>}
              </>
            ),
          },
          { key: "key", header: "Key", cell: (t) => <code>{t.key}</code> },
          { key: "tag", header: "Tag", cell: (t) => <code>{`<${t.tag}>`}</code> },
          {
            key: "value",
            header: "Value",
            cell: (t) => <>{valueTypes.find((v) => v.value === t.value_type)?.label ?? t.value_type}</>,
          },
          {
            key: "usedby",
            header: "Used by",
            cell: (t) => (
              <>
                {usedByText(t.forms)}
                {t.forms.length > 0 && <span className="cell-sub">{t.forms.join(", ")}</span>}
              </>
            ),
          },
          {
            key: "changed",
            header: "Changed",
            cell: (t) => (
              <span title={formatTime(Math.floor(t.updated_at / 1000))}>{formatAgo(Math.floor(t.updated_at / 1000))}</span>
            ),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: (t) => (
              <Button kind="ghost" className="btn-danger-text" onClick={() => setRemove(t)}>
                Delete<span className="sr-only"> {t.name}</span>
              </Button>
            ),
          },
        ]}
      />
      {remove && <DeleteTypeDialog type={remove} onClose={() => setRemove(null)} onDone={reload} />}
    </>
  );
}
