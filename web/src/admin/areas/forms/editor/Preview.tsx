// The live preview: the draft drawn by the same renderer as the public page,
// at the width of a phone or of a desktop, with the visitor texts of one of
// the five languages. It can be filled in, but nothing is sent or counted.
import { useEffect, useId, useRef, useState } from "react";
import { mountForm, mountMessage, type FieldType } from "../../../../renderer/index";
import { useSession } from "../../../context";
import { useLoad } from "../../../useLoad";
import type { FieldType as OwnType } from "../../fieldtypes/fieldtypes";
import { languageNames, inLanguage, type Definition } from "./model";
import type { Lang } from "./languages";

export type Width = "phone" | "desktop";

const quiet = {
  start() {},
  track() {},
  live: async () => null,
  step() {},
  submit: async () => ({ ok: true }) as const,
};

/** The own field types by key, as a public page gets them; none while loading or when they cannot be read. */
function useFieldTypes(): Record<string, FieldType> | null {
  const { api } = useSession();
  const { data } = useLoad(async () => {
    const list = await api.get<OwnType[]>("/field-types").catch((): OwnType[] => []);
    const map: Record<string, FieldType> = {};
    for (const t of list) map[t.key] = { tag: t.tag, url: t.url, value_type: t.value_type };
    return map;
  }, [api]);
  return data;
}

export function Preview({
  def,
  width,
  onWidth,
}: {
  def: Definition;
  width: Width;
  onWidth: (w: Width) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const [lang, setLang] = useState<Lang>("en");
  const [round, setRound] = useState(0);
  const name = useId();
  const fieldTypes = useFieldTypes();

  // Drawn at once after a pause, and at most every 300 ms while changes come
  // in quick succession (typing), each time only when something changed.
  const drawn = useRef({ key: "", at: 0 });
  const [pending, setPending] = useState(false);
  useEffect(() => {
    const key = `${JSON.stringify(def)}|${lang}|${round}|${JSON.stringify(fieldTypes)}`;
    // Back to what is drawn before a pending draw came due: nothing to draw,
    // and nothing pending any more (the cleanup cancelled the timer).
    if (key === drawn.current.key) {
      setPending(false);
      return;
    }
    const draw = () => {
      drawn.current = { key, at: Date.now() };
      setPending(false);
      const el = host.current;
      if (!el) return;
      try {
        mountForm(el, {
          definition: inLanguage(def, lang),
          hidden: {},
          prefill: {},
          imageBase: location.origin,
          fieldTypes,
          followRedirect: false,
          callbacks: quiet,
        });
      } catch (e) {
        mountMessage(el, `The preview could not draw this draft: ${e instanceof Error ? e.message : String(e)}`);
      }
    };
    const wait = drawn.current.at + 300 - Date.now();
    if (wait <= 0) {
      draw();
      return;
    }
    setPending(true);
    const t = window.setTimeout(draw, wait);
    return () => window.clearTimeout(t);
  }, [def, lang, round, fieldTypes]);

  return (
    <section className={`preview preview-${width}`} aria-labelledby={`${name}-title`}>
      <div className="preview-bar">
        <h2 id={`${name}-title`}>Preview</h2>
        <fieldset className="segmented">
          <legend className="sr-only">Preview width</legend>
          {(["phone", "desktop"] as Width[]).map((w) => (
            <label key={w} className={w === width ? "is-selected" : undefined}>
              <input type="radio" name={`${name}-width`} value={w} checked={w === width} onChange={() => onWidth(w)} />
              {w === "phone" ? "Phone" : "Desktop"}
            </label>
          ))}
        </fieldset>
        <label className="preview-lang">
          <span className="sr-only">Preview language</span>
          <select className="input select" value={lang} onChange={(e) => setLang(e.target.value as Lang)}>
            {(Object.keys(languageNames) as Lang[]).map((l) => (
              <option key={l} value={l}>
                {languageNames[l]}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn btn-ghost" onClick={() => setRound((r) => r + 1)}>
          <span className="btn-label">Start over</span>
        </button>
      </div>
      <p className="field-hint">Nothing you enter here is sent. Texts you wrote yourself stay as written in every language.</p>
      <div className="preview-frame" aria-busy={pending}>
        <div ref={host} className="preview-host" data-testid="preview" />
      </div>
    </section>
  );
}
