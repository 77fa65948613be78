// The graph editor of one workflow, opened at "/workflows/{id}/graph": the
// palette of node kinds, the canvas, and beside it the settings of the selected
// node or the test run. Changes stay in the page until they are saved (the
// button or Ctrl+S / ⌘S); a save sends the change stamp the graph was loaded
// with, so a graph that someone else saved in between is never overwritten
// unseen. Unsaved changes are asked about before the view is left.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ReactFlowProvider, useReactFlow, type Connection, type EdgeChange, type NodeChange } from "@xyflow/react";
import { ApiError } from "../../../api";
import { useSession } from "../../../context";
import { conflictStamp, errorText } from "../../../errors";
import { formatAgo, formatTime } from "../../../format";
import { addLeaveGuard } from "../../../leave";
import { href } from "../../../route";
import { useAction } from "../../../useAction";
import { useLoad } from "../../../useLoad";
import { Button, ErrorNotice, Notice, Spinner } from "../../../components/ui";
import { nodeClass } from "../../../../flowkinds/index";
import { Canvas, type CanvasNode } from "./Canvas";
import { Settings, type BookingPageRef, type ConnectionRef, type FormRef, type PollRef } from "./Settings";
import { TestRun, type TestResult } from "./TestRun";
import {
  addNode,
  connect,
  freeSpot,
  spotFor,
  tidy,
  graphKey,
  groupLabels,
  History,
  kinds,
  paletteKinds,
  moveNode,
  outOfHandle,
  parseGraph,
  problemNodes,
  remove,
  traceMarks,
  updateNode,
  type CustomDef,
  type Graph,
  type GraphProblem,
  type Group,
} from "./model";
import "./FlowEditor.css";

interface FlowRecord {
  id: number;
  name: string;
  enabled: boolean;
  flow?: unknown;
  updated_at: number;
}

interface Loaded {
  flow: FlowRecord;
  defs: CustomDef[];
  forms: FormRef[];
  polls: PollRef[];
  bookingPages: BookingPageRef[];
  connections: ConnectionRef[];
}

/** What a refused save says about the graph, with the nodes it names. */
/** Below this zoom the text of a node is too small to read. */
const readableZoom = 0.6;

function problemOf(err: unknown, g: Graph): GraphProblem | null {
  if (!(err instanceof ApiError) || err.status !== 400) return null;
  return { message: err.message || errorText(err), nodes: problemNodes(g, err.code, err.params) };
}

export default function FlowEditor({ id }: { id: number }) {
  const { api } = useSession();
  const loaded = useLoad<Loaded>(async () => {
    const [flow, defs, forms, polls, bookingPages, connections] = await Promise.all([
      api.get<FlowRecord>(`/flows/${id}`),
      api.get<CustomDef[]>("/flow-nodes").catch(() => [] as CustomDef[]),
      api.get<FormRef[]>("/forms").catch(() => [] as FormRef[]),
      api.get<PollRef[]>("/polls").catch(() => [] as PollRef[]),
      api.get<BookingPageRef[]>("/booking-pages").catch(() => [] as BookingPageRef[]),
      api.get<ConnectionRef[]>("/connections").catch(() => [] as ConnectionRef[]),
    ]);
    const usable = (defs ?? []).map((d) => ({ ...d, outputs: Array.isArray(d.outputs) ? d.outputs : [], params: Array.isArray(d.params) ? d.params : [] }));
    return { flow, defs: usable, forms: forms ?? [], polls: polls ?? [], bookingPages: bookingPages ?? [], connections: connections ?? [] };
  }, [api, id]);

  if (loaded.error) return <ErrorNotice error={loaded.error} />;
  if (!loaded.data) return <Spinner label="Loading the workflow" />;
  return (
    <ReactFlowProvider>
      <Editor data={loaded.data} />
    </ReactFlowProvider>
  );
}

type Panel = "settings" | "test";

