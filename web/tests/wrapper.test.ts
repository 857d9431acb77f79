// The command wrapper sends each command's arguments under the keys the core reads, and turns
// refusals into actions the page takes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { setTransport, type KzEvent } from '../src/api/bridge';
import * as api from '../src/api/commands';
import { CoreError, mapError } from '../src/api/errors';
import * as ev from '../src/api/events';

interface Sent {
  command: string;
  args: Record<string, unknown>;
}
function fake(answer: (s: Sent) => unknown) {
  const sent: Sent[] = [];
  const listeners = new Map<string, (e: KzEvent) => void>();
  setTransport({
    invoke: async (command, args) => {
      const s = { command, args };
      sent.push(s);
      return answer(s);
    },
    listen: (channel, handler) => {
      listeners.set(channel, handler);
      return () => listeners.delete(channel);
    },
  });
  return { sent, listeners };
}

test('arguments travel under the keys of the core', async () => {
  const { sent } = fake(() => null);
  const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
    [() => api.listMedias({ offset: 120, limit: 120, criteria: { keywords: ['cat'], fileType: 2 }, sortBy: 'name', sortDir: 'asc' }), 'list_medias',
      { offset: 120, limit: 120, criteria: { keywords: ['cat'], fileType: 2 }, sortBy: 'name', sortDir: 'asc' }],
    [() => api.addFolderV2({ rootPath: '/home/u/Pictures' }), 'add_folder_v2', { rootPath: '/home/u/Pictures' }],
    [() => api.importTaskStatus({ taskId: 't1' }), 'import_task_status', { taskId: 't1' }],
    [() => api.e2eOpenWorkspace({ request: { password: 'pw' } }), 'e2e_open_workspace', { request: { password: 'pw' } }],
    [() => api.playerControl({ request: { instance_id: 'i', command: { type: 'seek', seconds: 3 } } }), 'player_control',
      { request: { instance_id: 'i', command: { type: 'seek', seconds: 3 } } }],
    [() => api.e2eSetAutoLock({ config: { onSleepOrScreenLock: true, idleMinutes: 5, panicShortcut: null } }), 'e2e_set_auto_lock',
      { config: { onSleepOrScreenLock: true, idleMinutes: 5, panicShortcut: null } }],
    [() => api.recordFrontendBootError({ payload: { diagnosticId: 'd', phase: 'p', message: 'm' } }), 'record_frontend_boot_error',
      { payload: { diagnosticId: 'd', phase: 'p', message: 'm' } }],
    [() => api.feedbackSubmit({ input: { message: 'hi' } }), 'feedback_submit', { input: { message: 'hi' } }],
    [() => api.logsExportReport({ request: { destinationPath: '/tmp/r.json' } }), 'logs_export_report', { request: { destinationPath: '/tmp/r.json' } }],
    [() => api.clearClipboardSecret({ changeCount: 4 }), 'clear_clipboard_secret', { changeCount: 4 }],
    [() => api.getAppCapabilities(), 'get_app_capabilities', {}],
    [() => api.captureVideoFrame({ id: 3, timeSec: 1.5, replace: { deleteOldFile: false } }), 'capture_video_frame',
      { id: 3, timeSec: 1.5, replace: { deleteOldFile: false } }],
  ];
  for (const [call, command, args] of cases) {
    sent.length = 0;
    await call();
    assert.deepEqual(sent, [{ command, args }]);
  }
  assert.equal(api.listMedias.commandName, 'list_medias');
  assert.equal(api.listMedias.failure, 'api');
  assert.equal(api.e2eOpenWorkspace.failure, 'msg');
});

test('refusals map to what the page does about them', async () => {
  const cases: [unknown, string, string, string | null][] = [
    [{ code: 'PERMISSION_DENIED', message: 'vault is locked', reason: 'VAULT_LOCKED' }, 'unlock', 'vault is locked', 'PERMISSION_DENIED'],
    [{ code: 'INVALID_PARAM', message: 'confirm', reason: 'REQUIRES_ENCRYPTED_CONFIRM' }, 'confirmEncrypted', 'confirm', 'INVALID_PARAM'],
    [{ code: 'INVALID_PARAM', message: 'media id 3 has a copy on Disk', reason: 'COPIES_OFFLINE' }, 'copiesOffline', 'media id 3 has a copy on Disk', 'INVALID_PARAM'],
    [{ code: 'INVALID_PARAM', message: 'stays', reason: 'REQUIRES_HARD_DELETE_FALLBACK' }, 'hardDeleteFallback', 'stays', 'INVALID_PARAM'],
    [{ code: 'IO_ERROR', message: 'disk full' }, 'show', 'disk full', 'IO_ERROR'],
    [{ code: 'IO_ERROR', message: 'odd', reason: 'SOMETHING_NEW' }, 'show', 'odd', 'IO_ERROR'],
    ['LOCAL_FALLBACK_CONFIRM_REQUIRED: keep it here?', 'confirmLocalFallback', 'keep it here?', null],
    ['STALE_RECOVERY_IMPORT_CONFIRM_REQUIRED: older package', 'confirmStaleRecoveryImport', 'older package', null],
    ['wrong password', 'show', 'wrong password', null],
  ];
  for (const [raw, action, message, code] of cases) {
    const e = mapError('trash_medias', raw);
    assert.equal(e.action, action, JSON.stringify(raw));
    assert.equal(e.message, message);
    assert.equal(e.code, code);
  }
  assert.equal(mapError('plugin:dialog|open', 'unknown plugin command plugin:dialog|open').action, 'notAvailable');

  // A rejected call rejects with the mapped error and tells the observers.
  fake(() => {
    throw { code: 'PERMISSION_DENIED', message: 'locked', reason: 'VAULT_LOCKED' };
  });
  const seen: string[] = [];
  const off = api.onCommandFailure((e) => seen.push(`${e.command}:${e.action}`));
  await assert.rejects(api.getMediaDetail({ id: 1 }), (e: unknown) => e instanceof CoreError && e.action === 'unlock');
  off();
  assert.deepEqual(seen, ['get_media_detail:unlock']);
});

test('channels hand over the payload', () => {
  const { listeners } = fake(() => null);
  const got: unknown[] = [];
  const off = ev.folderProgress.listen((p) => got.push(p.task_id));
  listeners.get('folder:progress')?.({ event: 'folder:progress', payload: { task_id: 'x' } });
  off();
  assert.deepEqual(got, ['x']);
  assert.equal(listeners.has('folder:progress'), false);
});
