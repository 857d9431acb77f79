// The panic shortcut as a person writes it ("Ctrl+Alt+L", "Strg+Alt+L" in German) and as the
// desktop's shortcut service keeps it ("<Ctrl><Alt>L"), which is the stored setting's form.
import { t } from '../i18n';

/** Modifier names a person may type, by the name the stored form gives them. */
const MODIFIERS: Record<string, string[]> = {
  Ctrl: ['ctrl', 'control', 'primary', 'strg', 'ctl'],
  Alt: ['alt', 'mod1', 'option'],
  Shift: ['shift', 'umschalt'],
  Super: ['super', 'win', 'windows', 'meta', 'cmd', 'command'],
};

function modifierOf(word: string): string | null {
  const w = word.trim().toLowerCase();
  for (const [name, words] of Object.entries(MODIFIERS)) if (words.includes(w)) return name;
  return null;
}

/** A key as a person writes it: letters in capitals, names as the stored form gives them. */
function keyShown(key: string): string {
  return key.length === 1 ? key.toUpperCase() : key;
}

/**
 * A stored shortcut as a person reads it: "<Ctrl><Alt>l" is "Ctrl+Alt+L" ("Strg+Alt+L" in
 * German). A text in no known form is shown as it is.
 */
export function shortcutShown(stored: string | null | undefined): string {
  if (!stored) return '';
  const m = /^((?:<[^<>]+>)*)([^<>]+)$/.exec(stored.trim());
  if (!m) return stored;
  const mods = [...m[1]!.matchAll(/<([^<>]+)>/g)].map((x) => modifierOf(x[1]!) ?? x[1]!);
  const name = (mod: string) => (mod === 'Ctrl' ? t('vaults.keyCtrl') : mod);
  return [...mods.map(name), keyShown(m[2]!.trim())].join('+');
}

/**
 * What a person typed as the setting keeps it: "Ctrl+Alt+L" (or "ctrl + alt + l", "Strg+Alt+L")
 * becomes "<Ctrl><Alt>L"; a text already in the stored form stays as it is; an empty text is no
 * shortcut. A word that names no modifier is handed on as one, for the desktop to refuse.
 */
export function shortcutStored(typed: string): string | null {
  const text = typed.trim();
  if (!text) return null;
  if (text.startsWith('<')) return text;
  // "+" alone, or as the last key ("Ctrl++"), is the plus key.
  const parts = text.endsWith('++') ? [...text.slice(0, -2).split('+'), '+'] : text.split('+');
  const words = parts.map((p) => p.trim()).filter((p) => p !== '');
  if (words.length === 0) return null;
  const key = words[words.length - 1]!;
  const mods = words.slice(0, -1).map((w) => `<${modifierOf(w) ?? w}>`);
  return mods.join('') + keyShown(key);
}