function Editor({ data }: { data: Loaded }) {
  const { api, toast } = useSession();
  const flowApi = useReactFlow();
  const { flow, defs, forms, polls, bookingPages, connections } = data;
  const [stored, setStored] = useState(() => ({ graph: parseGraph(flow.flow), at: flow.updated_at }));
  const [graph, setGraph] = useState<Graph>(stored.graph);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [sizes, setSizes] = useState<Record<string, { width: number; height: number }>>({});
  const [panel, setPanel] = useState<Panel>("settings");
  // The canvas takes the width: the list of node kinds and the side panel fold
  // away, and the editor can fill the window. The list starts open only where
  // the canvas keeps most of the width beside both panels.
  const [paletteOpen, setPaletteOpen] = useState(() => window.matchMedia("(min-width: 1400px)").matches);
  const [sideOpen, setSideOpen] = useState(true);
  const [full, setFull] = useState(false);
  const [problem, setProblem] = useState<GraphProblem | null>(null);
  const [problemOfTest, setProblemOfTest] = useState(false);
  const [result, setResult] = useState<TestResult | null>(null);
  const [, setTick] = useState(0);
  const history = useRef(new History<Graph>());
  const lastKey = useRef("");
  const dragBase = useRef<Graph | null>(null);
  const { busy, error, setError, run } = useAction();
  const conflict = conflictStamp(error, "flow.conflict");

  const dirty = graphKey(graph) !== graphKey(stored.graph);
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  useEffect(() => addLeaveGuard(() => (dirtyRef.current ? "The workflow has unsaved changes. Leave and lose them?" : null)), []);

  const graphRef = useRef(graph);
  graphRef.current = graph;

  /** Makes a change; changes with the same key in a row (typing in one box) are one step to undo. */
  const edit = useCallback((next: Graph, key = "") => {
    const now = graphRef.current;
    if (next === now) return;
    if (key === "" || key !== lastKey.current) history.current.record(now);
    lastKey.current = key;
    graphRef.current = next;
    setGraph(next);
    setTick((t) => t + 1);
  }, []);

  const undo = useCallback(() => {
    const prev = history.current.undo(graphRef.current);
    if (prev === null) return;
    lastKey.current = "";
    graphRef.current = prev;
    setGraph(prev);
  }, []);
  const redo = useCallback(() => {
    const next = history.current.redo(graphRef.current);
    if (next === null) return;
    lastKey.current = "";
    graphRef.current = next;
    setGraph(next);
  }, []);

  const deleteSelected = useCallback(() => {
    const ids = [...selected];
    if (ids.length === 0) return;
    edit(remove(graphRef.current, ids, ids));
    setSelected(new Set());
  }, [selected, edit]);

  const save = (base: number) =>
    void run(async () => {
      setProblem(null);
      const sent = graphRef.current;
      try {
        const f = await api.put<FlowRecord>(`/flows/${flow.id}`, { flow: sent, base_updated_at: base });
        const next = { graph: parseGraph(f.flow), at: f.updated_at };
        setStored(next);
        // The server keeps the graph in its own order of keys; what was sent stays on the canvas unless it changed meanwhile.
        if (graphRef.current === sent) {
          graphRef.current = next.graph;
          setGraph(next.graph);
        }
        toast("Workflow saved.");
      } catch (e) {
        showProblem(problemOf(e, sent));
        throw e;
      }
    });

  /** Marks the nodes a refused graph names and opens the settings of the first, its heading focused. */
  const showProblem = (p: GraphProblem | null) => {
    setProblem(p);
    setProblemOfTest(false);
    if (!p || p.nodes.length === 0) return;
    setSelected(new Set([p.nodes[0]]));
    setPanel("settings");
    window.setTimeout(() => {
      const panelEl = document.getElementById("fe-panel");
      panelEl?.scrollTo({ top: 0 });
      panelEl?.querySelector<HTMLElement>(".fe-settings-title")?.focus();
    }, 0);
  };

  const saveRef = useRef(() => {});
  saveRef.current = () => {
    if (!busy && dirtyRef.current) save(stored.at);
  };
  const undoRef = useRef({ undo, redo });
  undoRef.current = { undo, redo };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = (e.ctrlKey || e.metaKey) && !e.altKey;
      if (!mod) return;
      const key = e.key.toLowerCase();
      if (key === "s") {
        e.preventDefault();
        saveRef.current();
        return;
      }
      // Undo in a text box is the box's own.
      const t = e.target as HTMLElement | null;
      if (t && (t.closest("input, textarea, select, .cm-editor") !== null)) return;
      if (key === "z" && !e.shiftKey) {
        e.preventDefault();
        undoRef.current.undo();
      } else if ((key === "z" && e.shiftKey) || key === "y") {
        e.preventDefault();
        undoRef.current.redo();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const loadTheirs = async () => {
    const f = await api.get<FlowRecord>(`/flows/${flow.id}`);
    const next = { graph: parseGraph(f.flow), at: f.updated_at };
    setStored(next);
    history.current.record(graphRef.current);
    graphRef.current = next.graph;
    setGraph(next.graph);
    setError(null);
    setProblem(null);
  };

  const onNodesChange = useCallback(
    (changes: NodeChange<CanvasNode>[]) => {
      let g = graphRef.current;
      let sel: Set<string> | null = null;
      let moved = false;
      let dragging = false;
      const measured: Record<string, { width: number; height: number }> = {};
      for (const c of changes) {
        if (c.type === "dimensions" && c.dimensions) {
          measured[c.id] = c.dimensions;
        } else if (c.type === "position" && c.position) {
          g = moveNode(g, c.id, c.position.x, c.position.y);
          moved = true;
          if (c.dragging) dragging = true;
        } else if (c.type === "select") {
          sel = sel ?? new Set(selectedRef.current);
          if (c.selected) sel.add(c.id);
          else sel.delete(c.id);
        }
      }
      if (sel) setSelected(sel);
      if (Object.keys(measured).length > 0) setSizes((old) => ({ ...old, ...measured }));
      if (!moved) return;
      if (dragging) {
        // A drag is one step to undo: the graph before it is remembered when it ends.
        dragBase.current = dragBase.current ?? graphRef.current;
        graphRef.current = g;
        setGraph(g);
        return;
      }
      const before = dragBase.current ?? graphRef.current;
      dragBase.current = null;
      history.current.record(before);
      lastKey.current = "";
      graphRef.current = g;
      setGraph(g);
    },
    [],
  );
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

  const onEdgesChange = useCallback((changes: EdgeChange[]) => {
    let sel: Set<string> | null = null;
    for (const c of changes) {
      if (c.type === "select") {
        sel = sel ?? new Set(selectedRef.current);
        if (c.selected) sel.add(c.id);
        else sel.delete(c.id);
      }
    }
    if (sel) setSelected(sel);
  }, []);

  const onConnect = useCallback(
    (c: Connection) => edit(connect(graphRef.current, { from: c.source, out: outOfHandle(c.sourceHandle), to: c.target })),
    [edit],
  );
  const onDelete = useCallback(
    (nodes: string[], wires: string[]) => {
      edit(remove(graphRef.current, nodes, wires));
      setSelected(new Set());
    },
    [edit],
  );

  const place = (type: string, defKey: string, at?: { x: number; y: number }) => {
    const def = type === "custom" ? defs.find((d) => d.key === defKey) : undefined;
    // Without a drop point the node goes beside the selected node or at the
    // free end of the graph; into an empty graph, in the middle of the view.
    const box = document.querySelector(".fe-canvas")?.getBoundingClientRect();
    const one = selected.size === 1 ? [...selected][0] : null;
    let pos = at ?? spotFor(graphRef.current, one, sizes);
    if (!pos) {
      const center = box ? flowApi.screenToFlowPosition({ x: box.left + box.width / 2, y: box.top + box.height / 2 }) : { x: 100, y: 100 };
      pos = freeSpot(graphRef.current, { x: center.x - 80, y: center.y - 20 });
    }
    const { graph: g, id } = addNode(graphRef.current, type, pos, def);
    edit(g);
    setSelected(new Set([id]));
    setPanel("settings");
    setSideOpen(true);
    // A node placed outside the view is brought into it.
    if (!at && box) {
      const topLeft = flowApi.screenToFlowPosition({ x: box.left, y: box.top });
      const bottomRight = flowApi.screenToFlowPosition({ x: box.right, y: box.bottom });
      if (pos.x < topLeft.x || pos.y < topLeft.y || pos.x + 180 > bottomRight.x || pos.y + 60 > bottomRight.y) {
        void flowApi.setCenter(pos.x + 90, pos.y + 30, { zoom: flowApi.getZoom(), duration: 200 });
      }
    }
  };

  const tidyUp = () => {
    const laid = tidy(graphRef.current, sizes);
    edit(laid);
    window.setTimeout(() => {
      void flowApi.fitView({ padding: 0.2, maxZoom: 1 }).then(() => {
        // A graph too wide for a narrow canvas would shrink past reading:
        // show its start column at a readable size instead, the rest a pan away.
        if (flowApi.getZoom() >= readableZoom) return;
        const left = Math.min(...laid.nodes.map((n) => n.x));
        const start = laid.nodes.filter((n) => n.x === left).map((n) => ({ id: n.id }));
        void flowApi.fitView({ nodes: start, padding: 0.2, minZoom: readableZoom, maxZoom: 1 });
      });
    }, 0);
  };

  useEffect(() => {
    if (!full) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !(e.target as HTMLElement | null)?.closest("dialog")) setFull(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [full]);
  // The canvas keeps the graph in view when its room changes.
  useEffect(() => {
    const t = window.setTimeout(() => void flowApi.fitView({ padding: 0.2, maxZoom: 1 }), 50);
    return () => window.clearTimeout(t);
  }, [full, paletteOpen, sideOpen, flowApi]);

  const selectedNode = graph.nodes.find((n) => selected.has(n.id)) ?? null;
  const problemSet = useMemo(() => new Set(problem?.nodes ?? []), [problem]);
  const marks = useMemo(() => (result ? traceMarks(result.trace) : null), [result]);
  const canUndo = history.current.canUndo;
  const canRedo = history.current.canRedo;

  const groups: Group[] = ["start", "routing", "actions", "connections"];

  return (
    <div className={full ? "fe fe-full" : "fe"}>
      <header className="fe-head">
        <div>
          <a className="back-link" href={href(`/workflows/${flow.id}`)}>
            ← {flow.name}
          </a>
          <h1>{flow.name}</h1>
        </div>
        <div className="fe-actions">
          <span className={dirty ? "badge badge-warn" : "badge"} role="status">
            {dirty ? "Unsaved changes" : "All changes saved"}
          </span>
          <Button kind="primary" busy={busy} disabled={!dirty && conflict === null} onClick={() => save(stored.at)} aria-keyshortcuts="Control+S Meta+S">
            Save
          </Button>
        </div>
      </header>
      {conflict !== null ? (
        <Notice kind="error">
          <p>
            Someone saved this workflow
            {conflict > 0 ? (
              <>
                {" "}
                <span title={formatTime(Math.floor(conflict / 1000))}>{formatAgo(Math.floor(conflict / 1000))}</span>
              </>
            ) : null}
            , after you opened it. Your changes are still here: load their workflow in place of yours, or save yours over it.
          </p>
          <div className="notice-actions">
            <Button onClick={() => void loadTheirs()}>Load their workflow</Button>
            <Button kind="danger" onClick={() => save(conflict)}>
              Save mine over it
            </Button>
          </div>
        </Notice>
      ) : problem && !problemOfTest ? (
        <Notice kind="error">
          <p>The workflow was not saved: {problem.message}</p>
        </Notice>
      ) : (
        <ErrorNotice error={error} />
      )}
      <div className={["fe-body", paletteOpen ? "" : "fe-no-palette", sideOpen ? "" : "fe-no-side"].filter(Boolean).join(" ")}>
        <section className="fe-palette" id="fe-palette" aria-label="Node kinds" hidden={!paletteOpen}>
          {groups.map((g) => (
            <section key={g} aria-labelledby={`fe-group-${g}`}>
              <h2 id={`fe-group-${g}`}>{groupLabels[g]}</h2>
              <ul>
                {paletteKinds
                  .filter((k) => k.group === g)
                  .map((k) => (
                    <li key={k.type}>
                      <button
                        type="button"
                        className={`${nodeClass(k.type)} fe-palette-item`}
                        title={k.help}
                        aria-label={`Add ${k.label}`}
                        draggable
                        onDragStart={(e) => {
                          e.dataTransfer.setData("application/x-velmora-node", k.type);
                          e.dataTransfer.effectAllowed = "copy";
                        }}
                        onClick={() => place(k.type, "")}
                      >
                        {k.label}
                      </button>
                    </li>
                  ))}
              </ul>
            </section>
          ))}
          {defs.length > 0 && (
            <section aria-labelledby="fe-group-custom">
              <h2 id="fe-group-custom">{groupLabels.custom}</h2>
              <ul>
                {defs.map((d) => (
                  <li key={d.key}>
                    <button
                      type="button"
                      className={`${nodeClass("custom")} fe-palette-item`}
                      style={d.color ? { borderLeftColor: d.color } : undefined}
                      title={d.description}
                      aria-label={`Add ${d.name}`}
                      draggable
                      onDragStart={(e) => {
                        e.dataTransfer.setData("application/x-velmora-node", "custom");
                        e.dataTransfer.setData("application/x-velmora-def", d.key);
                        e.dataTransfer.effectAllowed = "copy";
                      }}
                      onClick={() => place("custom", d.key)}
                    >
                      {d.name}
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          )}
        </section>
        <div className="fe-main">
          <div className="fe-toolbar" role="toolbar" aria-label="Canvas">
            <Button kind="ghost" aria-expanded={paletteOpen} aria-controls="fe-palette" onClick={() => setPaletteOpen((o) => !o)}>
              {paletteOpen ? "Hide node kinds" : "Add nodes"}
            </Button>
            <Button kind="ghost" disabled={!canUndo} onClick={undo} aria-keyshortcuts="Control+Z Meta+Z">
              Undo
            </Button>
            <Button kind="ghost" disabled={!canRedo} onClick={redo} aria-keyshortcuts="Control+Shift+Z Meta+Shift+Z Control+Y">
              Redo
            </Button>
            <Button kind="ghost" disabled={selected.size === 0} onClick={deleteSelected} aria-keyshortcuts="Delete Backspace">
              Delete selected
            </Button>
            <span className="fe-toolbar-gap" />
            <Button kind="ghost" onClick={() => void flowApi.zoomOut()}>
              Zoom out
            </Button>
            <Button kind="ghost" onClick={() => void flowApi.zoomIn()}>
              Zoom in
            </Button>
            <Button kind="ghost" onClick={() => void flowApi.fitView({ padding: 0.2, maxZoom: 1 })}>
              Fit to view
            </Button>
            <Button kind="ghost" disabled={graph.nodes.length < 2} onClick={tidyUp} title="Lay the nodes out in columns, from the start nodes along the wires">
              Tidy up
            </Button>
            <Button kind="ghost" aria-pressed={full} onClick={() => setFull((f) => !f)} aria-keyshortcuts={full ? "Escape" : undefined}>
              {full ? "Exit full screen" : "Full screen"}
            </Button>
            <Button kind="ghost" aria-expanded={sideOpen} aria-controls="fe-side" onClick={() => setSideOpen((o) => !o)}>
              {sideOpen ? "Hide side panel" : "Show side panel"}
            </Button>
            {result && (
              <Button kind="ghost" onClick={() => setResult(null)}>
                Clear test marks
              </Button>
            )}
          </div>
          <Canvas
            graph={graph}
            defs={defs}
            selected={selected}
            sizes={sizes}
            problemNodes={problemSet}
            marks={marks}
            onNodesChange={onNodesChange}
            onEdgesChange={onEdgesChange}
            onConnect={onConnect}
            onDelete={onDelete}
            onDrop={(type, def, at) => place(type, def, at)}
          />
        </div>
        <aside className="fe-side" id="fe-side" aria-label="Node and test run" hidden={!sideOpen}>
          <div className="fe-tabs" role="tablist" aria-label="Side panel">
            <button type="button" role="tab" id="fe-tab-settings" aria-controls="fe-panel" aria-selected={panel === "settings"} className={panel === "settings" ? "fe-tab is-active" : "fe-tab"} onClick={() => setPanel("settings")}>
              Settings
            </button>
            <button type="button" role="tab" id="fe-tab-test" aria-controls="fe-panel" aria-selected={panel === "test"} className={panel === "test" ? "fe-tab is-active" : "fe-tab"} onClick={() => setPanel("test")}>
              Test run
            </button>
          </div>
          <div id="fe-panel" role="tabpanel" aria-labelledby={panel === "settings" ? "fe-tab-settings" : "fe-tab-test"} className="fe-panel">
            {panel === "settings" ? (
              selectedNode ? (
                <Settings
                  key={selectedNode.id}
                  node={selectedNode}
                  graph={graph}
                  defs={defs}
                  forms={forms}
                  polls={polls}
                  bookingPages={bookingPages}
                  connections={connections}
                  problem={problem && problem.nodes.includes(selectedNode.id) ? problem.message : null}
                  trace={marks?.get(selectedNode.id) ?? null}
                  onChange={(n, key) => edit(updateNode(graphRef.current, n.id, () => n), `${n.id}:${key}`)}
                  onWire={(out, to) => edit(connect(graphRef.current, { from: selectedNode.id, out, to }))}
                  onUnwire={(out, to) => edit({ ...graphRef.current, wires: graphRef.current.wires.filter((w) => !(w.from === selectedNode.id && w.out === out && w.to === to)) })}
                  onDelete={() => onDelete([selectedNode.id], [])}
                />
              ) : (
                <div className="fe-empty">
                  <p>Select a node on the canvas to change its settings, or add one from the list of node kinds.</p>
                  {graph.nodes.length > 0 && (
                    <ul className="fe-node-list" aria-label="Nodes">
                      {graph.nodes.map((n) => (
                        <li key={n.id}>
                          <button type="button" className="fe-link" onClick={() => setSelected(new Set([n.id]))}>
                            {n.name || kinds.find((k) => k.type === n.type)?.label || n.type} ({n.id})
                          </button>
                        </li>
                      ))}
                    </ul>
                  )}
                </div>
              )
            ) : (
              <TestRun
                flowID={flow.id}
                graph={graph}
                defs={defs}
                forms={forms}
                result={result}
                onResult={(r, err) => {
                  setResult(r);
                  // The canvas's graph is checked before it runs; a refusal marks its nodes as a save's does.
                  if (err) {
                    const p = problemOf(err, graphRef.current);
                    if (p && p.nodes.length > 0) {
                      setProblem(p);
                      setProblemOfTest(true);
                    }
                  } else if (r) setProblem(null);
                }}
              />
            )}
          </div>
        </aside>
      </div>
    </div>
  );
}

