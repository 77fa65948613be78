// Conditions built from the answers before them: a step's or a field's
// "show only if", and the jumps after a step with their targets. A rule offers
// only the fields its place may test and only the comparisons that fit the
// chosen field's type.
import { useId } from "react";
import { Button } from "../../../components/ui";
import { RowActions } from "./RowActions";
import {
  changeRule,
  fieldLabel,
  hasRules,
  jumpTargets,
  newRule,
  operatorLabels,
  operatorsFor,
  ruleType,
  ruleValue,
  takesValue,
  type Condition,
  type Definition,
  type Field,
  type Jump,
  type Rule,
} from "./model";

/** The rules of one condition; `none` says what no rule means at this place. */
export function ConditionEditor({
  legend,
  none,
  condition,
  fields,
  onChange,
}: {
  legend: string;
  none: string;
  condition: Condition | undefined;
  fields: Field[];
  onChange: (c: Condition | undefined) => void;
}) {
  const rules = condition?.rules ?? [];
  const set = (next: Rule[], match = condition?.match) =>
    onChange(next.length === 0 ? undefined : match ? { match, rules: next } : { rules: next });
  const add = () => {
    const r = newRule(fields);
    if (r) set([...rules, r]);
  };
  return (
    <fieldset className="condition">
      <legend>{legend}</legend>
      {!hasRules(condition) ? (
        <p className="muted condition-none">{none}</p>
      ) : (
        <>
          {rules.length > 1 && (
            <label className="condition-match">
              <span>Holds when</span>
              <select
                className="input select"
                value={condition?.match === "any" ? "any" : ""}
                onChange={(e) => set(rules, e.target.value === "any" ? "any" : undefined)}
              >
                <option value="">all rules hold</option>
                <option value="any">any rule holds</option>
              </select>
            </label>
          )}
          <ol className="rules">
            {rules.map((r, i) => (
              <RuleRow
                key={i}
                n={i + 1}
                rule={r}
                fields={fields}
                onChange={(next) => set(rules.map((x, j) => (j === i ? next : x)))}
                onRemove={() => set(rules.filter((_, j) => j !== i))}
              />
            ))}
          </ol>
        </>
      )}
      {fields.length === 0 ? (
        <p className="field-hint">There are no answers before this place to test.</p>
      ) : (
        <Button kind="ghost" icon="plus" onClick={add}>
          Add rule
        </Button>
      )}
    </fieldset>
  );
}

function RuleRow({
  n,
  rule,
  fields,
  onChange,
  onRemove,
}: {
  n: number;
  rule: Rule;
  fields: Field[];
  onChange: (r: Rule) => void;
  onRemove: () => void;
}) {
  const id = useId();
  const field = fields.find((f) => f.id === rule.field);
  const ops = field ? operatorsFor(field) : Object.keys(operatorLabels);
  return (
    <li className="rule" aria-label={`Rule ${n}`}>
      <label className="sr-only" htmlFor={`${id}-field`}>
        Field of rule {n}
      </label>
      <select
        id={`${id}-field`}
        className="input select"
        value={rule.field}
        onChange={(e) => {
          const f = fields.find((x) => x.id === e.target.value);
          if (f) onChange(changeRule(rule, { field: f }));
        }}
      >
        {!field && <option value={rule.field}>A field that no longer comes before ({rule.field})</option>}
        {fields.map((f) => (
          <option key={f.id} value={f.id}>
            {fieldLabel(f)}
          </option>
        ))}
      </select>
      <label className="sr-only" htmlFor={`${id}-op`}>
        Comparison of rule {n}
      </label>
      <select
        id={`${id}-op`}
        className="input select"
        value={rule.op}
        onChange={(e) => onChange(changeRule(rule, { op: e.target.value }))}
      >
        {!ops.includes(rule.op) && <option value={rule.op}>{operatorLabels[rule.op] ?? rule.op} (does not fit)</option>}
        {ops.map((op) => (
          <option key={op} value={op}>
            {operatorLabels[op]}
          </option>
        ))}
      </select>
      {takesValue(rule.op) && (
        <RuleValue id={`${id}-value`} n={n} field={field} value={rule.value} onChange={(v) => onChange(changeRule(rule, { value: v }))} />
      )}
      <Button kind="ghost" className="btn-danger-text" onClick={onRemove} aria-label={`Remove rule ${n}`}>
        Remove
      </Button>
    </li>
  );
}

