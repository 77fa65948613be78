// Builds the web tree that the server carries inside its executable: the admin
// application (index.html), the public form, date-finding and booking pages,
// and the files under assets/ that they load.
import { defineConfig } from "vitest/config";
import { build, type Plugin } from "vite";
import { fileURLToPath } from "node:url";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// Modules shared between pages get chunks of their own, named after their role,
// so that every page refers to the same file and browsers cache it once.
const sharedChunks = ["renderer", "connect", "texts", "flowkinds"];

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

export default defineConfig({
  base: "/",
  plugins: [embedScript()],
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    target: "es2022",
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
        manualChunks(id) {
          for (const name of sharedChunks) {
            if (id.includes(`/src/${name}/`)) return name;
          }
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
