// Loaded before the page's own script: when the page fails to start (a script error before it
// has mounted, or no mount within the time allowed), the failure is recorded by the core in its
// boot-error log and a plain message is shown instead of an empty window.
import { recordFrontendBootError } from './api/commands';
import type { FrontendBootErrorResult } from './api/types';

declare global {
  interface Window {
    __kzBoot?: {
      started: () => void;
      ready: () => void;
      failed: (phase: string, error: unknown) => void;
      result?: FrontendBootErrorResult;
    };
  }
}

const started = Date.now();
const diagnosticId = `boot-${started.toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
let done = false;

function show(message: string) {
  const el = document.getElementById('boot-failure');
  if (el) {
    el.hidden = false;
    const text = el.querySelector('[data-role="message"]');
    if (text) text.textContent = message;
  }
}

async function failed(phase: string, error: unknown, where?: { filename?: string; lineno?: number; colno?: number }) {
  if (done) return;
  done = true;
  const e = error instanceof Error ? error : null;
  const message = e ? e.message : String(error);
  show(message);
  try {
    const result = await recordFrontendBootError({
      payload: {
        diagnosticId,
        phase,
        message,
        errorName: e?.name,
        stack: e?.stack,
        filename: where?.filename,
        lineNo: where?.lineno,
        columnNo: where?.colno,
        userAgent: navigator.userAgent,
        location: location.href,
      },
    });
    window.__kzBoot!.result = result;
    show(`${message} (${result.diagnosticId}, ${result.logDir})`);
  } catch {
    // Nothing more can be done from here: the message is on screen.
  }
}

const onError = (ev: ErrorEvent) => void failed('script', ev.error ?? ev.message, ev);
const onRejection = (ev: PromiseRejectionEvent) => void failed('promise', ev.reason);
window.addEventListener('error', onError);
window.addEventListener('unhandledrejection', onRejection);
const timer = setTimeout(() => void failed('timeout', new Error('the page script did not run within 20 seconds')), 20000);

window.__kzBoot = {
  // The page's script runs: what it waits for next (the core's first answers, which a long
  // database upgrade can hold back) is no start-up failure.
  started() {
    clearTimeout(timer);
  },
  ready() {
    done = true;
    const el = document.getElementById('boot-failure');
    if (el) el.hidden = true;
    clearTimeout(timer);
    window.removeEventListener('error', onError);
    window.removeEventListener('unhandledrejection', onRejection);
  },
  failed: (phase, error) => void failed(phase, error),
};
