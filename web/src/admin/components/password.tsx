// A new password typed twice, as the setup of the first account and the change
// of one's own password ask for it. The two entries are compared before anything
// is sent; a mismatch then stands as the form's error, like a refused request.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorCode } from "../errors";
import { Field } from "./ui";

/** The form error that stands for two entries that differ. */
const mismatchError = "mismatch";

/**
 * The state of the two entries. error and setError are the form's (from
 * useAction): the pair reads the server's refusal from it and writes the
 * mismatch into it. The field at fault takes the focus.
 */
export function useNewPassword(error: unknown, setError: (e: unknown) => void) {
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const passwordRef = useRef<HTMLInputElement>(null);
  const repeatRef = useRef<HTMLInputElement>(null);
  const mismatch = error === mismatchError;
  const refused = errorCode(error).startsWith("auth.password");

  useEffect(() => {
    if (mismatch) repeatRef.current?.focus();
    else if (refused) passwordRef.current?.focus();
  }, [error, mismatch, refused]);

  return {
    password,
    repeat,
    setPassword,
    setRepeat,
    passwordRef,
    repeatRef,
    /** Whether the form's error is that the two entries differ. */
    mismatch,
    /** Whether the server refused the password (too short, too long). */
    refused,
    /** True when the entries agree; otherwise it sets the mismatch error and gives false. */
    confirm(): boolean {
      if (password === repeat) return true;
      setError(mismatchError);
      return false;
    },
    clear() {
      setPassword("");
      setRepeat("");
    },
  };
}

export type NewPassword = ReturnType<typeof useNewPassword>;

/** The two password fields of a pair from useNewPassword. */
export function NewPasswordFields({
  pair,
  label,
  repeatLabel,
  hint,
}: {
  pair: NewPassword;
  label: string;
  repeatLabel: string;
  hint: ReactNode;
}) {
  return (
    <>
      <Field
        label={label}
        type="password"
        value={pair.password}
        onChange={pair.setPassword}
        inputRef={pair.passwordRef}
        autoComplete="new-password"
        invalid={pair.refused}
        hint={hint}
      />
      <Field
        label={repeatLabel}
        type="password"
        value={pair.repeat}
        onChange={pair.setRepeat}
        inputRef={pair.repeatRef}
        autoComplete="new-password"
        invalid={pair.mismatch}
      />
    </>
  );
}
