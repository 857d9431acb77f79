// The opener's answers as the page reads them: `null` is the desktop having been handed the path,
// a command this build lacks is "not available", anything else it answers is a refusal. A person
// is told only of the last two, in their language, with the path to copy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTransport } from '../src/api/bridge';
import { openPath, openUrl, revealItem } from '../src/api/plugins';
import { openOnDesktop } from '../src/components/OpenButtons';
import { setLanguage, type Dict } from '../src/i18n';
import { read } from './source';
import { toasts } from '../src/store';

function opener(answer: (command: string) => unknown) {
  const sent: { command: string; args: Record<string, unknown> }[] = [];
  setTransport({
    invoke: async (command, args) => {
      if (command.startsWith('plugin:log|')) return null;
      sent.push({ command, args });
      return answer(command);
    },
    listen: () => () => undefined,
  });
  return sent;
}

const calls: [string, (x: string) => Promise<boolean>, string, Record<string, unknown>][] = [
  ['open_path', openPath, '/home/a/Beach walk.mp4', { path: '/home/a/Beach walk.mp4' }],
  ['reveal_item_in_dir', revealItem, '/home/a/Beach walk.mp4', { path: '/home/a/Beach walk.mp4', paths: ['/home/a/Beach walk.mp4'] }],
  ['open_url', openUrl, 'https://example.org/', { url: 'https://example.org/' }],
];

test('an opener that answers null has done it', async () => {
  for (const [command, fn, target, args] of calls) {
    const sent = opener(() => null);
    assert.equal(await fn(target), true, command);
    assert.deepEqual(sent, [{ command: `plugin:opener|${command}`, args }]);
  }
});

test('an opener command this build lacks is not available, and a refusal is thrown', async () => {
  for (const [command, fn, target] of calls) {
    opener((c) => {
      throw `unknown plugin command ${c.replace(/^plugin:/, '')}`;
    });
    assert.equal(await fn(target), false, command);
    opener(() => {
      throw `no application opens ${target}: none`;
    });
    await assert.rejects(fn(target), /no application opens/, command);
  }
});

test('the page says nothing when the desktop opened it, and shows the path when it could not', async (t) => {
  // The notices' own timers are not waited for.
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const path = '/home/a/Beach walk.mp4';
  const cases: [string, () => unknown, string | null][] = [
    ['opened', () => null, null],
    ['no opener', () => { throw 'unknown plugin command opener|open_path'; }, 'info'],
    ['refused', () => { throw `no application opens ${path}: none`; }, 'error'],
  ];
  for (const [what, answer, kind] of cases) {
    toasts.value = [];
    opener(answer);
    await openOnDesktop(openPath, path);
    if (kind === null) {
      assert.deepEqual(toasts.value, [], what);
    } else {
      assert.equal(toasts.value.length, 1, what);
      assert.equal(toasts.value[0]!.kind, kind, what);
      assert.ok(toasts.value[0]!.text.includes(path), what);
    }
  }
  toasts.value = [];
});

const de = JSON.parse(read('web/locales/de.json')) as Dict;

test("the app's own refusals are told as its own, apart from the desktop's failure, in English and German", async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const path = '/data/Media/Beach walk.mp4';
  // (what the opener answered, the start of what the person reads in English and in German)
  const cases: [string, string, string][] = [
    [`no application opens ${path}: none`, 'The desktop could not open it.', 'Der Desktop konnte es nicht öffnen.'],
    [`forbidden path: ${path} is outside the allowed folders`, "KelmoZib may not open this: it lies in one of the system's own folders",
     'KelmoZib darf dies nicht öffnen: Es liegt in einem der eigenen Ordner des Systems'],
    [`no such file or folder: ${path}`, 'There is nothing at this path now', 'An diesem Pfad liegt gerade nichts'],
    ['the desktop is still busy with 8 earlier requests to open something', 'The desktop has not yet finished',
     'Der Desktop ist mit dem, was Sie zuvor öffnen wollten, noch nicht fertig'],
    // A file an item names: the library's own answer.
    [`item file not on this computer: ${path}: no volume of the person's is mounted at /media/a/CARD`,
     "The item's file is not on this computer right now. Connect the disk it is on",
     'Die Datei des Objekts ist gerade nicht auf diesem Computer'],
    [`item file refused: ${path}: the file below /data/Media: a link is on the way to it`,
     "KelmoZib does not open this item's file: the file below /data/Media: a link is on the way to it.",
     'KelmoZib öffnet die Datei dieses Objekts nicht: the file below /data/Media: a link is on the way to it.'],
  ];
  try {
    for (const [lang, column] of [['en', 1], ['de', 2]] as const) {
      await setLanguage(lang, async () => de);
      for (const c of cases) {
        toasts.value = [];
        opener(() => { throw c[0]; });
        await openOnDesktop(openPath, path);
        assert.equal(toasts.value.length, 1, c[0]);
        const told = toasts.value[0]!;
        assert.equal(told.kind, 'error', c[0]);
        assert.ok(told.text.startsWith(c[column]), `${lang}: ${c[0]} -> ${told.text}`);
        // Only the desktop's failure blames the desktop.
        const blamed = /could not open it|konnte es nicht öffnen/.test(told.text);
        assert.equal(blamed, c[0].startsWith('no application opens'), `${lang}: ${told.text}`);
        if (!c[0].startsWith('the desktop is still busy')) assert.ok(told.text.includes(path), `${lang}: ${told.text}`);
      }
    }
  } finally {
    await setLanguage('en');
  }
  toasts.value = [];
});

test("the default application's button says what the player's place says, and is off while the file is not to be had", async () => {
  const { installDocument } = await import('./dom');
  const { h, render } = await import('preact');
  const { ExternalPlayer } = await import('../src/components/ExternalPlayer');
  const { t: words } = await import('../src/i18n');
  const doc = installDocument();
  const root = doc.createElement('div');
  doc.body.appendChild(root);
  const item = { id: 7, name: 'clip.mp4', type: 2, isEncrypted: false, localPath: '/home/a/clip.mp4', fileExists: true } as never;
  const refused = "The item's file is not on this computer right now. Connect the disk it is on, then try again.";
  const cases: [string, Record<string, unknown>, string | null][] = [
    ['the player has the file', {}, null],
    ["the player's place was refused the file", { refusal: refused }, refused],
    ['the catalogue says the file is not here', { item: { ...(item as object), fileExists: false } }, words('detail.fileNotHere')],
  ];
  for (const [what, props, why] of cases) {
    render(h(ExternalPlayer, { item, ...props } as never), root);
    const button = root.findAll((e) => e.getAttribute('data-testid') === 'open-default-app')[0]!;
    assert.equal(button.disabled, why !== null, what);
    const said = root.findAll((e) => e.getAttribute('id') === 'default-app-why')[0];
    assert.equal(said ? said.textContent : null, why, what);
    render(null, root);
  }
});
