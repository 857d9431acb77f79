// A failed command leaves one line in the page's own log (the shell's "log" plugin), named by
// the command, whatever screen shows the failure; the log line itself is never logged again.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTransport } from '../src/api/bridge';
import * as api from '../src/api/commands';
import { LOG_COMMAND } from '../src/api/log';
import { openUrl, pickOpen } from '../src/api/plugins';

interface Sent {
  command: string;
  args: Record<string, unknown>;
}
function fake(answer: (s: Sent) => unknown) {
  const sent: Sent[] = [];
  setTransport({
    invoke: async (command, args) => {
      const s = { command, args };
      sent.push(s);
      return answer(s);
    },
    listen: () => () => undefined,
  });
  const logged = () => sent.filter((s) => s.command === LOG_COMMAND).map((s) => s.args);
  return { sent, logged };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

test('each failed command is logged once with its name and the error', async () => {
  const cases: [() => Promise<unknown>, unknown, string][] = [
    [() => api.e2eSessionStatus({ sessionId: '' }), 'session_id is required',
      'command e2e_session_status failed: session_id is required'],
    [() => api.getMediaDetail({ id: 7 }), { code: 'FILE_NOT_FOUND', message: 'that file does not exist' },
      'command get_media_detail failed (FILE_NOT_FOUND): that file does not exist'],
    [() => api.trashMedias({ ids: [1] }), { code: 'PERMISSION_DENIED', message: 'vault is locked', reason: 'VAULT_LOCKED' },
      'command trash_medias failed (PERMISSION_DENIED VAULT_LOCKED): vault is locked'],
  ];
  for (const [call, refusal, line] of cases) {
    const { logged } = fake((s) => {
      if (s.command !== LOG_COMMAND) throw refusal;
      return null;
    });
    await assert.rejects(call());
    await settle();
    assert.deepEqual(logged(), [{ level: 2, message: line }]);
  }
});

test('plugin refusals are logged, a plugin this build lacks and a failing log line are not', async () => {
  let { logged } = fake((s) => {
    if (s.command === 'plugin:opener|open_url') throw 'no application opens https://x.org: none';
    if (s.command === 'plugin:dialog|open') throw 'unknown plugin command plugin:dialog|open';
    return null;
  });
  await assert.rejects(openUrl('https://x.org'));
  assert.equal(await pickOpen({}), null);
  await settle();
  assert.deepEqual(logged(), [
    { level: 2, message: 'command plugin:opener|open_url failed: no application opens https://x.org: none' },
  ]);

  // The log plugin itself refuses: the command's failure still reaches its caller, and the
  // refused log line is not logged in turn.
  const warned: unknown[] = [];
  const warn = console.warn;
  console.warn = (...a: unknown[]) => void warned.push(a);
  try {
    ({ logged } = fake(() => {
      throw 'refused';
    }));
    await assert.rejects(api.getAppCapabilities(), /refused/);
    await settle();
    assert.equal(logged().length, 1);
    assert.equal(warned.length, 1);
  } finally {
    console.warn = warn;
  }
});

test('a command that answers leaves no log line', async () => {
  const { sent, logged } = fake(() => ({}));
  await api.getAppCapabilities();
  await settle();
  assert.equal(logged().length, 0);
  assert.equal(sent.length, 1);
});
