// Entry of the admin application: starts what the view in the address needs
// (its screen's code and first reads, beside the session check) and mounts the
// application into the page's "app" element.
import { early, firstView, firstViewThere } from "./early";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./admin.css";
import { App } from "./App";

// The page shows its own frame until the first view's code is there, which
// left together with the application's own files: the session check has
// usually answered by then, so the application is drawn in one go, not first
// as an empty frame and then again.
const root = createRoot(document.getElementById("app")!);
void firstView.then(() =>
  root.render(
    <StrictMode>
      <App early={early} firstView={firstView} firstViewThere={firstViewThere} />
    </StrictMode>,
  ),
);
