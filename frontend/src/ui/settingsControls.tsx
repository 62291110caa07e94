// The building blocks every settings section (and the first-run setup) shares: a section header, a
// labelled row, the on/off switch and the masked key field.

import type { ComponentChildren } from 'preact';
import { useDraft } from './useDraft';

export function SectionHeader({ title, description }: { title: string; description: string }) {
  return (
    <header class="settings-section__header">
      <h3>{title}</h3>
      <p>{description}</p>
    </header>
  );
}

export interface RowProps {
  label: string;
  hint?: string | undefined;
  /** The id of the control the label names, when it is a form field. */
  htmlFor?: string;
  children?: ComponentChildren;
  /** Puts the control under the label instead of beside it (text areas, lists). */
  wide?: boolean;
}

export function Row({ label, hint, htmlFor, children, wide }: RowProps) {
  return (
    <div class={wide ? 'settings-row settings-row--wide' : 'settings-row'}>
      <div class="settings-row__text">
        {htmlFor ? (
          <label class="settings-row__label" for={htmlFor}>
            {label}
          </label>
        ) : (
          <span class="settings-row__label">{label}</span>
        )}
        {hint && <p class="settings-row__hint">{hint}</p>}
      </div>
      <div class="settings-row__control">{children}</div>
    </div>
  );
}

/** A button whose pressed state is the value; a click reports the opposite. */
export function Switch(props: { value: boolean; label: string; onChange: (value: boolean) => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      class="settings-switch"
      role="switch"
      aria-checked={props.value}
      aria-label={props.label}
      disabled={props.disabled}
      onClick={() => props.onChange(!props.value)}
    >
      <span class="settings-switch__knob" />
    </button>
  );
}

export interface CommitFieldProps {
  id: string;
  value: string;
  /** A service key: masked, never completed or spell-checked. */
  secret?: boolean;
  type?: 'text' | 'url';
  placeholder?: string | undefined;
  label?: string;
  /** Called when the field is left with a changed text (an emptied field gives ""). */
  onCommit: (value: string) => void;
  /** Every keystroke, for screens that enable a button on what is typed; nothing is stored here. */
  onDraft?: (value: string) => void;
}

/**
 * A field written when it is left. What is typed stays in the field until
 * then: the settings document is saved whole, so a save per keystroke could
 * let an older document overwrite a newer key.
 */
export function CommitField(props: CommitFieldProps) {
  // A new stored value (another window, a reload) replaces the draft.
  const [draft, setDraft] = useDraft(props.value);
  return (
    <input
      id={props.id}
      class="settings-input"
      type={props.secret ? 'password' : (props.type ?? 'text')}
      autocomplete="off"
      spellcheck={false}
      aria-label={props.label}
      placeholder={props.placeholder}
      value={draft}
      onInput={(event) => {
        const text = event.currentTarget.value;
        setDraft(text);
        props.onDraft?.(text);
      }}
      onChange={(event) => {
        const text = event.currentTarget.value;
        if (text !== props.value) props.onCommit(text);
      }}
    />
  );
}
