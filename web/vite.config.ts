// Builds the web tree that the server carries inside its executable: the admin
// application (index.html), the public form, date-finding and booking pages,
// and the files under assets/ that they load.
import { defineConfig } from "vitest/config";
import { build, runnerImport, type Plugin } from "vite";
import { fileURLToPath } from "node:url";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// Modules shared between pages get chunks of their own, named after their role,
// so that every page refers to the same file and browsers cache it once.
const sharedChunks = ["renderer", "connect", "flowkinds"];

// What a public page draws with before (or without) the form renderer: the
// theme's style and fonts, the style every visitor card shares, the base style
// of public forms, the statistics context and the sending of an attached
// form's answers. A date finding or a booking page without a form never loads
// the renderer.
const pageBasics = [
  "/src/renderer/theme.ts",
  "/src/renderer/card.css",
  "/src/renderer/form.css",
  "/src/connect/ctx.ts",
  "/src/pages/attached.ts",
];

// The embed script is loaded by other websites with a plain script element
// under a fixed name, so it is one self-contained classic script ("embed.js"
// at the top of the tree) rather than a module with hashed imports.
function embedScript(): Plugin {
  return {
    name: "velmora-embed-script",
    apply: "build",
    async generateBundle() {
      const out = await build({
        configFile: false,
        logLevel: "warn",
        define: { "process.env.NODE_ENV": JSON.stringify("production") },
        build: {
          write: false,
          target: "es2020",
          minify: true,
          lib: { entry: here("src/embed/index.ts"), formats: ["iife"], name: "velmoraEmbed", fileName: () => "embed.js" },
        },
      });
      const outputs = Array.isArray(out) ? out : [out];
      for (const o of outputs) {
        if (!("output" in o)) continue;
        for (const chunk of o.output) {
          if (chunk.type === "chunk" && chunk.isEntry) {
            this.emitFile({ type: "asset", fileName: "embed.js", source: chunk.code });
          }
        }
      }
    },
  };
}

// The admin page starts the reads of the view in its address with an inline
// script ahead of everything else it loads (src/admin/start.ts), so they leave
// before the style sheet and the application's files have come. Built as one
// classic script with the table of first reads written in, taken from the
// areas' table itself, and put in front of the page's own inline script (the
// one that applies the stored colour theme): the page keeps a single inline
// script, which the server allows by its hash, and the reads leave before the
// theme is read from storage.
function inlineStartScript(): Plugin {
  return {
    name: "velmora-inline-start-script",
    apply: "build",
    transformIndexHtml: {
      order: "pre",
      async handler(html, ctx) {
        if (!ctx.filename.endsWith("/index.html")) return;
        const { module: nav } = await runnerImport<typeof import("./src/admin/nav")>(here("src/admin/nav.ts"), {
          configFile: false,
          logLevel: "warn",
          esbuild: { jsx: "automatic" },
          // The table's screens import style sheets, which Node has no use for.
          plugins: [
            {
              name: "velmora-no-style-sheets",
              enforce: "pre",
              resolveId: (id) => (id.endsWith(".css") ? "\0velmora-no-style-sheet" : undefined),
              load: (id) => (id === "\0velmora-no-style-sheet" ? "export {}" : undefined),
            },
          ],
        });
        const out = await build({
          configFile: false,
          logLevel: "warn",
          define: { __VL_FIRST_READS__: JSON.stringify(nav.firstReads) },
          build: {
            write: false,
            target: "es2022",
            minify: true,
            lib: { entry: here("src/admin/start.ts"), formats: ["iife"], name: "velmoraStart", fileName: () => "start.js" },
          },
        });
        const outputs = Array.isArray(out) ? out : [out];
        const code = outputs
          .flatMap((o) => ("output" in o ? o.output : []))
          .find((c) => c.type === "chunk" && c.isEntry);
        if (!code || code.type !== "chunk") throw new Error("the inline start script was not built");
        if (/<\/script/i.test(code.code)) throw new Error("the inline start script may not contain a closing script tag");
        const inline = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)];
        if (inline.length !== 1) throw new Error("index.html must hold exactly one inline script, the theme's");
        const [tag, theme] = inline[0];
        return html.replace(tag, () => `<script>${code.code.trim().replace(/;$/, "")};\n${theme}</script>`);
      },
    },
  };
}

// The admin page opens at its start view ("#/submissions") unless the address
// names another, so the page asks for that view's code and style sheets at
// once, beside the entry script, rather than after it has run. (Another view's
// code is started by the entry script itself, before the session check.) The
// loader of a view's code waits for its style sheets too, which have come by
// then, so the start view is drawn with the first answer of the session check
// instead of after a spinner.
const startScreen = "/src/admin/areas/submissions/Submissions.tsx";

// The start view's screen and the modules it needs beyond the entry's go into
// one file (and their style sheets into one sheet): split along the bundler's
// lines they were nine files and two sheets, each a request of its own before
// the first view could be drawn. An area opened later that shares a helper
// with the start view loads this file too, which is mostly cached already.
// The entry's own modules are named to the entry's chunk, as the bundler would
// otherwise move those the start view imports into the start view's file.
const startScreenChunk = "Submissions";
const adminEntry = "/src/admin/main.tsx";

