// A minimal page until the real UI lands: it shows what the core reports and every event
// it sends, which also proves the bridge both ways.
(() => {
  const kz = window.__KZ__;
  const $ = (id) => document.getElementById(id);
  const CHANNELS = [
    'folder:progress', 'folder:delete_progress', 'volumes:changed', 'volumes:detected',
    'e2e-player-updated', 'e2e:vault-locked', 'media:covers-changed', 'media:thumbnail-progress',
    'media:backup-progress', 'media:preview-frames-progress', 'media:auto-imported', 'app:maintenance',
    'ai:speech-model-progress', 'ai:semantic-model-progress', 'subtitles:generate-progress',
    'ai:semantic-index-progress', 'deep-link://new-url',
  ];
  const events = [];
  window.__kzEvents = events;

  function showEvent(e) {
    events.push(e);
    const li = document.createElement('li');
    li.textContent = `${new Date().toLocaleTimeString()}  ${e.event}  ${JSON.stringify(e.payload)}`;
    $('events').prepend(li);
  }
  CHANNELS.forEach((c) => kz.listen(c, showEvent));

  function showCapabilities(caps) {
    const dl = $('capabilities');
    dl.replaceChildren();
    const entries = caps && typeof caps === 'object' ? Object.entries(caps) : [['value', caps]];
    for (const [k, v] of entries) {
      const dt = document.createElement('dt');
      dt.textContent = k;
      const dd = document.createElement('dd');
      dd.textContent = typeof v === 'string' ? v : JSON.stringify(v);
      dl.append(dt, dd);
    }
  }

  async function boot() {
    const state = $('core-state');
    try {
      const failure = await kz.invoke('app_startup_failure', {});
      if (failure) {
        $('startup-failure').textContent = `Start-up failed: ${failure.error}` +
          (failure.backup_dir ? ` (backup: ${failure.backup_dir})` : '');
        state.textContent = 'start-up failed';
        state.className = 'pill bad';
      } else {
        state.textContent = 'ready';
        state.className = 'pill ok';
      }
    } catch (e) {
      state.textContent = `core error: ${typeof e === 'string' ? e : JSON.stringify(e)}`;
      state.className = 'pill bad';
    }
    try {
      showCapabilities(await kz.invoke('get_app_capabilities', {}));
    } catch (e) {
      showCapabilities({ error: e });
    }
  }
  boot();
})();
