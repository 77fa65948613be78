// The preview of a field type: the script as it stands is posted to the
// server, which keeps it for ten minutes under an address of its own; the
// element is then loaded from there and mounted with the parameters'
// defaults, as a form page would. The value it reports and the errors of its
// script are shown beside it.
import { useEffect, useRef, useState } from "react";
import { useSession } from "../../context";
import { useAction } from "../../useAction";
import { Button, ErrorNotice, Notice } from "../../components/ui";
import { loadFieldType } from "../../../renderer/custom";
import { defaultConfig, typeBody, type TypeForm } from "./fieldtypes";

interface Mounted {
  tag: string;
  url: string;
  config: Record<string, unknown>;
  label: string;
}

export function TypePreview({ form, tag }: { form: TypeForm; tag: string }) {
  const { api } = useSession();
  const { busy, error, run } = useAction();
  const [mounted, setMounted] = useState<Mounted | null>(null);
  const [value, setValue] = useState<{ v: unknown } | null>(null);
  const [errors, setErrors] = useState<string[]>([]);
  const holder = useRef<HTMLDivElement>(null);

  const start = () =>
    void run(async () => {
      setMounted(null);
      setValue(null);
      setErrors([]);
      const { url } = await api.post<{ url: string }>("/field-types/preview", { code: typeBody(form).code });
      try {
        const defined = await loadFieldType({ tag, url }, location.origin);
        setMounted({ tag: defined, url, config: defaultConfig(form), label: form.name || "Preview" });
      } catch (e) {
        setErrors([e instanceof Error ? e.message : String(e)]);
      }
    });

  // Errors thrown later by the element's own code, while it is shown.
  useEffect(() => {
    if (!mounted) return;
    const onError = (e: ErrorEvent) => {
      if (!e.filename.includes("/fields/preview/")) return;
      setErrors((list) => [...list, e.message]);
    };
    window.addEventListener("error", onError);
    return () => window.removeEventListener("error", onError);
  }, [mounted]);

  useEffect(() => {
    const box = holder.current;
    if (!mounted || !box) return;
    let node: HTMLElement & Record<string, unknown>;
    try {
      node = document.createElement(mounted.tag) as HTMLElement & Record<string, unknown>;
      node.config = structuredClone(mounted.config);
      node.value = undefined;
      node.mode = "fill";
      node.field = { id: "preview", key: "preview", label: mounted.label, required: false };
      node.texts = { required: "Please fill in this field." };
      node.addEventListener("vl-change", (e) => setValue({ v: (e as CustomEvent).detail }));
      box.replaceChildren(node);
    } catch (e) {
      setErrors((list) => [...list, e instanceof Error ? e.message : String(e)]);
    }
    return () => box.replaceChildren();
  }, [mounted]);

  return (
    <section className="card stack ft-preview" aria-labelledby="ft-preview">
      <h2 id="ft-preview">Preview</h2>
      <p className="muted">
        Runs the script as it stands, saved or not, with the parameters' defaults, as <code>{`<${tag || "…"}>`}</code>.
      </p>
      <div>
        <Button kind="primary" busy={busy} disabled={tag === ""} onClick={start}>
          {mounted ? "Run preview again" : "Run preview"}
        </Button>
      </div>
      <ErrorNotice error={error} />
      {errors.length > 0 && (
        <Notice kind="error">
          <p>The script failed:</p>
          <ul className="ft-errors">
            {errors.map((e, i) => (
              <li key={i}>
                <code>{e}</code>
              </li>
            ))}
          </ul>
        </Notice>
      )}
      <div className="ft-stage" ref={holder} aria-label="Element preview" role="group" hidden={!mounted} />
      {mounted && (
        <div className="ft-value" role="status" aria-label="Reported value">
          <span className="muted">Value</span>
          <code className="ft-pre">{value === null ? "(nothing reported yet)" : JSON.stringify(value.v) ?? "undefined"}</code>
        </div>
      )}
    </section>
  );
}
