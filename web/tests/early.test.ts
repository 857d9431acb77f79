// The early script's asks: the store's first listing takes their answers instead of asking
// again, and only its first call of each command may.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { callEarly, setTransport, type Transport } from '../src/api/bridge';
import { askStartSettingsEarly, FONT_KEY, LANGUAGE_KEY, osLocale, settingGet } from '../src/api/plugins';
import * as api from '../src/api/commands';
import type { MediaItem } from '../src/api/types';
import { library, listQuery } from '../src/store';
import { askLibraryEarly } from '../src/store/query';

/** A transport that records every call and answers list_medias with the items of its call number. */
function recorder() {
  const sent: { command: string; args: string }[] = [];
  const transport: Transport = {
    invoke: async (command, args) => {
      sent.push({ command, args: JSON.stringify(args) });
      if (command === 'count_medias') return 3;
      if (command === 'list_medias') return [1, 2, 3].map((k) => ({ id: sent.length * 10 + k, name: `n${k}` }) as MediaItem);
      return null;
    },
    listen: () => () => {},
  };
  return { sent, transport };
}

test('the library view opened first takes the early answers; another screen or no bridge asks nothing early', async () => {
  const { sent, transport } = recorder();
  setTransport(transport);
  try {
    askLibraryEarly('#/settings');
    assert.deepEqual(sent, [], 'another screen first: nothing is asked early');
    askLibraryEarly('');
    assert.deepEqual(sent.map((s) => s.command), ['list_medias', 'count_medias', 'get_thumbnail_cache_dir'],
      'the page first, then its count and where its covers are');
    assert.equal(await api.getThumbnailCacheDir(), null, 'the early answer');
    sent.pop();
    listQuery();
    await library.shown();
    assert.equal(sent.length, 2, `the store asked again: ${JSON.stringify(sent.slice(2))}`);
    assert.equal(library.count.value, 3);
    assert.deepEqual([0, 1, 2].map((i) => library.item(i)?.id), [11, 12, 13], 'the early page is shown');
    // The next page of the same listing is news: it goes to the core.
    await api.listMedias(JSON.parse(sent[0]!.args));
    assert.equal(sent.length, 3);
  } finally {
    setTransport(null);
    globalThis.__kzEarly = undefined;
  }
  callEarly('list_medias', {});
  assert.equal(globalThis.__kzEarly, undefined, 'no bridge: nothing is sent or kept');
});

test('a first call with other arguments goes to the core and drops the early answer', async () => {
  const { sent, transport } = recorder();
  setTransport(transport);
  try {
    callEarly('list_medias', { offset: 0, limit: 5 });
    const other = await api.listMedias({ offset: 5, limit: 5 });
    assert.equal(sent.length, 2);
    assert.equal(other[0]?.id, 21);
    const same = await api.listMedias({ offset: 0, limit: 5 });
    assert.equal(sent.length, 3, 'the dropped early answer is not taken later');
    assert.equal(same[0]?.id, 31);
  } finally {
    setTransport(null);
    globalThis.__kzEarly = undefined;
  }
});

test('an early failure reaches the call that takes it', async () => {
  setTransport({ invoke: async () => Promise.reject({ code: 'DB_ERROR', message: 'locked' }), listen: () => () => {} });
  try {
    callEarly('count_medias', { criteria: {} });
    await assert.rejects(api.countMedias({ criteria: {} }), (e: { message?: string }) => /locked/.test(String(e.message)));
  } finally {
    setTransport(null);
    globalThis.__kzEarly = undefined;
  }
});

test('the settings read before the first render: each early answer goes to the call with its arguments, once', async () => {
  const sent: string[] = [];
  const stored: Record<string, string> = { [LANGUAGE_KEY]: 'de', [FONT_KEY]: 'Serif' };
  setTransport({
    invoke: async (command, args) => {
      sent.push(`${command} ${String(args.key ?? '')}`.trim());
      if (command === 'plugin:store|get') return stored[String(args.key)] ?? null;
      if (command === 'plugin:os|locale') return 'de-DE';
      return null;
    },
    listen: () => () => {},
  });
  try {
    askStartSettingsEarly();
    assert.deepEqual(sent, [`plugin:store|get ${LANGUAGE_KEY}`, `plugin:store|get ${FONT_KEY}`, 'plugin:os|locale']);
    // Asked in another order than the early script asked: each call takes its own answer.
    stored[LANGUAGE_KEY] = 'en';
    assert.deepEqual(await Promise.all([settingGet(FONT_KEY), osLocale(), settingGet(LANGUAGE_KEY)]), ['Serif', 'de-DE', 'de']);
    assert.equal(sent.length, 3, `asked again: ${sent.slice(3).join(', ')}`);
    // Taken once: the same read later is news.
    assert.equal(await settingGet(LANGUAGE_KEY), 'en');
    assert.equal(sent.length, 4);

    // A read of another key first drops what is left of that command's early answers.
    sent.length = 0;
    askStartSettingsEarly();
    assert.equal(await settingGet('app.other'), undefined);
    assert.equal(await settingGet(LANGUAGE_KEY), 'en', 'the dropped early answer is not taken');
    assert.deepEqual(sent.slice(3), ['plugin:store|get app.other', `plugin:store|get ${LANGUAGE_KEY}`]);
    assert.equal(await osLocale(), 'de-DE', 'answers of other commands stay');
    assert.equal(sent.length, 5);
  } finally {
    setTransport(null);
    globalThis.__kzEarly = undefined;
  }
});
