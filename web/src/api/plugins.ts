// The shell's plugins the page may call: pickers, opener, OS facts and the key-value store that
// shares settings.json with the core. A plugin command answers null when it has done what it was
// asked; a command this build does not offer is told apart from that, and the caller falls back
// (a path typed by hand, a path shown instead of opened).
import { callEarly, callPlugin as sendPlugin, pluginCommand } from './bridge';
import { mapError } from './errors';
import { logCommandFailure } from './log';

/** A plugin command; a refusal comes back as a CoreError, logged once here (a plugin this
 *  build does not offer is no failure to log). */
async function callPlugin<T>(plugin: string, command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await sendPlugin<T>(plugin, command, args);
  } catch (raw) {
    const e = mapError(pluginCommand(plugin, command), raw);
    if (e.action !== 'notAvailable') logCommandFailure(e);
    throw e;
  }
}

/** Whether the plugin did it: true when it answered (`null` included: that is its success),
 *  false when this build does not offer the command. A refusal is thrown as a CoreError. */
async function done(plugin: string, command: string, args: Record<string, unknown>): Promise<boolean> {
  try {
    await callPlugin<unknown>(plugin, command, args);
    return true;
  } catch (raw) {
    const e = mapError(pluginCommand(plugin, command), raw);
    if (e.action === 'notAvailable') return false;
    throw e;
  }
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

/** A dialog plugin call: its answer, or null when no picker could be shown (no plugin, or the
 *  plugin refused: no display, no portal). Only then does the caller offer the typed path. */
async function dialogCall<T>(command: string, args: Record<string, unknown>): Promise<{ value: T | null } | null> {
  try {
    return { value: await callPlugin<T | null>('dialog', command, args) };
  } catch (raw) {
    const e = mapError(`plugin:dialog|${command}`, raw);
    dialogKnown = false;
    if (e.action === 'notAvailable') return null;
    console.warn('file chooser refused:', e.message);
    return null;
  }
}

/** Paths chosen, [] when the person cancelled, null when no picker is available. */
export async function pickOpen(options: OpenDialogOptions): Promise<string[] | null> {
  const r = await dialogCall<string | string[]>('open', { ...options });
  if (r === null) return null;
  dialogKnown = true;
  if (r.value === null || r.value === undefined) return [];
  return Array.isArray(r.value) ? r.value : [r.value];
}

/** The path to save to, '' when cancelled, null when no picker is available. */
export async function pickSave(options: { title?: string; defaultPath?: string; filters?: OpenDialogOptions['filters'] }): Promise<string | null> {
  const r = await dialogCall<string>('save', { ...options });
  if (r === null) return null;
  dialogKnown = true;
  return r.value ?? '';
}

let dialogKnown: boolean | null = null;
/** Whether a picker was shown before (null: not tried yet). Never opens anything itself. */
export function dialogAvailable(): boolean | null {
  return dialogKnown;
}

/** True when the desktop was handed the path; false when this build has no opener. A refusal
 *  (nothing opens it, a path outside what the window may open) is thrown. */
export async function openPath(path: string): Promise<boolean> {
  return done('opener', 'open_path', { path });
}
/** As openPath, for the item shown in its folder by the file manager. */
export async function revealItem(path: string): Promise<boolean> {
  return done('opener', 'reveal_item_in_dir', { path, paths: [path] });
}
/** As openPath, for a web link or a network share. */
export async function openUrl(url: string): Promise<boolean> {
  return done('opener', 'open_url', { url });
}

export async function osLocale(): Promise<string | null> {
  try {
    return await callPlugin<string | null>('os', 'locale');
  } catch {
    return null;
  }
}

// settings.json: one flat object of dotted keys ("app.language"), shared with the core.
const SETTINGS = 'settings.json';
export const LANGUAGE_KEY = 'app.language';
export const FONT_KEY = 'app.uiFont';

/**
 * What the page reads before its first render (the language and font chosen, the desktop's
 * language), asked for by the early script so the answers wait for the page's script rather
 * than the other way round.
 */
export function askStartSettingsEarly(): void {
  for (const key of [LANGUAGE_KEY, FONT_KEY]) callEarly(pluginCommand('store', 'get'), { path: SETTINGS, key });
  callEarly(pluginCommand('os', 'locale'), {});
}
export async function settingGet<T>(key: string): Promise<T | undefined> {
  try {
    const v = await callPlugin<T | null>('store', 'get', { path: SETTINGS, key });
    return v === null ? undefined : v;
  } catch {
    return undefined;
  }
}
export async function settingSet(key: string, value: unknown): Promise<void> {
  await callPlugin('store', 'set', { path: SETTINGS, key, value });
}

export async function restartApp(): Promise<void> {
  await callPlugin('process', 'restart');
}
