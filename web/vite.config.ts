// Builds the web tree that the server carries inside its executable: the admin
// application (index.html), the public form, date-finding and booking pages,
// and the files under assets/ that they load.
import { defineConfig } from "vitest/config";
import { fileURLToPath } from "node:url";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// Modules shared between pages get chunks of their own, named after their role,
// so that every page refers to the same file and browsers cache it once.
const sharedChunks = ["renderer", "connect", "texts", "flowkinds"];

export default defineConfig({
  base: "/",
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
