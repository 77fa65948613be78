// The workflow editor's screen, loaded when it is first opened. This version has
// no workflows yet, so it shows the area's empty state.
import { nodeClass } from "../../../flowkinds/index";
import type { Area } from "../../nav";
import { Pending } from "../../screens/Pending";
import "./Workflows.css";

export default function Workflows({ area }: { area: Area }) {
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
