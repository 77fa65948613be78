// The accessibility check that the browser tests run on every screen they
// visit: axe-core, in the light and the dark colour scheme, failing on any
// finding of whatever impact, minor and moderate ones too. The pages' content
// security policy refuses foreign script elements, so axe's source is
// evaluated in the page instead.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";

const root = resolve(import.meta.dirname, "../..");
// axe-core is a dependency of the web folder, not of this one.
const axeSource = readFileSync(createRequire(join(root, "web/package.json")).resolve("axe-core/axe.min.js"), "utf8");

/**
 * Checks what the page shows now, once per colour scheme. A theme that the page
 * forces through data-theme on its root is lifted for the check so the system
 * preference decides, and put back afterwards, as is the preference (light
 * unless it was dark). Throws with each rule id and its nodes on a finding.
 */
export async function checkA11y(page, label) {
  const wasDark = await page.evaluate(() => matchMedia("(prefers-color-scheme: dark)").matches);
  const forced = await page.evaluate(() => {
    const theme = document.documentElement.getAttribute("data-theme");
    document.documentElement.removeAttribute("data-theme");
    return theme;
  });
  const findings = [];
  try {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const v of await runAxe(page)) findings.push(`[${scheme}] ${v}`);
    }
  } finally {
    await page.emulateMedia({ colorScheme: wasDark ? "dark" : null });
    await page.evaluate((theme) => {
      if (theme !== null) document.documentElement.setAttribute("data-theme", theme);
    }, forced);
  }
  if (findings.length) {
    throw new Error(`accessibility of "${label}": ${findings.length} finding(s)\n${findings.join("\n")}`);
  }
}

/** Runs axe once the page's colour transitions and entrance animations have ended; gives one text per failing rule. */
async function runAxe(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    // Spinners and placeholders pulse without end; everything else is awaited,
    // so colours are read at rest and not halfway through a change.
    const finite = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(" "), summary: n.failureSummary ?? "" })),
    }));
  });
  return violations.map(
    (v) =>
      `${v.id} (${v.impact}): ${v.help}\n` +
      v.nodes.map((n) => `    ${n.target}\n      ${n.summary.replace(/\n/g, "\n      ")}`).join("\n"),
  );
}