function RuleValue({
  id,
  n,
  field,
  value,
  onChange,
}: {
  id: string;
  n: number;
  field: Field | undefined;
  value: unknown;
  onChange: (v: unknown) => void;
}) {
  const label = (
    <label className="sr-only" htmlFor={id}>
      Value of rule {n}
    </label>
  );
  const t = field ? ruleType(field) : "text";
  if (t === "yesno" || t === "checkbox") {
    return (
      <>
        {label}
        <select id={id} className="input select" value={value === true ? "true" : "false"} onChange={(e) => onChange(e.target.value === "true")}>
          <option value="true">{t === "checkbox" ? "ticked" : "yes"}</option>
          <option value="false">{t === "checkbox" ? "not ticked" : "no"}</option>
        </select>
      </>
    );
  }
  const options = field?.options ?? [];
  if (options.length > 0) {
    const v = typeof value === "string" ? value : String(value ?? "");
    return (
      <>
        {label}
        <select id={id} className="input select" value={v} onChange={(e) => onChange(e.target.value)}>
          {!options.some((o) => o.value === v) && <option value={v}>{v === "" ? "Choose an option" : v}</option>}
          {options.map((o, i) => (
            <option key={i} value={o.value}>
              {o.label || o.value}
            </option>
          ))}
        </select>
      </>
    );
  }
  return (
    <>
      {label}
      <input
        id={id}
        className="input"
        type={t === "date" ? "date" : "text"}
        value={value === undefined || value === null ? "" : String(value)}
        onChange={(e) => onChange(ruleValue(field, e.target.value))}
      />
    </>
  );
}

/** The jumps after a step: each with its condition and target; the first that holds wins. */
export function JumpsEditor({
  def,
  step,
  jumps,
  fields,
  onChange,
}: {
  def: Definition;
  step: number;
  jumps: Jump[];
  fields: Field[];
  onChange: (j: Jump[]) => void;
}) {
  const targets = jumpTargets(def, step);
  const move = (i: number, by: number) => {
    const next = [...jumps];
    const [x] = next.splice(i, 1);
    next.splice(i + by, 0, x);
    onChange(next);
  };
  return (
    <div className="jumps">
      <h3>Jumps after this step</h3>
      <p className="field-hint">
        Without a jump that holds, visitors go on to the next step shown. The first jump that holds decides.
      </p>
      <ol className="jump-list">
        {jumps.map((j, i) => (
          <li key={i} className="jump">
            <ConditionEditor
              legend={`Jump ${i + 1}: when`}
              none="Always (no rules)."
              condition={j.if}
              fields={fields}
              onChange={(c) => onChange(jumps.map((x, k) => (k === i ? { ...x, if: c ?? { rules: [] } } : x)))}
            />
            <label className="jump-target">
              <span>Go to</span>
              <select
                className="input select"
                value={j.to}
                onChange={(e) => onChange(jumps.map((x, k) => (k === i ? { ...x, to: e.target.value } : x)))}
              >
                {!targets.some((t) => t.value === j.to) && <option value={j.to}>{j.to} (no longer ahead)</option>}
                {targets.map((t) => (
                  <option key={t.value} value={t.value}>
                    {t.label}
                  </option>
                ))}
              </select>
            </label>
            <RowActions noun="jump" index={i} count={jumps.length} onMove={(by) => move(i, by)} onRemove={() => onChange(jumps.filter((_, k) => k !== i))} />
          </li>
        ))}
      </ol>
      <Button
        kind="ghost"
        icon="plus"
        disabled={jumps.length >= 20}
        onClick={() => onChange([...jumps, { if: { rules: [] }, to: targets[0]?.value ?? "end" }])}
      >
        Add jump
      </Button>
    </div>
  );
}
