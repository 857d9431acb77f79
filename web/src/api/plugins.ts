// The shell's plugins the page may call: pickers, opener, OS facts and the key-value store that
// shares settings.json with the core. A plugin this build does not offer answers null here, and
// the caller falls back (a path typed by hand, a path shown instead of opened).
import { callPlugin } from './bridge';
import { mapError } from './errors';

async function optional<T>(plugin: string, command: string, args: Record<string, unknown>): Promise<T | null> {
  try {
    return await callPlugin<T>(plugin, command, args);
  } catch (raw) {
    const e = mapError(`plugin:${plugin}|${command}`, raw);
    if (e.action === 'notAvailable') return null;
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

/** Paths chosen, [] when the person cancelled, null when no picker is available. */
export async function pickOpen(options: OpenDialogOptions): Promise<string[] | null> {
  const r = await optional<string | string[] | null>('dialog', 'open', { options, ...options });
  if (r === null && !(await dialogAvailable())) return null;
  if (r === null || r === undefined) return [];
  return Array.isArray(r) ? r : [r];
}

/** The path to save to, '' when cancelled, null when no picker is available. */
export async function pickSave(options: { title?: string; defaultPath?: string }): Promise<string | null> {
  const r = await optional<string | null>('dialog', 'save', { options, ...options });
  if (r === null && !(await dialogAvailable())) return null;
  return r ?? '';
}

let dialogKnown: boolean | null = null;
/** Whether the dialog plugin answers at all (asked once with a harmless call). */
export async function dialogAvailable(): Promise<boolean> {
  if (dialogKnown !== null) return dialogKnown;
  try {
    await callPlugin('dialog', 'message', { message: '', probe: true });
    dialogKnown = true;
  } catch (raw) {
    dialogKnown = mapError('plugin:dialog|message', raw).action !== 'notAvailable';
  }
  return dialogKnown;
}

/** True when the opener handled it. */
export async function openPath(path: string): Promise<boolean> {
  return (await optional('opener', 'open_path', { path })) !== null;
}
export async function revealItem(path: string): Promise<boolean> {
  return (await optional('opener', 'reveal_item_in_dir', { path, paths: [path] })) !== null;
}
export async function openUrl(url: string): Promise<boolean> {
  return (await optional('opener', 'open_url', { url })) !== null;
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
