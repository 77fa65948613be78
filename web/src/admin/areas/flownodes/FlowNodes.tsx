// Custom node definitions: the list at "/flow-nodes", a new definition at
// "/flow-nodes/new" and one definition's editor at "/flow-nodes/{id}".
import { useState } from "react";
import type { Area } from "../../area";
import { formatAgo, formatTime } from "../../format";
import { href, routePath } from "../../route";
import { useSession } from "../../context";
import { useLoad } from "../../useLoad";
import { Button, ErrorNotice, PageHeader } from "../../components/ui";
import { Table } from "../../components/Table";
import { NotFound } from "../../screens/Pending";
import { DeleteNodeDialog, NodeEditor } from "./NodeEditor";
import type { FlowNode } from "./flownodes";
import "./FlowNodes.css";

export default function FlowNodes({ area }: { area: Area }) {
  const rest = routePath(location.hash).slice(area.path.length);
  if (rest === "") return <NodeList area={area} />;
  if (rest === "/new") return <NodeEditor id={null} />;
  const m = /^\/([1-9]\d{0,15})$/.exec(rest);
  return m ? <NodeEditor id={Number(m[1])} /> : <NotFound />;
}

interface Listed {
  node: FlowNode;
  usedBy: string[] | null;
}

function NodeList({ area }: { area: Area }) {
  const { api } = useSession();
  const { data, error, reload } = useLoad(async () => {
    const nodes = await api.get<FlowNode[]>("/flow-nodes");
    return Promise.all(
      nodes.map(async (node): Promise<Listed> => {
        try {
          return { node, usedBy: await api.get<string[]>(`/flow-nodes/${node.id}/usage`) };
        } catch {
          return { node, usedBy: null };
        }
      }),
    );
  }, [api]);
  const [remove, setRemove] = useState<FlowNode | null>(null);

  return (
    <>
      <PageHeader
        title={area.label}
        description={area.description}
        actions={
          <a className="btn btn-primary" href={href("/flow-nodes/new")}>
            <span className="btn-label">New custom node</span>
          </a>
        }
      />
      <ErrorNotice error={error} />
      <Table
        label="Custom nodes"
        items={data}
        rowKey={({ node }) => node.id}
        placeholders={2}
        empty="No custom nodes yet. Write one in JavaScript; it then appears in the palette of the workflow editor."
        columns={[
          {
            key: "name",
            header: "Name",
            cell: ({ node: n }) => (
              <>
                <span className="fn-name">
                  {n.color && <span className="fn-swatch" style={{ background: n.color }} aria-hidden="true" />}
                  <a className="cell-main fn-link" href={href(`/flow-nodes/${n.id}`)}>
                    {n.name}
                  </a>
                </span>
                {n.description && <span className="cell-sub">{n.description}</span>}
              </>
            ),
          },
          {
            key: "key",
            header: "Key",
            cell: ({ node: n }) => (
              <>
                <code>{n.key}</code>
              </>
            ),
          },
          {
            key: "outputs",
            header: "Outputs",
            cell: ({ node: n }) => (
              <>
                {n.outputs.length}
                {n.outputs.some((o) => o !== "") && (
                  <span className="cell-sub">{n.outputs.map((o, i) => o || `Output ${i + 1}`).join(", ")}</span>
                )}
              </>
            ),
          },
          {
            key: "usedby",
            header: "Used by",
            cell: ({ usedBy }) => (
              <>
                {usedBy === null
                ? "—"
                : usedBy.length === 0
                ? "No workflow"
                : usedBy.length === 1
                ? "1 workflow"
                : `${usedBy.length} workflows`}
                {usedBy !== null && usedBy.length > 0 && <span className="cell-sub">{usedBy.join(", ")}</span>}
              </>
            ),
          },
          {
            key: "changed",
            header: "Changed",
            cell: ({ node: n }) => (
              <>
                <span title={formatTime(Math.floor(n.updated_at / 1000))}>{formatAgo(Math.floor(n.updated_at / 1000))}</span>
              </>
            ),
          },
          {
            key: "actions",
            header: "",
            className: "actions",
            cell: ({ node: n }) => (
              <>
                <Button kind="ghost" className="btn-danger-text" onClick={() => setRemove(n)}>
                  Delete
                </Button>
              </>
            ),
          },
        ]}
      />
      {remove && <DeleteNodeDialog node={remove} onClose={() => setRemove(null)} onDone={reload} />}
    </>
  );
}
