// The page reaches every command of the core and shows every event channel: each command name
// of the core's table is spelled once in the page's sources (in the command wrapper), and each
// wrapper function and channel is used by the screens or the store.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { coreCommands, read, sources } from './source';

const wrapper = read('web/src/api/commands.ts');
const exported = [...wrapper.matchAll(/^export const (\w+) = command<[\s\S]*?>\('(\w+)'/gm)].map((m) => ({ fn: m[1]!, name: m[2]! }));
const users = [...sources('src/screens'), ...sources('src/store'), ...sources('src/components'), { path: 'main', text: read('web/src/main.tsx') }, { path: 'guard', text: read('web/src/guard.ts') }];
const everything = sources('src');

test('the core table is read', () => {
  assert.ok(coreCommands().length >= 196, `only ${coreCommands().length} commands found`);
});

test('every command of the core has one wrapper function', () => {
  const names = new Set(exported.map((e) => e.name));
  const missing = coreCommands().filter((c) => !names.has(c));
  assert.deepEqual(missing, []);
  const unknown = [...names].filter((n) => !coreCommands().includes(n));
  assert.deepEqual(unknown, [], 'wrapper functions for commands the core does not have');
});

test('each command name is spelled exactly once in the page sources', () => {
  for (const c of coreCommands()) {
    const re = new RegExp(`['"\`]${c}['"\`]`, 'g');
    const hits = everything.flatMap((f) => [...f.text.matchAll(re)].map(() => f.path));
    assert.equal(hits.length, 1, `${c} is spelled in ${hits.join(', ') || 'no file'}`);
  }
});

// Commands the page does not offer, and why.
const notOffered: Record<string, string> = {
  library_export_everything: 'the core refuses it in every case: exporting everything is not available yet',
  e2e_set_workspace_label: 'it names only a vault not yet kept in the keyring, and every vault is kept there when it is made',
  e2e_promote_workspace: 'it keeps only a vault not yet kept in the keyring, and every vault is kept there when it is made',
  list_media_tags: 'the Tags screen lists the tag details; this summary adds the item states, which are not tags of the person',
};

test('every wrapper function is called by a screen, a component or the store', () => {
  const unused = exported.filter((e) => !users.some((f) => new RegExp(`\\bapi\\.${e.fn}\\b|\\b${e.fn}\\(`).test(f.text)));
  assert.deepEqual(unused.map((e) => e.name).filter((n) => !(n in notOffered)), []);
  for (const n of Object.keys(notOffered)) assert.ok(unused.some((e) => e.name === n), `${n} is offered after all`);
});

test('every event channel has a listener in the store', () => {
  const events = read('web/src/api/events.ts');
  const channels = [...events.matchAll(/^export const (\w+) = channel<[\s\S]*?>\('([^']+)'\)/gm)].map((m) => ({ v: m[1]!, name: m[2]! }));
  const expected = [
    'folder:progress', 'folder:delete_progress', 'volumes:changed', 'volumes:detected', 'e2e-player-updated',
    'e2e:vault-locked', 'media:covers-changed', 'media:thumbnail-progress', 'media:backup-progress',
    'media:preview-frames-progress', 'media:auto-imported', 'app:maintenance', 'ai:speech-model-progress',
    'ai:semantic-model-progress', 'subtitles:generate-progress', 'ai:semantic-index-progress',
  ];
  for (const e of expected) assert.ok(channels.some((c) => c.name === e), `no channel ${e}`);
  const store = read('web/src/store/index.ts');
  for (const c of channels) assert.match(store, new RegExp(`(ev\\.${c.v}\\.listen\\(|\\blisten\\(ev\\.${c.v},)`), `${c.name} has no listener`);
});
