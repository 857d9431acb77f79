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

declare global {
  interface Window {
    __KZ__?: Transport;
  }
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
  return current().invoke(command, args);
}

export function listenRaw(channel: string, handler: (e: KzEvent) => void): () => void {
  return current().listen(channel, handler);
}

/** A command of one of the shell's plugins ("dialog", "opener", "os", "store", ...). */
export function callPlugin<T>(plugin: string, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return current().invoke(`plugin:${plugin}|${command}`, args) as Promise<T>;
}
