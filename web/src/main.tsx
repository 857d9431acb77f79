import { render } from 'preact';
import '../styles/app.css';
import * as api from './api/commands';
import { FONT_KEY, LANGUAGE_KEY, osLocale, settingGet } from './api/plugins';
import { App } from './App';
import { bootFailed, bootReady, bootStarted } from './boot';
import { pickLanguage, setLanguage } from './i18n';
import { restoreConsent } from './screens/ConsentDialog';
import { applyUiFont } from './screens/SettingsScreen';
import { afterFirstView, fail, go, holdFailuresUntil, listQuery, screen, screenFromHash, watchActivity, listenToCore, maintenanceValue, refreshSession, thumbDir, volumes, players } from './store';

async function start() {
  performance.mark('kz-app-start');
  bootStarted();
  listenToCore();
  watchActivity(window);
  const fromHash = screenFromHash(location.hash);
  // A failure told before the language is set waits for it.
  let languageSet = () => {};
  holdFailuresUntil(new Promise<void>((done) => (languageSet = done)));
  // The library's first page is asked for at once, while the settings are read.
  if ((fromHash ?? screen.value) === 'library') listQuery();
  // Language: the one chosen in settings, else the desktop's.
  // And the folder of the covers, so the first tiles show theirs rather than draw again later.
  let font: string | null = null;
  try {
    const [saved, savedFont, desktop, covers] = await Promise.all([
      settingGet<string>(LANGUAGE_KEY),
      settingGet<string>(FONT_KEY),
      osLocale().catch(() => null),
      api.getThumbnailCacheDir().catch(() => null),
    ]);
    font = savedFont ?? null;
    thumbDir.value = covers;
    const lang = saved ?? pickLanguage(desktop ?? navigator.language);
    await setLanguage(lang).catch(() => setLanguage('en'));
  } finally {
    languageSet();
  }
  applyUiFont(font);

  if (fromHash) go(fromHash);
  window.addEventListener('hashchange', () => {
    const s = screenFromHash(location.hash);
    if (s) go(s);
  });
  const root = document.getElementById('app');
  if (!root) throw new Error('the page has no #app element');
  render(<App />, root);
  performance.mark('kz-rendered');
  bootReady();
  // The first start asks about crash reports and statistics at once, before anything else loads.
  void restoreConsent().catch(fail);

  await afterFirstView();
  await api.settingsMigrateLegacyFiles().catch(() => undefined);
  void refreshSession();
  api.maintenanceStatus().then((p) => (maintenanceValue.value = p)).catch(() => undefined);
  api.listVolumes().then((v) => (volumes.value = v)).catch(() => undefined);
  api.playerList().then((p) => (players.value = p)).catch(() => undefined);
  const failure = await api.appStartupFailure().catch(() => null);
  if (failure) fail(failure.error);
}

start().catch((e) => bootFailed('start', e));
