// Custom field types: an element of its own, whose script is loaded once per
// address and page as a module. The registry of loads and tags is shared by
// every form of the page (the hosted page, several embedded forms, forms of
// different script versions) through one global object.

export interface FieldType {
  tag: string;
  url: string;
  value_type?: string;
}

interface Registry {
  /** The tag a script address ends up defining, by address. */
  loads: Map<string, Promise<string>>;
  /** The address that owns each tag. */
  owners: Map<string, string>;
  /** Tags a loading script defines under a new name. */
  renames: Map<string, string>;
  counter: number;
}

const kWait = 8;

declare global {
  interface Window {
    __velmoraFields?: Registry;
  }
}

function registry(): Registry {
  if (window.__velmoraFields) return window.__velmoraFields;
  const r: Registry = { loads: new Map(), owners: new Map(), renames: new Map(), counter: 0 };
  window.__velmoraFields = r;
  // A script that defines a tag another script owns already defines it under
  // the new name the load chose.
  const define = customElements.define.bind(customElements);
  customElements.define = (name: string, ctor: CustomElementConstructor, options?: ElementDefinitionOptions) => {
    const renamed = r.renames.get(name);
    if (renamed && customElements.get(name)) return define(renamed, ctor, options);
    return define(name, ctor, options);
  };
  return r;
}

/** Loads a field type's script once and gives the tag its element was defined under. */
export function loadFieldType(t: FieldType, origin: string): Promise<string> {
  const r = registry();
  const url = new URL(t.url, origin).href;
  const known = r.loads.get(url);
  if (known) return known;
  let tag = t.tag;
  const owner = r.owners.get(tag);
  if ((owner && owner !== url) || (!owner && customElements.get(tag))) {
    tag = `${t.tag}-v${++r.counter}${Date.now().toString(36)}`;
    r.renames.set(t.tag, tag);
  }
  r.owners.set(tag, url);
  const load = (async () => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(`<${t.tag}> was not defined within ${kWait} s`)), kWait * 1000);
    });
    try {
      await Promise.race([import(/* @vite-ignore */ url), timeout]);
      await Promise.race([customElements.whenDefined(tag), timeout]);
      return tag;
    } finally {
      clearTimeout(timer);
    }
  })();
  r.loads.set(url, load);
  return load;
}

/** The properties a custom field element receives. */
export interface CustomElementProps {
  config: Record<string, unknown>;
  value: unknown;
  mode: "fill";
  field: { id: string; key: string; label: string; required: boolean };
  texts: { required: string };
}

/** The element's own check, when it offers one: its error text, or "". */
export function customValidate(el: HTMLElement | null): string {
  const v = (el as unknown as { validate?: () => unknown } | null)?.validate;
  if (typeof v !== "function") return "";
  const out = v.call(el);
  return typeof out === "string" ? out : "";
}
