// A name being edited in place: Enter or the button saves, Escape gives up
// (and only that: a dialog around the field stays open).

import { useLayoutEffect, useRef } from 'preact/hooks';

export function NameInput(props: {
  value: string;
  label: string;
  placeholder?: string;
  saveText: string;
  saveTitle?: string;
  error: string;
  busy?: boolean;
  testId: string;
  errorTestId: string;
  onInput: (value: string) => void;
  onCommit: () => void;
  onCancel: () => void;
}) {
  const field = useRef<HTMLInputElement>(null);
  // Every opening takes the focus, caret after the name. The browser's own
  // autofocus would do it once per page only; focusing as the field is put
  // in the page also catches keys typed before the next paint.
  useLayoutEffect(() => {
    const input = field.current;
    if (!input) return;
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
  }, []);
  return (
    <span class="name-editor">
      <input
        ref={field}
        class={props.error ? 'input invalid' : 'input'}
        value={props.value}
        aria-label={props.label}
        placeholder={props.placeholder}
        data-testid={props.testId}
        onInput={(event) => props.onInput((event.currentTarget as HTMLInputElement).value)}
        onKeyDown={(event) => {
          if (event.key === 'Enter') props.onCommit();
          if (event.key === 'Escape') {
            event.stopPropagation();
            props.onCancel();
          }
        }}
      />
      <button type="button" class="button small" disabled={props.busy} title={props.saveTitle} onClick={props.onCommit}>
        {props.saveText}
      </button>
      {props.error && (
        <span class="field-error" data-testid={props.errorTestId}>
          {props.error}
        </span>
      )}
    </span>
  );
}
