// Entry of the admin application: starts what the view in the address needs
// (its screen's code and first reads, beside the session check) and mounts the
// application into the page's "app" element.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../renderer/index";
import "./admin.css";
import { EarlyReads } from "./api";
import { App } from "./App";
import { startEarly } from "./nav";

const early = new EarlyReads((input, init) => fetch(input, init));
startEarly(location.hash, early);

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    <App early={early} />
  </StrictMode>,
);
