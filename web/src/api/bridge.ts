// The only place that touches window.__KZ__: the shell's invoke/listen bridge. Everything
// above goes through `call`, `listenRaw` and `callPlugin`; tests swap the transport.

export interface KzEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface Transport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(channel: string, handler: (e: KzEvent) => void): () => void;
}

/** One call on its way: what was asked and when it was sent. */
export interface PendingCall {
  command: string;
  start: number;
}

/** One finished call as the page saw it: when it was sent and how long the answer took (ms). */
export interface CallTiming {
  command: string;
  start: number;
  ms: number;
  ok: boolean;
}

declare global {
  interface Window {
    __KZ__?: Transport;
    /** The latest calls, oldest first, for tools that look at where the page's time goes. */
    __kzCalls?: CallTiming[];
    /** The calls sent and not answered yet, oldest first. */
    __kzPending?: PendingCall[];
  }
  // Calls sent by the page's early script, by command, until the page's own script asks.
  // eslint-disable-next-line no-var
  var __kzEarly: Map<string, EarlyCall[]> | undefined;
}

interface EarlyCall {
  args: string;
  answer: Promise<unknown>;
}

const CALLS_KEPT = 400;
// One record for the early script and the page's script (two bundles, one window).
const calls: CallTiming[] = (typeof window !== 'undefined' && window.__kzCalls) || [];
if (typeof window !== 'undefined') window.__kzCalls = calls;
const pending: PendingCall[] = (typeof window !== 'undefined' && window.__kzPending) || [];
if (typeof window !== 'undefined') window.__kzPending = pending;

function timed(command: string, answer: Promise<unknown>): Promise<unknown> {
  if (typeof performance === 'undefined') return answer;
  const start = performance.now();
  const sent: PendingCall = { command, start };
  pending.push(sent);
  // Calls the core never answers are not kept without end either.
  if (pending.length > CALLS_KEPT) pending.splice(0, pending.length - CALLS_KEPT);
  const done = (ok: boolean) => {
    const at = pending.indexOf(sent);
    if (at >= 0) pending.splice(at, 1);
    calls.push({ command, start, ms: performance.now() - start, ok });
    if (calls.length > CALLS_KEPT) calls.splice(0, calls.length - CALLS_KEPT);
  };
  answer.then(() => done(true), () => done(false));
  return answer;
}

let transport: Transport | null = null;

/** Replaces the bridge (tests, or a page opened outside the window). */
export function setTransport(t: Transport | null): void {
  transport = t;
}

function current(): Transport {
  if (transport) return transport;
  if (typeof window !== 'undefined' && window.__KZ__) return window.__KZ__;
  throw new Error('the window bridge is not available');
}

export function hasBridge(): boolean {
  return transport !== null || (typeof window !== 'undefined' && !!window.__KZ__);
}

export function callRaw(command: string, args: Record<string, unknown>): Promise<unknown> {
  const early = globalThis.__kzEarly?.get(command);
  if (early) {
    // Each early answer is taken once, by a call with its arguments. A call of the command with
    // other arguments means the page has moved on: the command's early answers left are dropped,
    // and that call and every later one go to the core.
    const json = JSON.stringify(args);
    const i = early.findIndex((e) => e.args === json);
    if (i >= 0) {
      const [taken] = early.splice(i, 1);
      if (!early.length) globalThis.__kzEarly!.delete(command);
      return taken!.answer;
    }
    globalThis.__kzEarly!.delete(command);
  }
  return timed(command, current().invoke(command, args));
}

/**
 * Sends a call before the page's own script runs (nothing without a bridge). The page's first
 * call of the same command takes its answer when it is asked with the same arguments.
 */
export function callEarly(command: string, args: Record<string, unknown>): void {
  if (!hasBridge()) return;
  const answer = timed(command, current().invoke(command, args));
  answer.catch(() => undefined); // a failure is seen by the call that takes the answer
  const early = (globalThis.__kzEarly ??= new Map<string, EarlyCall[]>());
  const json = JSON.stringify(args);
  early.set(command, [...(early.get(command) ?? []).filter((e) => e.args !== json), { args: json, answer }]);
}

/**
 * Sends a call straight to the shell: no early answer is taken and nothing is recorded among
 * the page's calls (the page's own log lines go this way).
 */
export function callQuiet(command: string, args: Record<string, unknown>): Promise<unknown> {
  return current().invoke(command, args);
}

export function listenRaw(channel: string, handler: (e: KzEvent) => void): () => void {
  return current().listen(channel, handler);
}

/** A command of one of the shell's plugins ("dialog", "opener", "os", "store", ...). */
export function callPlugin<T>(plugin: string, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return callRaw(pluginCommand(plugin, command), args) as Promise<T>;
}

/** The command name a plugin's command goes by over the bridge. */
export function pluginCommand(plugin: string, command: string): string {
  return `plugin:${plugin}|${command}`;
}
