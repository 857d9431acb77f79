// The page's own log: lines the shell's "log" plugin writes to webview.log. A command's
// failure is logged here once, by the command wrapper, whether or not a screen shows it.
import { callQuiet, hasBridge, pluginCommand } from './bridge';
import type { CoreError } from './errors';

export type PageLogLevel = 'error' | 'warn' | 'info' | 'debug' | 'trace';

// The levels as the log plugin numbers them.
const LEVELS: Record<PageLogLevel, number> = { error: 1, warn: 2, info: 3, debug: 4, trace: 5 };

export const LOG_COMMAND = pluginCommand('log', 'log');

/** Writes one line to the page's log; a line that cannot be written goes to the console. */
export function pageLog(level: PageLogLevel, message: string): void {
  if (!hasBridge()) return;
  let sent: Promise<unknown>;
  try {
    sent = callQuiet(LOG_COMMAND, { level: LEVELS[level], message });
  } catch (e) {
    console.warn('the page log could not be written', e, message);
    return;
  }
  sent.catch((e) => console.warn('the page log could not be written', e, message));
}

/** The line a failed command leaves in the page's log: its name, the code and reason, the message. */
export function commandFailureLine(error: CoreError): string {
  const detail = [error.code, error.reason].filter((x) => x !== null).join(' ');
  return `command ${error.command} failed${detail ? ` (${detail})` : ''}: ${error.message}`;
}

export function logCommandFailure(error: CoreError): void {
  if (error.command === LOG_COMMAND) return;
  pageLog('warn', commandFailureLine(error));
}
