// The form renderer, shared by the admin application and the public pages. It
// registers the element <vl-form key="…"> that draws a published form. Forms do
// not exist in this version yet, so the element says that the form is not
// available.

export class FormElement extends HTMLElement {
  connectedCallback(): void {
    const p = document.createElement("p");
    p.className = "vl-form-unavailable";
    p.textContent = "This form is not available.";
    this.replaceChildren(p);
  }
}

if (!customElements.get("vl-form")) customElements.define("vl-form", FormElement);
