// The page of a published form at /f/{key}.
import { pageKey, pageRoot } from "../connect/index";
import "../renderer/index";

const form = document.createElement("vl-form");
form.setAttribute("key", pageKey());
pageRoot().replaceChildren(form);
