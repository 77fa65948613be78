// Plain-words texts for the coded errors that the screens can meet. The server's
// English message is the fallback for codes not listed here.
import { ApiError } from "./api";

type Params = Record<string, unknown>;

const texts: Record<string, string | ((p: Params) => string)> = {
  "auth.csrfMissing": "The server refused the change because a security header was missing. Reload the page and try again.",
  "auth.required": "Please sign in to continue.",
  "auth.sessionRequired": "Your session has ended. Please sign in again.",
  "auth.tokenReadOnly": "This API token may only read.",
  "auth.tokenScope": "This API token may only list the forms.",
  "auth.invalidCredentials": "The user name or the password is wrong.",
  "auth.tooManyAttempts": "Too many failed attempts. Wait a few minutes, then try again.",
  "auth.setupDone": "This instance is already set up. Sign in with an existing account.",
  "auth.wrongPassword": "Your current password is wrong.",
  "auth.passwordTooShort": (p) => `The password needs at least ${p.min ?? 8} characters.`,
  "auth.passwordTooLong": (p) =>
    `The password may have at most ${p.max ?? 72} bytes. Accented letters and other special characters count as two or more bytes each.`,
  "setup.tokenInvalid": "The setup code is missing or wrong. The server writes it to its log at start (“setup code: …”), unless it was set with VL_SETUP_TOKEN.",
  "setup.demoFailed": (p) =>
    `Your account was created, but the example data could not be added${p.error ? `: ${String(p.error)}` : "."}`,
  "user.usernameRequired": (p) => `Enter a user name of at most ${p.max ?? 64} characters.`,
  "user.usernameTaken": "This user name is already taken.",
  "user.deleteSelf": "You cannot delete your own account.",
  "user.lastAccount": "The last account cannot be deleted.",
  "user.lastPasswordAccount": "At least one account must keep signing in with a password.",
  "user.emailTaken": "Another account already uses this e-mail address.",
  "user.emailInvalid": "This is not a valid e-mail address.",
  "user.ssoOnlyNoLogin":
    "An account that signs in through single sign-on only needs a linked login: link one first, and keep the last one while the switch is on.",
  "sso.providerExists": (p) => `A provider with the id “${String(p.id ?? "")}” already exists.`,
  "sso.providerLocked": "This provider is set by VL_SSO_PROVIDERS when the server starts; change it there.",
  "sso.domainsRequired": "Creating accounts needs at least one allowed e-mail domain.",
  "sso.tooMany": (p) => `There can be at most ${p.max ?? 20} sign-in providers.`,
  "sso.idInvalid": "The id may hold 1 to 32 characters a–z, 0–9 and -, not starting with -.",
  "sso.labelRequired": (p) => `The button label is required and may have at most ${p.max ?? 80} bytes.`,
  "sso.issuerInvalid": "The issuer must be an https address (plain http only for localhost).",
  "sso.clientIdRequired": "The client id is required.",
  "sso.domainInvalid": (p) => `“${String(p.domain ?? "")}” is not a valid e-mail domain.`,
  "sso.discoveryFailed": "The provider could not be reached or sent an unusable configuration.",
  "token.scopeInvalid": (p) => `“${String(p.scope ?? "")}” is not a token scope.`,
  "form.nameRequired": "Enter a name.",
  "form.nameTooLong": (p) => `The name may have at most ${p.max ?? 120} characters.`,
  "form.formKeyInvalid":
    "The key may only hold lowercase letters and digits, in groups joined by single dashes, at most 60 characters.",
  "form.keyTaken": "Another form already uses this key.",
  "form.retentionInvalid": (p) => `Enter a number of days from 0 to ${p.max ?? 3650}.`,
  "form.conflict": "Someone saved this form after you opened it.",
  "form.nothingToPublish": "The draft has no changes since the last version, so there is nothing to publish.",
  "form.neverPublished": "The form has never been published, so there is no version to go back to.",
  "form.hasProblems": (p) =>
    p.count === 1
      ? "The form has 1 problem to fix before it can be published."
      : `The form has ${p.count ?? "some"} problems to fix before it can be published.`,
  "form.tooLarge": (p) => `The definition is larger than ${p.max ?? 1024} KB.`,
  "form.definitionInvalid": (p) => `The definition cannot be read${p.error ? `: ${String(p.error)}` : "."}`,
  "form.layoutInvalid": (p) => `“${String(p.layout ?? "")}” is not a layout; use “steps” or “single”.`,
  "form.usageInvalid": (p) => `“${String(p.usage ?? "")}” is not a usage; leave it empty or use “poll”.`,
  "form.maxSubmissionsInvalid": (p) => `The most submissions a form takes must lie between 0 and ${p.max ?? 1000000}.`,
  "form.stepsRequired": "A form needs at least one step.",
  "form.tooManySteps": (p) => `A form may have at most ${p.max ?? 100} steps.`,
  "form.tooManyFields": (p) => `A form may have at most ${p.max ?? 500} fields.`,
  "form.tooManyEnds": (p) => `A form may have at most ${p.max ?? 20} endings.`,
  "form.idInvalid": (p) => `“${String(p.id ?? "")}” is not a valid id: use 1 to 40 letters, digits, “_” and “-”.`,
  "form.idDuplicate": (p) => `The id “${String(p.id ?? "")}” is used twice.`,
  "form.textTooLong": (p) => `“${String(p.what ?? "")}” is longer than ${p.max ?? 2000} characters.`,
  "form.textUnknown": (p) =>
    p.key ? `“${String(p.key)}” is not a text that can be set there.` : "There are too many texts (at most 60).",
  "form.fieldTypeUnknown": (p) => `“${String(p.type ?? "")}” is not a field type.`,
  "form.tooManyOptions": (p) => `A field may have at most ${p.max ?? 200} options.`,
  "form.customTypeInvalid": (p) => `“${String(p.type ?? "")}” is not a valid key of a field type.`,
  "form.customValueTypeInvalid": (p) =>
    `“${String(p.type ?? "")}” is not a value type; use text, number, boolean, list or object.`,
  "form.customConfigTooLarge": "The settings of a custom field are too large.",
  "form.prefillInvalid": (p) =>
    `The address parameter “${String(p.param ?? "")}” may only hold letters, digits, “_”, “.” and “-”, at most 64 characters.`,
  "form.displayInvalid": (p) => `“${String(p.display ?? "")}” is not a display of this field type.`,
  "form.logicMatchInvalid": (p) => `“${String(p.match ?? "")}” is not a match; use “all” or “any”.`,
  "form.tooManyRules": (p) => `A condition may have at most ${p.max ?? 20} rules.`,
  "form.logicOpUnknown": (p) => `“${String(p.op ?? "")}” is not a comparison.`,
  "form.logicValueInvalid": "The value of a rule must be text, a number, true or false.",
  "form.tooManyJumps": (p) => `A step may have at most ${p.max ?? 20} jumps.`,
  "form.thanksModeInvalid": (p) => `“${String(p.mode ?? "")}” is not a thank-you mode; use “message” or “redirect”.`,
  "mail.fromInvalid": "Enter the sender as one address, such as noreply@example.org or Velmora <noreply@example.org>.",
  "mail.portInvalid": "Enter a port from 1 to 65535, or leave the field empty for 587.",
  "mail.toInvalid": "Enter one or more valid recipient addresses, separated by commas.",
  "stats.rangeInvalid":
    "The date range cannot be shown: both days must be dates, the last not before the first, and at most 366 days apart.",
  "flow.conflict": "Someone saved this after you opened it.",
  "flow.testBusy": (p) => `${p.max ?? 4} test runs are already running. Try again in a moment.`,
  "flow.noStartNode": "Choose a start node for the test run: the graph has none, or the chosen node is no start node.",
  "flow.submissionOtherForm": (p) => `That submission belongs to the form “${String(p.form ?? "")}”, not to the start node's form.`,
  "fieldType.keyTaken": (p) => `Another field type already has the key “${String(p.key ?? "")}”.`,
  "fieldType.tagTaken": (p) => `Another field type already defines the tag “${String(p.tag ?? "")}”.`,
  "fieldType.keyInvalid":
    "The key may only hold lowercase letters, digits and dashes, at most 64 characters; the name needs a letter or digit to make one from.",
  "fieldType.tagInvalid": (p) =>
    `“${String(p.tag ?? "")}” cannot be a tag: use lowercase letters and digits with at least one dash, at most 64, not starting with “vl-form”. A long key or one ending in a dash needs a tag of its own.`,
  "fieldType.valueTypeInvalid": (p) => `“${String(p.type ?? "")}” is not a kind of value.`,
  "fieldType.sourceInvalid": "The script must be written here or uploaded.",
  "fieldType.codeTooLarge": (p) => `The script is larger than ${p.max ?? 2} MB.`,
  "fieldType.conflict": "Someone saved this field type after you opened it.",
  "fieldType.inUse": (p) => `The field type is still used by: ${String(p.forms ?? "")}.`,
  "fieldType.valueTypeInUse": (p) =>
    `The kind of value cannot change while forms use the field type: ${String(p.forms ?? "")}.`,
  "font.tooLarge": (p) => `The font file is larger than ${p.max ?? 5} MB.`,
  "font.fileMissing": "No font file was sent.",
  "font.typeInvalid": "Only WOFF2, WOFF, TTF and OTF fonts can be uploaded, and this file is none of them.",
  "font.familyInvalid": "The family may hold letters, digits, spaces, “-” and “_”, at most 60 characters.",
  "font.weightInvalid": "The weight must be 100, 200 … 900.",
  "font.styleInvalid": "The style must be normal or italic.",
  "font.exists": (p) =>
    `${String(p.family ?? "The family")} already has a file of weight ${String(p.weight ?? "")} ${String(p.style ?? "")}. Delete that one first to replace it.`,
  "font.inUse": (p) => `This is the family's last file, and themes still use it: ${String(p.themes ?? "")}.`,
  "file.tooLarge": (p) => `The file is larger than ${p.max ?? 20} MB.`,
  "image.tooLarge": (p) => `Images may have at most ${p.max ?? 5} MB.`,
  "image.fileMissing": "No file was sent.",
  "image.typeInvalid":
    "Only PNG, JPEG, GIF and WebP images and PDF, Office, OpenDocument, ZIP, TXT and CSV documents can be uploaded, and this file is none of them.",
  "file.folderUnknown": "The folder no longer exists. Someone may have deleted it meanwhile.",
  "file.nameRequired": "Enter a name for the file.",
  "file.locked": "The file is locked. Unlock it first to delete it.",
  "image.inUse": (p) => `Forms still use this file: ${String(p.forms ?? "")}. Remove it from them first.`,
  "image.inUseTheme": (p) => `Themes still use this file: ${String(p.themes ?? "")}. Remove it from them first.`,
  "folder.nameInvalid": (p) => `A folder name needs 1 to ${p.max ?? 100} characters and no slashes.`,
  "folder.cycle": "A folder cannot move into itself or into one of its own folders.",
  "flowNode.keyTaken": (p) => `Another custom node already has the key “${String(p.key ?? "")}”.`,
  "flowNode.keyInvalid": "The key may only hold lowercase letters, digits and dashes, at most 64 characters; the name needs a letter or digit to make one from.",
  "flowNode.tooManyOutputs": (p) => `A custom node may have at most ${p.max ?? 10} outputs.`,
  "flowNode.colorInvalid": "Enter the colour as “#” and 3 to 8 hexadecimal digits, or leave it empty.",
  "flowNode.inUse": (p) => `Workflows still use this custom node: ${String(p.workflows ?? "")}. Remove it from them first.`,
  "common.nameRequired": "Enter a name.",
  "common.notFound": "It no longer exists. Someone may have deleted it meanwhile.",
  "common.invalidID": "The address names no valid item.",
  "common.invalidJSON": "The server could not read the request.",
  "common.jsonRequired": "The server could not read the request.",
  "common.internalError": "Something went wrong on the server. Try again; if it keeps failing, look at the server log.",
  "system.headless": "The admin of this instance is switched off. Administer it from another instance.",
};

