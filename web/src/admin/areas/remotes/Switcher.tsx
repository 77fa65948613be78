// The instance switcher at the top of every view: this instance or one of the
// remote instances, chosen for this browser, and the banner that says which
// instance the screens are working on while it is a remote one.
import { useEffect, useId, useState } from "react";
import type { Api, ChosenRemote } from "../../api";
import { Button, ErrorNotice } from "../../components/ui";
import { remotesChanged, type RemoteList } from "./remotes";
import "./Switcher.css";

export function InstanceSwitcher({
  api,
  remote,
  onChosen,
}: {
  api: Api;
  remote?: ChosenRemote;
  /** Runs after the choice was stored, so the application reloads its data. */
  onChosen: () => Promise<void>;
}) {
  const [list, setList] = useState<RemoteList | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const selectId = useId();

  useEffect(() => {
    let live = true;
    const read = () =>
      api.get<RemoteList>("/remotes").then(
        (l) => live && setList(l),
        // Without the list there is nothing to switch to; the banner still shows.
        () => live && setList(null),
      );
    void read();
    window.addEventListener(remotesChanged, read);
    return () => {
      live = false;
      window.removeEventListener(remotesChanged, read);
    };
  }, [api, remote?.id]);

  const choose = async (id: number) => {
    setBusy(true);
    setError(null);
    try {
      await api.post("/remotes/select", { id });
      await onChosen();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const remotes = list?.remotes ?? [];
  if (remotes.length === 0 && !remote) return null;
  return (
    <div className="instance-area">
      {remotes.length > 0 && (
        <div className="instance-switch">
          <label htmlFor={selectId}>Instance</label>
          <select
            id={selectId}
            value={remote?.id ?? 0}
            disabled={busy}
            onChange={(e) => void choose(Number(e.target.value))}
          >
            <option value={0}>This instance</option>
            {remotes.map((r) => (
              <option key={r.id} value={r.id}>
                {r.name}
              </option>
            ))}
          </select>
        </div>
      )}
      {remote && (
        <div className="remote-banner" role="status">
          <span>
            Working on <strong>{remote.name}</strong> – <span className="remote-banner-address">{remote.url}</span>
          </span>
          <Button kind="secondary" disabled={busy} onClick={() => void choose(0)}>
            Back to this instance
          </Button>
        </div>
      )}
      <ErrorNotice error={error} />
    </div>
  );
}
