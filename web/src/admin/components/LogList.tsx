// The log lines of a run, a test run or a custom node's trial: one row each,
// with its level, the node that wrote it and the message.
import { logText } from "./logText";
import { Table } from "./Table";
import "./LogList.css";

/** One log line; time in Unix milliseconds. */
export interface LogEntry {
  level: string;
  node: string;
  label: string;
  message: string;
  time: number;
}

export function LogList({ logs }: { logs: LogEntry[] }) {
  if (logs.length === 0) return <p className="muted">Nothing was logged.</p>;
  // Lines have no key of their own; their place in the run is one.
  const lines = logs.map((l, at) => ({ ...l, at }));
  return (
    <Table
      label="Log"
      className="log-list"
      items={lines}
      rowKey={(l) => l.at}
      empty={null}
      columns={[
        {
          key: "level",
          header: "Level",
          cell: (l) => <span className={`log-level log-level-${l.level}`}>{l.level}</span>,
        },
        { key: "node", header: "Node", cell: (l) => l.label || l.node || "—" },
        { key: "message", header: "Message", cell: (l) => <LogMessage message={l.message} /> },
      ]}
    />
  );
}

/** A message as text, or JSON as one indented block that scrolls within itself. */
function LogMessage({ message }: { message: string }) {
  const { text, json } = logText(message);
  if (!json) return <span className="log-message">{text}</span>;
  return (
    <pre className="log-json" role="region" tabIndex={0} aria-label="Logged JSON">
      {text}
    </pre>
  );
}
