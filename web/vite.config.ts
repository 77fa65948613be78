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
// names another. The start view's screen and the modules it needs beyond the
// entry's are part of the entry's file, and their style part of the entry's
// sheet: as files of their own they were two more requests before the first
// view (each costs the browser's main thread and network side some
// milliseconds, more on a busy machine), and the first view waited, a few
// turns after the entry had run, for the loader of a lazy screen. Every other
// area keeps a file of its own, loaded when it is opened. Left to itself, the
// bundler would give the start view a file of its own, as the areas' table
// imports it lazily like the others.
const startScreen = "/src/admin/areas/submissions/Submissions.tsx";
const adminEntry = "/src/admin/main.tsx";

type ModuleInfoOf = (id: string) => { importedIds: readonly string[] } | null;
let adminModulesOf: { info: ModuleInfoOf; modules: Set<string> } | undefined;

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

/** The modules of the admin entry's file: the entry's own and the start view's (packages left out). */
function adminModules(info: ModuleInfoOf): Set<string> {
  if (adminModulesOf?.info === info) return adminModulesOf.modules;
  if (!info(here("." + adminEntry)) || !info(here("." + startScreen))) {
    throw new Error(`the admin entry ${adminEntry} or the start view ${startScreen} was not found`);
  }
  const ours = (id: string) => !id.includes("/node_modules/") && !id.startsWith("\0");
  const modules = new Set(
    [...staticClosure(here("." + adminEntry), info), ...staticClosure(here("." + startScreen), info)].filter(ours),
  );
  adminModulesOf = { info, modules };
  return modules;
}

// The helper behind lazy imports (it adds a lazily loaded file's style sheets
// before the file's code runs) is one small module, imported by the admin
// entry and by the date-finding and booking pages. As a file of its own it
// was one more request before the admin's first view, so the admin's modules
// import a copy of it, which goes into the entry's file; the public pages keep
// the shared one.
const preloadHelper = "\0vite/preload-helper.js";
const adminPreloadHelper = `${preloadHelper}?admin`;

function adminPreloadHelperCopy(): Plugin {
  return {
    name: "velmora-admin-preload-helper",
    apply: "build",
    enforce: "pre",
    resolveId(source, importer) {
      if (source === preloadHelper && importer?.startsWith(here("src/admin/"))) return adminPreloadHelper;
    },
    async load(id) {
      if (id !== adminPreloadHelper) return;
      const { code } = await this.load({ id: preloadHelper });
      if (code === null) throw new Error("the bundler's preload helper has no code");
      return { code, moduleSideEffects: false };
    },
  };
}

// The admin page preloads the form renderer beside its own bundle, ahead of
// its style sheet: the forms' editor, preview and answers draw with it, so its
// code is compiled while the first view loads rather than when a form opens.
function preloadRenderer(): Plugin {
  return {
    name: "velmora-preload-renderer",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        if (!ctx.bundle || !ctx.filename.endsWith("index.html")) return;
        const renderer = Object.values(ctx.bundle).find((c) => c.type === "chunk" && c.name === "renderer");
        if (!renderer) throw new Error("the form renderer has no file of its own");
        const sheet = html.indexOf('<link rel="stylesheet"');
        if (sheet < 0) throw new Error("the admin page has no style sheet");
        const link = `<link rel="modulepreload" crossorigin href="/${renderer.fileName}">\n  `;
        return html.slice(0, sheet) + link + html.slice(sheet);
      },
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [embedScript(), inlineStartScript(), adminPreloadHelperCopy(), preloadRenderer()],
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
          if (id === adminPreloadHelper) return "admin";
          // The public pages' helper behind lazy imports; named like every
          // other file under assets/.
          if (id === preloadHelper) return "preload";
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
          // The page's own script too.
          if (adminModules(getModuleInfo).has(id) || id.startsWith(here("index.html"))) return "admin";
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
