// The graph editor of one workflow, opened at "/workflows/{id}/graph".
import { Notice } from "../../../components/ui";

export default function FlowEditor({ id }: { id: number }) {
  return <Notice kind="info">The graph editor of workflow {id} opens here.</Notice>;
}
