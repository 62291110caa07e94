import { pageModifierLabel } from './keys';

/** Key caps; the word "mod" stands for this machine's modifier (Cmd or Ctrl). */
export function ShortcutChip({ keys }: { keys: readonly string[] }) {
  const modifier = pageModifierLabel();
  return (
    <span class="kbd-chip">
      {keys.map((key) => (
        <kbd key={key}>{key === 'mod' ? modifier : key}</kbd>
      ))}
    </span>
  );
}
