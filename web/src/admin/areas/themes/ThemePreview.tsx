// The live preview of a theme: a sample form drawn by the same renderer as a
// public page, under the theme as it stands (saved or not), on the page
// background the theme gives, at the width of a phone or of a desktop.
import { useEffect, useId, useRef, useState } from "react";
import { mountForm } from "../../../renderer/index";
import { pageBackground, type ThemeFont } from "../../../renderer/theme";
import { previewTheme, sampleForm, type ThemeForm } from "./themes";

type Width = "phone" | "desktop";

const quiet = {
  start() {},
  track() {},
  live: async () => null,
  step() {},
  submit: async () => ({ ok: true }) as const,
};

export function ThemePreview({ form, fonts }: { form: ThemeForm; fonts: ThemeFont[] | null }) {
  const host = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState<Width>("desktop");
  const name = useId();
  const theme = previewTheme(form, fonts);
  const key = JSON.stringify(theme);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    mountForm(el, {
      definition: sampleForm,
      hidden: {},
      prefill: {},
      theme: JSON.parse(key),
      imageBase: location.origin,
      followRedirect: false,
      callbacks: quiet,
    });
  }, [key]);

  const page = pageBackground(theme, location.origin);
  return (
    <section className={`theme-preview theme-preview-${width}`} aria-labelledby={`${name}-title`}>
      <div className="theme-preview-bar">
        <h2 id={`${name}-title`}>Preview</h2>
        <fieldset className="theme-segmented">
          <legend className="sr-only">Preview width</legend>
          {(["phone", "desktop"] as Width[]).map((w) => (
            <label key={w} className={w === width ? "is-selected" : undefined}>
              <input type="radio" name={`${name}-width`} value={w} checked={w === width} onChange={() => setWidth(w)} />
              {w === "phone" ? "Phone" : "Desktop"}
            </label>
          ))}
        </fieldset>
      </div>
      <p className="field-hint">A sample form under the theme as it stands, saved or not. Nothing you enter is sent.</p>
      <div
        className="theme-preview-frame"
        data-testid="theme-page"
        style={{
          backgroundColor: page.color || undefined,
          backgroundImage: page.image || undefined,
          backgroundSize: page.image ? "cover" : undefined,
          backgroundPosition: page.image ? "center" : undefined,
        }}
      >
        <div ref={host} className="theme-preview-host" data-testid="theme-preview" />
      </div>
    </section>
  );
}
