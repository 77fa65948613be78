// The node kinds of the workflow editor as the screens draw them, shared by the
// admin bundle and the workflow screens.
import "./flowkinds.css";

/** The classes that draw a node of the given kind. */
export function nodeClass(kind: string): string {
  return `vl-node vl-node-${kind.replace(/[^a-z0-9-]/g, "")}`;
}
