import { signal } from '@preact/signals';
import type { FrontendBootErrorResult } from './api/types';

/** What the start-up guard recorded, when the page failed to start earlier in this window. */
export const lastBootError = signal<FrontendBootErrorResult | null>(null);

export function bootStarted(): void {
  window.__kzBoot?.started();
}
export function bootReady(): void {
  lastBootError.value = window.__kzBoot?.result ?? null;
  window.__kzBoot?.ready();
}
export function bootFailed(phase: string, error: unknown): void {
  window.__kzBoot?.failed(phase, error);
}
