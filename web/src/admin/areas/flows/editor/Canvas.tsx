// The canvas of the graph editor: the nodes as their kinds look, each output a
// labelled handle, the wires between them, and the marks of a refused save and
// of a test run. The graph itself is the editor's state; the canvas reports
// moves, wires, selection and deletions back to it.
import { memo, useMemo, type DragEvent } from "react";
import {
  Background,
  Handle,
  MiniMap,
  Position,
  ReactFlow,
  useReactFlow,
  type Connection,
  type Edge,
  type EdgeChange,
  type Node,
  type NodeChange,
  type NodeProps,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { nodeClass } from "../../../../flowkinds/index";
import {
  edgesOf,
  isStart,
  kindOf,
  nodeTitle,
  outOfHandle,
  outputLabels,
  handleID,
  tracedWires,
  type CustomDef,
  type Graph,
  type NodeTrace,
} from "./model";

export interface NodeData extends Record<string, unknown> {
  kind: string;
  title: string;
  kindLabel: string;
  start: boolean;
  outputs: string[];
  color: string;
  problem: boolean;
  trace: NodeTrace | null;
}

export type CanvasNode = Node<NodeData, "flow">;

function FlowNodeView({ data, selected }: NodeProps<CanvasNode>) {
  const flags = [data.problem ? "fe-node-problem" : "", data.trace ? (data.trace.failed ? "fe-node-failed" : "fe-node-passed") : "", selected ? "fe-node-selected" : ""];
  return (
    <div className={[nodeClass(data.kind), "fe-node", ...flags].filter(Boolean).join(" ")} style={data.color ? { borderLeftColor: data.color } : undefined}>
      {!data.start && <Handle type="target" position={Position.Left} className="fe-handle" />}
      <div className="fe-node-body">
        <span className="fe-node-title">{data.title}</span>
        {data.title !== data.kindLabel && <span className="fe-node-kind">{data.kindLabel}</span>}
        {data.problem && <span className="fe-flag fe-flag-problem">Refused</span>}
        {data.trace && (
          <span className={data.trace.failed ? "fe-flag fe-flag-problem" : "fe-flag fe-flag-passed"}>
            {data.trace.failed ? "Failed" : data.trace.runs > 1 ? `Passed ${data.trace.runs}×` : "Passed"}
          </span>
        )}
      </div>
      {data.outputs.length === 1 && data.outputs[0] === "" ? (
        <Handle type="source" id={handleID(0)} position={Position.Right} className="fe-handle" />
      ) : data.outputs.length > 0 && (
        <ul className="fe-outputs">
          {data.outputs.map((label, i) => (
            <li key={i} className={data.trace && (data.trace.outputs[i] ?? "") !== "" ? "fe-output fe-output-sent" : "fe-output"}>
              {label && <span className="fe-output-label">{label}</span>}
              <Handle type="source" id={handleID(i)} position={Position.Right} className="fe-handle" />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

const nodeTypes = { flow: memo(FlowNodeView) };

/** From this many nodes on, a graph no longer fits one view at a readable size, and an overview helps. */
const minimapFrom = 10;

interface Props {
  graph: Graph;
  defs: CustomDef[];
  selected: Set<string>;
  /** The measured sizes of the nodes, which the canvas needs back with every node. */
  sizes: Record<string, { width: number; height: number }>;
  problemNodes: Set<string>;
  marks: Map<string, NodeTrace> | null;
  onNodesChange: (changes: NodeChange<CanvasNode>[]) => void;
  onEdgesChange: (changes: EdgeChange[]) => void;
  onConnect: (c: Connection) => void;
  onDelete: (nodes: string[], wires: string[]) => void;
  onDrop: (type: string, def: string, at: { x: number; y: number }) => void;
}

export function Canvas({ graph, defs, selected, sizes, problemNodes, marks, onNodesChange, onEdgesChange, onConnect, onDelete, onDrop }: Props) {
  const flow = useReactFlow();
  const nodes = useMemo<CanvasNode[]>(
    () =>
      graph.nodes.map((n) => {
        const title = nodeTitle(n, defs);
        const def = n.type === "custom" ? defs.find((d) => d.key === String(n.config.node ?? "")) : undefined;
        return {
          id: n.id,
          type: "flow",
          position: { x: n.x, y: n.y },
          selected: selected.has(n.id),
          measured: sizes[n.id],
          ariaLabel: `${title}${title !== kindOf(n.type).label ? `, ${kindOf(n.type).label}` : ""}${problemNodes.has(n.id) ? ", refused" : ""}${marks?.has(n.id) ? (marks.get(n.id)!.failed ? ", failed in the test run" : ", passed in the test run") : ""}`,
          data: {
            kind: n.type,
            title,
            kindLabel: def ? def.name : kindOf(n.type).label,
            start: isStart(n),
            outputs: outputLabels(n, defs),
            color: def?.color ?? "",
            problem: problemNodes.has(n.id),
            trace: marks?.get(n.id) ?? null,
          },
        };
      }),
    [graph.nodes, defs, selected, sizes, problemNodes, marks],
  );
  const edges = useMemo<Edge[]>(() => {
    const passed = marks ? tracedWires(graph, marks) : new Set<string>();
    const title = (id: string) => {
      const n = graph.nodes.find((x) => x.id === id);
      return n ? nodeTitle(n, defs) : id;
    };
    return edgesOf(graph).map((e) => ({
      ...e,
      selected: selected.has(e.id),
      animated: passed.has(e.id),
      className: passed.has(e.id) ? "fe-edge-passed" : undefined,
      ariaLabel: `Wire from ${title(e.source)} output ${outOfHandle(e.sourceHandle) + 1} to ${title(e.target)}`,
    }));
  }, [graph, defs, selected, marks]);

  const drop = (e: DragEvent) => {
    const type = e.dataTransfer.getData("application/x-velmora-node");
    if (!type) return;
    e.preventDefault();
    onDrop(type, e.dataTransfer.getData("application/x-velmora-def"), flow.screenToFlowPosition({ x: e.clientX, y: e.clientY }));
  };

  return (
    <div className="fe-canvas" onDragOver={(e) => e.preventDefault()} onDrop={drop}>
      <ReactFlow<CanvasNode, Edge>
        nodes={nodes}
        edges={edges}
        nodeTypes={nodeTypes}
        onNodesChange={onNodesChange}
        onEdgesChange={onEdgesChange}
        onConnect={onConnect}
        onDelete={({ nodes: ns, edges: es }) => onDelete(ns.map((n) => n.id), es.map((e) => e.id))}
        isValidConnection={(c) => {
          const to = graph.nodes.find((n) => n.id === c.target);
          return !!to && !isStart(to) && c.source !== c.target;
        }}
        deleteKeyCode={["Delete", "Backspace"]}
        fitView
        fitViewOptions={{ maxZoom: 1, padding: 0.2 }}
        minZoom={0.2}
        maxZoom={2}
        proOptions={{ hideAttribution: true }}
      >
        <Background gap={20} />
        {graph.nodes.length >= minimapFrom && (
          <MiniMap pannable zoomable ariaLabel="Overview of the whole graph" nodeClassName={(n) => nodeClass(String((n.data as NodeData).kind))} />
        )}
      </ReactFlow>
    </div>
  );
}
