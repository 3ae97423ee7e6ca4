// A number setting: saved on leaving the field or on Enter, held within its
// bounds (anything but a number gives its default), and only when it differs
// from the current value.

import { useEffect, useRef, useState } from 'preact/hooks';
import { fieldValue, type NumberField } from './settings-rules';

export function NumberInput(props: { field: NumberField; value: number; label: string; unit: string; onSave: (value: number) => Promise<boolean> }) {
  const [typed, setTyped] = useState(String(props.value));
  // Enter and then leaving the field save once.
  const sent = useRef<number | null>(null);
  useEffect(() => {
    setTyped(String(props.value));
    sent.current = null;
  }, [props.value]);
  // Reads the field itself: Enter can come before the typed text is rendered.
  const commit = (text: string) => {
    const value = fieldValue(text, props.field);
    setTyped(String(value));
    if (value === props.value || value === sent.current) return;
    sent.current = value;
    void props.onSave(value).then((saved) => {
      if (saved) return;
      // Refused: the field shows the value in force again.
      sent.current = null;
      setTyped(String(props.value));
    });
  };
  return (
    <label class="field">
      <span>{props.label}</span>
      <span class="row gap">
        <input
          class="input number-input"
          type="number"
          min={props.field.min}
          max={props.field.max}
          value={typed}
          data-testid={`setting-${props.field.key}`}
          onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
          onBlur={(e) => commit((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === 'Enter' && commit((e.currentTarget as HTMLInputElement).value)}
        />
        <span class="muted small">{props.unit}</span>
      </span>
    </label>
  );
}
