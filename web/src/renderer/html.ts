// The HTML of "html" fields. Anyone who may edit a form writes it, and the
// embed script draws it into other people's websites, so it passes an
// allow-list of tags and attributes before it reaches a page: no scripts, no
// event handlers, no styles, no frames or forms, and only web, mail and
// telephone links.
import DOMPurify from "dompurify";

const allowedTags = [
  "a", "abbr", "b", "blockquote", "br", "caption", "cite", "code", "dd", "del", "div", "dl",
  "dt", "em", "figcaption", "figure", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i", "img",
  "ins", "kbd", "li", "mark", "ol", "p", "pre", "q", "s", "small", "span", "strong", "sub",
  "sup", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "u", "ul",
];

const allowedAttributes = [
  "alt", "class", "colspan", "height", "href", "lang", "rel", "rowspan", "src", "target",
  "title", "width",
];

let purifier: ReturnType<typeof DOMPurify> | null = null;

function instance(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  purifier = DOMPurify(window);
  purifier.addHook("afterSanitizeAttributes", (node) => {
    // A link that opens a new window must not hand it the form's page.
    if (node instanceof Element && node.tagName === "A" && node.getAttribute("target")) {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
  return purifier;
}

// Browsers report every event handler attribute of parsed markup as a policy
// violation, even in a document that never runs it. Such attributes are
// renamed before parsing (the sanitiser then drops them with every other
// attribute it does not allow), so a form's HTML causes no reports.
const tagRE = /<[a-zA-Z](?:[^>"']|"[^"]*"|'[^']*')*>/g;
const handlerRE = /([\s/"'])on([a-z-]*\s*=)/gi;

function defuseHandlers(html: string): string {
  return html.replace(tagRE, (tag) => tag.replace(handlerRE, "$1data-vl-on$2"));
}

/** The field's HTML, cleaned, as nodes to insert. */
export function sanitizedHTML(html: string): DocumentFragment {
  const out = instance().sanitize(defuseHandlers(html), {
    ALLOWED_TAGS: allowedTags,
    ALLOWED_ATTR: allowedAttributes,
    ALLOW_DATA_ATTR: false,
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|tel:|#|\/(?!\/)|[^:/?#]*(?:[/?#]|$))/i,
    RETURN_DOM_FRAGMENT: true,
  });
  return out ?? document.createDocumentFragment();
}
