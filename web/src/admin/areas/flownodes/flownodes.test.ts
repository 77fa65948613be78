import { describe, expect, it } from "vitest";
import { defaultParams, formOf, isDirty, nodeBody, paramDefault, resizeOutputs, testBody, type FlowNode, type ParamForm } from "./flownodes";

const stored: FlowNode = {
  id: 3,
  key: "greet",
  name: "Greet",
  description: "Says hello",
  color: "#f472b6",
  inputs: 1,
  outputs: ["yes", "no"],
  params: [
    { name: "times", label: "Times", type: "number", default: 2 },
    { name: "mood", label: "Mood", type: "select", default: "calm", options: ["calm", "loud"], help: "How" },
    { name: "shout", label: "Shout", type: "checkbox", default: false },
  ],
  code: "return [msg, null]",
  created_at: 1,
  updated_at: 1000,
};

describe("the editor's form of a definition", () => {
  it("reads a stored definition and writes it back unchanged, so it is not dirty", () => {
    const f = formOf(stored);
    expect(f.params[0].default).toBe("2");
    expect(f.params[1].options).toBe("calm\nloud");
    expect(nodeBody(f)).toEqual({
      name: "Greet",
      description: "Says hello",
      color: "#f472b6",
      outputs: ["yes", "no"],
      params: stored.params,
      code: "return [msg, null]",
    });
    expect(isDirty(f, stored)).toBe(false);
    expect(isDirty({ ...f, code: "return msg" }, stored)).toBe(true);
    expect(isDirty(formOf(null), null)).toBe(false);
  });

  it("keeps labels when the number of outputs changes, within 0 to 10", () => {
    const cases: [string[], number, string[]][] = [
      [["a", "b"], 3, ["a", "b", ""]],
      [["a", "b"], 1, ["a"]],
      [["a"], 0, []],
      [[], -2, []],
      [[], 12, Array(10).fill("")],
    ];
    for (const [outputs, n, want] of cases) expect(resizeOutputs(outputs, n)).toEqual(want);
  });

  it("types each parameter's default by its type", () => {
    const p = (type: ParamForm["type"], d: string): ParamForm => ({ name: "x", label: "", type, default: d, options: "", help: "" });
    const cases: [ParamForm, unknown][] = [
      [p("text", ""), null],
      [p("text", " hi "), " hi "],
      [p("number", "1.5"), 1.5],
      [p("number", "many"), "many"],
      [p("checkbox", "true"), true],
      [p("checkbox", ""), false],
      [p("select", "a"), "a"],
    ];
    for (const [param, want] of cases) expect(paramDefault(param)).toEqual(want);
    expect(defaultParams(formOf(stored))).toEqual({ times: 2, mood: "calm", shout: false });
  });
});

describe("the body of a test", () => {
  const f = formOf(stored);
  it("sends the message and parameter values given, and leaves out blank ones", () => {
    expect(testBody(f, '{"payload":1}', "")).toEqual({ body: { node: nodeBody(f), msg: { payload: 1 } } });
    expect(testBody(f, " ", '{"times":3}')).toEqual({ body: { node: nodeBody(f), params: { times: 3 } } });
  });
  it("names the text that is no JSON object", () => {
    const cases: [string, string, "msg" | "params"][] = [
      ["{", "", "msg"],
      ["[1]", "", "msg"],
      ["{}", "null", "params"],
      ["{}", "5", "params"],
    ];
    for (const [msg, params, field] of cases) {
      const made = testBody(f, msg, params);
      expect("field" in made && made.field).toBe(field);
    }
  });
});
