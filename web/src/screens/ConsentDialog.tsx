// Asked once on the first start: may crash reports and usage statistics be sent. The answer is
// kept in settings.json and handed to the core on every start; Settings can change it.
import { signal } from '@preact/signals';
import { useState } from 'preact/hooks';
import * as api from '../api/commands';
import { settingGet, settingSet } from '../api/plugins';
import { Dialog } from '../components/Dialog';
import { t } from '../i18n';
import { fail } from '../store';

export interface Consent {
  crash: boolean;
  analytics: boolean;
}
export const CONSENT_KEY = 'app.telemetryConsent';
export const consent = signal<Consent | null>(null);
const asking = signal(false);

export async function applyConsent(c: Consent): Promise<void> {
  await api.setTelemetryConsent({ crash: c.crash, analytics: c.analytics });
  await settingSet(CONSENT_KEY, { ...c, askedAtMs: Date.now() });
  consent.value = c;
}

/** At start: hand the saved choice to the core, or ask for one. */
export async function restoreConsent(): Promise<void> {
  const saved = await settingGet<Consent & { askedAtMs?: number }>(CONSENT_KEY);
  if (saved && typeof saved.crash === 'boolean' && typeof saved.analytics === 'boolean') {
    consent.value = { crash: saved.crash, analytics: saved.analytics };
    await api.setTelemetryConsent({ crash: saved.crash, analytics: saved.analytics }).catch(fail);
  } else {
    asking.value = true;
  }
}

export function ConsentDialog() {
  // Nothing is sent unless the person ticks it: both start off, and the focus starts on the first
  // choice, so Enter alone sends nothing.
  const [crash, setCrash] = useState(false);
  const [analytics, setAnalytics] = useState(false);
  if (!asking.value) return null;
  const save = async (c: Consent) => {
    try {
      await applyConsent(c);
      asking.value = false;
    } catch (e) {
      fail(e);
    }
  };
  return (
    <Dialog
      title={t('consent.title')}
      onClose={() => save({ crash: false, analytics: false })}
      testId="consent-dialog"
      actions={
        <>
          <button data-testid="consent-decline" onClick={() => save({ crash: false, analytics: false })}>
            {t('consent.none')}
          </button>
          <button class="primary" data-testid="consent-save" onClick={() => save({ crash, analytics })}>
            {t('consent.save')}
          </button>
        </>
      }
    >
      <p>{t('consent.lead')}</p>
      <label class="check">
        <input type="checkbox" autofocus checked={crash} data-testid="consent-crash" onChange={(e) => setCrash((e.target as HTMLInputElement).checked)} />
        <span>{t('consent.crash')}</span>
      </label>
      <label class="check">
        <input type="checkbox" checked={analytics} data-testid="consent-analytics" onChange={(e) => setAnalytics((e.target as HTMLInputElement).checked)} />
        <span>{t('consent.analytics')}</span>
      </label>
      <p class="muted small">{t('consent.later')}</p>
    </Dialog>
  );
}
