// The opener's answers as the page reads them: `null` is the desktop having been handed the path,
// a command this build lacks is "not available", anything else it answers is a refusal. A person
// is told only of the last two, in their language, with the path to copy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTransport } from '../src/api/bridge';
import { openPath, openUrl, revealItem } from '../src/api/plugins';
import { openOnDesktop } from '../src/components/OpenButtons';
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
