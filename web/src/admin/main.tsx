// Entry of the admin application: starts what the view in the address needs
// (its screen's code and first reads, beside the session check) and mounts the
// application into the page's "app" element.
import { early, firstView } from "./early";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./admin.css";
import { App } from "./App";

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    <App early={early} firstView={firstView} />
  </StrictMode>,
);
