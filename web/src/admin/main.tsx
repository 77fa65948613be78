// Entry of the admin application: mounts it into the page's "app" element.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../renderer/index";
import "./admin.css";
import { App } from "./App";

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
