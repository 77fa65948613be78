// The design area: its parts side by side under one heading, each with
// addresses of its own below "/design". "/design" itself opens the first
// part.
import type { ComponentType } from "react";
import type { Area } from "../../area";
import { href, routePath } from "../../route";
import { NotFound } from "../../screens/Pending";
import FieldTypes from "../fieldtypes/FieldTypes";
import Files from "../files/Files";
import Fonts from "../fonts/Fonts";
import Themes from "../themes/Themes";
import "./Design.css";

interface Part {
  path: string;
  label: string;
  screen: ComponentType<{ base: string; rest: string }>;
}

const parts: Part[] = [
  { path: "/field-types", label: "Field types", screen: FieldTypes },
  { path: "/themes", label: "Themes", screen: Themes },
  { path: "/fonts", label: "Fonts", screen: Fonts },
  { path: "/files", label: "Files", screen: Files },
];

export default function Design({ area }: { area: Area }) {
  const rest = routePath(location.hash).slice(area.path.length);
  const part = rest === "" ? parts[0] : parts.find((p) => rest === p.path || rest.startsWith(p.path + "/"));
  if (!part) return <NotFound />;
  const base = area.path + part.path;
  return (
    <>
      <nav className="design-tabs" aria-label="Design">
        {parts.map((p) => (
          <a key={p.path} href={href(area.path + p.path)} aria-current={p === part ? "page" : undefined}>
            {p.label}
          </a>
        ))}
      </nav>
      <part.screen base={base} rest={rest.slice(part.path.length)} />
    </>
  );
}
