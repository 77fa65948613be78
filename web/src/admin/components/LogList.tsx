// The log lines of a run, a test run or a custom node's trial: one row each,
// with its level, the node that wrote it and the message.
import { logText } from "./logText";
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
  return (
    <div className="table-wrap">
      <table className="table log-list">
        <thead>
          <tr>
            <th scope="col">Level</th>
            <th scope="col">Node</th>
            <th scope="col">Message</th>
          </tr>
        </thead>
        <tbody>
          {logs.map((l, i) => (
            <tr key={i}>
              <td>
                <span className={`log-level log-level-${l.level}`}>{l.level}</span>
              </td>
              <td>{l.label || l.node || "—"}</td>
              <td>
                <LogMessage message={l.message} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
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
