// The workflows area: "/workflows" and, at "/workflows/{id}/graph", the graph
// editor of one workflow, loaded when it is first opened. The list is not
// built yet, so "/workflows" shows the area's empty state.
import { lazy } from "react";
import { nodeClass } from "../../../flowkinds/index";
import type { Area } from "../../nav";
import { routePath } from "../../route";
import { NotFound, Pending } from "../../screens/Pending";
import "./Workflows.css";

const FlowEditor = lazy(() => import("./editor/FlowEditor"));

export default function Workflows({ area }: { area: Area }) {
  const rest = routePath(location.hash).slice(area.path.length);
  if (rest !== "") {
    const m = /^\/([1-9]\d{0,15})\/graph$/.exec(rest);
    return m ? <FlowEditor id={Number(m[1])} /> : <NotFound />;
  }
  return (
    <Pending area={area}>
      <div className="wf-sketch" aria-hidden="true">
        <span className={nodeClass("submission")}>Submission</span>
        <span className="wf-wire" />
        <span className={nodeClass("mail")}>Mail</span>
      </div>
    </Pending>
  );
}
