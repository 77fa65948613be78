// The screen of custom node definitions, loaded when it is first opened. This
// version has none yet, so it shows the area's empty state.
import { nodeClass } from "../../../flowkinds/index";
import type { Area } from "../../nav";
import { Pending } from "../../screens/Pending";
import "./FlowNodes.css";

export default function FlowNodes({ area }: { area: Area }) {
  return (
    <Pending area={area}>
      <div className="fn-sketch" aria-hidden="true">
        <span className={nodeClass("custom")}>Custom node</span>
      </div>
    </Pending>
  );
}
