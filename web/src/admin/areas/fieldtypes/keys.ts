// The key the server makes from a field type's name when none is given, so
// the editor can show the tag a new type will get before it is saved.
const spelled: Record<string, string> = { ä: "ae", ö: "oe", ü: "ue", ß: "ss" };

/** Lower case, umlauts and sharp s spelt out, runs of other characters one "-", at most 64 characters. */
export function keyOf(name: string): string {
  let key = "";
  for (const ch of name.trim().toLowerCase()) {
    if (/^[a-z0-9]$/.test(ch)) key += ch;
    else if (spelled[ch]) key += spelled[ch];
    else if (key !== "" && !key.endsWith("-")) key += "-";
  }
  key = key.replace(/^-+|-+$/g, "");
  if (key.length > 64) key = key.slice(0, 64).replace(/-+$/, "");
  return key;
}
