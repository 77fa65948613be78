// The CSV export's address and the name its file is saved under.

/** The export route of a form with the list's filter ("q=…&status=…", without paging). */
export function exportPath(formID: number, query: string): string {
  const q = query.replace(/^\?/, "");
  return `/forms/${formID}/submissions.csv${q ? `?${q}` : ""}`;
}

/** The file name of a "Content-Disposition" answer header, or a name of our own when it has none. */
export function exportFileName(disposition: string | null, formID: number): string {
  const m = /filename="([^"]+)"/.exec(disposition ?? "");
  return m ? m[1] : `form-${formID}.csv`;
}
