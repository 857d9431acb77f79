// What the page tells as new volumes, and how notices come and go. The core reports every volume
// it sees after each sweep, the library's own included: a person hears of a volume once, when the
// library does not know it and it was not told before, in this run or an earlier one.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CoreError } from '../src/api/errors';
import type { DetectedVolume } from '../src/api/types';
import { setLanguage, type Dict } from '../src/i18n';
import { dismissToast, fail, holdFailuresUntil, toast, toasts } from '../src/store';
import { read } from './source';
import { NewVolumes, VOLUMES_TOLD_KEPT, type ToldStore } from '../src/store/volumes';

function vol(stableKey: string, isRegistered: boolean, label = stableKey): DetectedVolume {
  return { stableKey, label, mountPath: `/mnt/${label}`, isRegistered };
}

/** A settings file of its own: what was saved is what the next run loads. */
function memoryStore(initial: unknown = null): ToldStore & { saved: unknown; saves: number } {
  const s = {
    saved: initial,
    saves: 0,
    load: async () => s.saved,
    save: async (keys: string[]) => {
      s.saved = [...keys];
      s.saves++;
    },
  };
  return s;
}

function run(store: ToldStore, kept?: number): { told: string[]; volumes: NewVolumes } {
  const told: string[] = [];
  return { told, volumes: new NewVolumes(store, (d) => told.push(d.label), kept) };
}

test('a known volume is never told of as new, an unknown one once, sweep after sweep', async () => {
  const store = memoryStore();
  const { told, volumes } = run(store);
  const sweep = [vol('uuid-disk', true, 'KZDisk'), vol('//nas/Media', false, 'Media')];
  for (let i = 0; i < 5; i++) await volumes.seen(sweep);
  assert.deepEqual(told, ['Media']);
  // The settings are written once, when the volume was told, not at every sweep.
  assert.equal(store.saves, 1);
  assert.deepEqual(store.saved, ['//nas/Media']);
  // An empty sweep and a sweep of known volumes only say nothing.
  await volumes.seen([]);
  await volumes.seen([vol('uuid-disk', true, 'KZDisk')]);
  assert.deepEqual(told, ['Media']);
});

test('a volume told of in an earlier run is not told again at the next start; one new since is', async () => {
  const store = memoryStore();
  await run(store).volumes.seen([vol('//nas/Media', false, 'Media')]);
  const next = run(store);
  await next.volumes.seen([vol('//nas/Media', false, 'Media'), vol('uuid-stick', false, 'Stick'), vol('uuid-disk', true, 'KZDisk')]);
  await next.volumes.seen([vol('//nas/Media', false, 'Media'), vol('uuid-stick', false, 'Stick')]);
  assert.deepEqual(next.told, ['Stick']);
});

test('reports that come before the settings are read are taken in order, each volume told once', async () => {
  let release: (v: unknown) => void = () => undefined;
  const held = new Promise<unknown>((r) => (release = r));
  const store: ToldStore = { load: () => held, save: async () => undefined };
  const { told, volumes } = run(store);
  const a = volumes.seen([vol('k1', false, 'One')]);
  const b = volumes.seen([vol('k1', false, 'One'), vol('k2', false, 'Two')]);
  release(['k2']);
  await Promise.all([a, b]);
  assert.deepEqual(told, ['One']);
});

test('settings that cannot be read or written tell each volume once in the run', async () => {
  const store: ToldStore = {
    load: async () => {
      throw new Error('the store has no data folder');
    },
    save: async () => {
      throw new Error('cannot write store');
    },
  };
  const { told, volumes } = run(store);
  await volumes.seen([vol('k1', false, 'One')]);
  await volumes.seen([vol('k1', false, 'One')]);
  assert.deepEqual(told, ['One']);
  // What the settings hold is checked: anything but a list of names counts as nothing told.
  for (const junk of [{ a: 1 }, 'k1', [1, null, ''], 42]) {
    const r = run(memoryStore(junk));
    await r.volumes.seen([vol('k1', false, 'One')]);
    assert.deepEqual(r.told, ['One'], JSON.stringify(junk));
  }
});

test('the told volumes kept are bounded: the oldest are forgotten first', async () => {
  const store = memoryStore();
  const { volumes } = run(store, 3);
  for (const k of ['a', 'b', 'c', 'd']) await volumes.seen([vol(k, false)]);
  assert.deepEqual(store.saved, ['b', 'c', 'd']);
  assert.equal(VOLUMES_TOLD_KEPT > 0 && VOLUMES_TOLD_KEPT <= 100, true);
  // A settings file that holds more than the bound is read down to its newest.
  const big = memoryStore(Array.from({ length: 500 }, (_, i) => `k${i}`));
  const r = run(big, 3);
  await r.volumes.seen([vol('k499', false), vol('k0', false)]);
  assert.deepEqual(r.told, ['k0']);
  assert.deepEqual(big.saved, ['k498', 'k499', 'k0']);
});

test('the same words told again while shown are one notice, kept for the newer time', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  toasts.value = [];
  toast('The desktop could not open it.', 'error', 10000);
  toast('Import finished', 'ok', 6000);
  t.mock.timers.tick(8000);
  toast('The desktop could not open it.', 'error', 10000);
  // The failure is shown before the information after it, which waits for its own time.
  assert.deepEqual(toasts.value.map((x) => x.text), ['Import finished', 'The desktop could not open it.']);
  t.mock.timers.tick(5000);
  assert.equal(toasts.value.length, 2, 'the notice went with the first one\'s time');
  t.mock.timers.tick(5000);
  assert.deepEqual(toasts.value.map((x) => x.text), ['Import finished']);
  t.mock.timers.tick(6000);
  assert.deepEqual(toasts.value, []);
  // Another kind with the same words is another notice.
  toast('Volumes rescanned', 'ok');
  toast('Volumes rescanned', 'info');
  assert.equal(toasts.value.length, 2);
  for (const x of toasts.value) dismissToast(x.id);
  assert.deepEqual(toasts.value, []);
});

test('a failure told while the start still reads the language is told in that language', async () => {
  const de = JSON.parse(read('web/locales/de.json')) as Dict;
  const sentence = 'The library could not be opened: the database key is wrong or the file is damaged.';
  toasts.value = [];
  let languageSet = () => {};
  holdFailuresUntil(new Promise<void>((done) => (languageSet = done)));
  fail(new CoreError('list_medias', sentence, null, null, 'show', sentence));
  assert.deepEqual(toasts.value, [], 'nothing is told before the language is known');
  try {
    await setLanguage('de', async () => de);
    languageSet();
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(toasts.value.map((x) => x.text), [de['error.libraryKey']]);
    // Once the language is known, a failure is told at once.
    fail(new CoreError('count_medias', sentence, null, null, 'show', sentence));
    assert.equal(toasts.value.length, 1, 'the same words are one notice');
  } finally {
    for (const x of toasts.value) dismissToast(x.id);
    await setLanguage('en');
  }
});