// Failures on the way to the chosen remote instance. The same codes answer
// the check of an address while connecting one, where the server's own words
// fit the dialog better.
const forwardingTexts: Record<string, (p: Params) => string> = {
  "remote.unreachable": (p) =>
    `${String(p.name ?? "The remote instance")} cannot be reached${p.error ? `: ${String(p.error)}` : "."}`,
  "remote.authFailed": (p) => `${String(p.name ?? "The remote instance")} rejected the stored token.`,
  "remote.outdated": (p) =>
    `${String(p.name ?? "The remote instance")} does not know this function yet (its version ${String(p.server ?? "?")}, this app ${String(p.app ?? "?")}). Update that server to the same version.`,
  "remote.tokenUndecryptable": () => "The stored token of the remote instance cannot be decrypted any more; enter it again.",
};

/**
 * Whether a request failed on its way to the chosen remote instance (as
 * opposed to a check of an address while connecting one, which answers 400):
 * the remedy then lies under Settings → Remote instances.
 */
export function isForwardingError(err: unknown): boolean {
  return (
    err instanceof ApiError &&
    Object.prototype.hasOwnProperty.call(forwardingTexts, err.code) &&
    (err.status === 502 || err.code === "remote.outdated")
  );
}

/** The text to show a person for a failed request or any other error. */
export function errorText(err: unknown): string {
  if (err instanceof ApiError) {
    if (err.status === 0) return "The server cannot be reached. Check the connection and try again.";
    if (isForwardingError(err)) return forwardingTexts[err.code](err.params);
    const t = texts[err.code];
    if (typeof t === "function") return t(err.params);
    if (typeof t === "string") return t;
    if (err.message !== "") return capitalise(err.message);
    return `The request failed (status ${err.status}).`;
  }
  if (err instanceof Error && err.message !== "") return err.message;
  return "Something went wrong.";
}

/** The code of an error, or "" for errors that carry none. */
export function errorCode(err: unknown): string {
  return err instanceof ApiError ? err.code : "";
}

function capitalise(s: string): string {
  const t = s.charAt(0).toUpperCase() + s.slice(1);
  return /[.!?]$/.test(t) ? t : t + ".";
}

/**
 * The change stamp now stored when a save was refused because someone saved in
 * between (409 with the given code, such as "form.conflict"); 0 when the answer
 * carries none, and null for any other error.
 */
export function conflictStamp(err: unknown, code: string): number | null {
  if (!(err instanceof ApiError) || err.status !== 409 || err.code !== code) return null;
  const at = (err.body as { updated_at?: unknown } | null)?.updated_at;
  return typeof at === "number" ? at : 0;
}