type ModuleInfoOf = (id: string) => { importedIds: readonly string[] } | null;
type AdminSplit = { entry: Set<string>; start: Set<string> };
let adminSplitOf: { info: ModuleInfoOf; split: AdminSplit } | undefined;

function staticClosure(root: string, info: ModuleInfoOf): Set<string> {
  const seen = new Set<string>();
  const visit = (id: string) => {
    if (seen.has(id)) return;
    seen.add(id);
    info(id)?.importedIds.forEach(visit);
  };
  visit(root);
  return seen;
}

/** The admin entry's own modules, and those the start view needs beyond them (packages left out). */
function adminSplit(info: ModuleInfoOf): AdminSplit {
  if (adminSplitOf?.info === info) return adminSplitOf.split;
  if (!info(here("." + adminEntry)) || !info(here("." + startScreen))) {
    throw new Error(`the admin entry ${adminEntry} or the start view ${startScreen} was not found`);
  }
  const ours = (id: string) => !id.includes("/node_modules/") && !id.startsWith("\0");
  const entry = new Set([...staticClosure(here("." + adminEntry), info)].filter(ours));
  const start = new Set([...staticClosure(here("." + startScreen), info)].filter((id) => ours(id) && !entry.has(id)));
  adminSplitOf = { info, split: { entry, start } };
  return adminSplitOf.split;
}

function preloadStartScreen(): Plugin {
  return {
    name: "velmora-preload-start-screen",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        if (!ctx.bundle || !ctx.chunk?.isEntry || !ctx.filename.endsWith("index.html")) return;
        const chunks = Object.values(ctx.bundle).filter((c) => c.type === "chunk");
        const start = chunks.find((c) => c.moduleIds.some((id) => id.endsWith(startScreen)));
        if (!start) throw new Error(`the start view ${startScreen} has no chunk of its own`);
        // What the entry itself imports the page preloads already.
        const entry = new Set([ctx.chunk.fileName, ...ctx.chunk.imports]);
        const files = new Set<string>();
        const add = (file: string) => {
          const c = chunks.find((x) => x.fileName === file);
          if (!c || entry.has(file) || files.has(file)) return;
          files.add(file);
          c.imports.forEach(add);
        };
        add(start.fileName);
        // Style sheets in the order the loader would add them: a chunk's
        // imports' sheets before its own.
        const css = new Set<string>();
        const seen = new Set<string>();
        const addCss = (file: string) => {
          const c = chunks.find((x) => x.fileName === file);
          if (!c || entry.has(file) || seen.has(file)) return;
          seen.add(file);
          c.imports.forEach(addCss);
          c.viteMetadata?.importedCss.forEach((f) => css.add(f));
        };
        addCss(start.fileName);
        return [
          ...[...files].map((file) => ({
            tag: "link",
            attrs: { rel: "modulepreload", crossorigin: true, href: `/${file}` },
            injectTo: "head" as const,
          })),
          ...[...css].map((file) => ({
            tag: "link",
            attrs: { rel: "preload", as: "style", crossorigin: true, href: `/${file}` },
            injectTo: "head" as const,
          })),
        ];
      },
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [embedScript(), inlineStartScript(), preloadStartScreen()],
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    target: "es2022",
    // Packages written as CommonJS (React among them) are wrapped in functions
    // only where their requires need it. Wrapped, React's code was compiled on
    // the page's main thread when the wrapper was first called, instead of
    // while its file streamed in, and where a debugger or a test driver watches
    // the page it was parsed once more for the errors React makes as it loads.
    commonjsOptions: { strictRequires: "auto" },
    rollupOptions: {
      input: {
        admin: here("index.html"),
        form: here("form.html"),
        poll: here("poll.html"),
        booking: here("booking.html"),
      },
      output: {
        // Files under assets/ are cached for a year, so each name carries a
        // hash of its content.
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
        manualChunks(id, { getModuleInfo }) {
          if (pageBasics.some((p) => id.includes(p))) return "pagebase";
          // The helper behind dynamic imports, shared by the admin and the
          // date-finding page; named like every other file under assets/.
          if (id.includes("vite/preload-helper")) return "preload";
          for (const name of sharedChunks) {
            if (id.includes(`/src/${name}/`)) return name;
          }
          // Drag and drop serves the form editor and the file library alike;
          // named by its role, as its own file name ("core.esm") is no name.
          if (id.includes("/node_modules/@dnd-kit/")) return "dragdrop";
          // React, which every admin view needs, in a file of its own: left to
          // itself the bundler puts it into the first chunk that imports it
          // (the drag-and-drop code), and the first view would load both.
          if (/\/node_modules\/(react|react-dom|scheduler)\//.test(id)) return "react";
          const split = adminSplit(getModuleInfo);
          if (split.entry.has(id) || id.startsWith(here("index.html"))) return "admin";  // the page's own script too
          if (split.start.has(id)) return startScreenChunk;
          return undefined;
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
