// The page of a published form at /f/{key}: the form drawn by the renderer
// through the public API of this instance.
import "./form.css";
import "../connect/connect.css";
import { loadForm, utmOf } from "../connect/formapi";
import { pageBackground } from "../renderer/theme";

const main = document.getElementById("form") ?? document.body;
const key = formKey(location.pathname);

/** The page path after "/f/", URL-decoded, without a trailing "/". */
function formKey(path: string): string {
  const raw = path.replace(/^\/f\//, "").replace(/\/$/, "");
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

void loadForm(main, {
  origin: location.origin,
  key,
  site: "",
  utm: utmOf(new URLSearchParams(location.search)),
  hiddenGiven: {},
  prefillGiven: {},
  followRedirect: true,
  unavailable: "This form is not available.",
  unreachable: "The form could not be loaded. Please check your connection and reload the page.",
  onLoaded: (data) => {
    document.title = data.name;
    const { color, image } = pageBackground(data.theme, location.origin);
    const root = document.documentElement.style;
    if (color) root.backgroundColor = color;
    if (image) {
      root.backgroundImage = image;
      root.backgroundSize = "cover";
      root.backgroundPosition = "center";
      root.backgroundAttachment = "fixed";
    }
  },
}).finally(() => main.setAttribute("aria-busy", "false"));
