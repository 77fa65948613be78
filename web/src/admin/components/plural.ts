// Counts in words, so no screen writes "1 problem(s)".

/** "1 submission", "3 submissions". */
export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}
