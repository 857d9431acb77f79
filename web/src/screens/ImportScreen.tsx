// Import and folders: add a folder or files, follow the import, the folder tree with its
// actions, and the volumes that come and go.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api/commands';
import { errorText } from '../api/errors';
import { pickOpen } from '../api/plugins';
import type { FileEntry, FolderActionPreview, FolderNode, FolderScanResult, UnsupportedFiles } from '../api/types';
import { Dialog } from '../components/Dialog';
import { PathField } from '../components/PathField';
import { ProgressBar } from '../components/Progress';
import { bytes, date, language, n, t, tOr, tn } from '../i18n';
import {
  attempt, confirm, fail, go, imports, libraryRevision, newVolumes, refreshLibrary, setQuery, toast, trackImport, volumes,
  withConfirmations,
} from '../store';

/** What the person is told about the last thing they asked this screen to import. */
interface ImportNotice {
  kind: 'info' | 'ok' | 'error';
  lines: string[];
}
const importNotice = signal<ImportNotice | null>(null);
/** The scan each started folder import answered, by task: what was left out and why. */
const scans = signal<Map<string, FolderScanResult>>(new Map());
/** The folder each import started here reads, by task. */
const importFolders = signal<Map<string, string>>(new Map());

/** "1 .mkv file not supported", one line per extension, most first (the core's order). */
export function unsupportedLines(list: UnsupportedFiles[]): string[] {
  return list.map((u) => tn('import.unsupportedExt', u.count, { ext: u.extension }));
}

/** Why a folder scan left files out: unsupported media, other files, files already there. */
export function leftOutLines(r: FolderScanResult): string[] {
  const unsupported = r.unsupported.reduce((s, u) => s + u.count, 0);
  const other = Math.max(0, r.total_files - r.existing_files - r.new_files - unsupported);
  const lines = unsupportedLines(r.unsupported);
  if (other > 0) lines.push(tn('import.otherFiles', other));
  if (r.existing_files > 0) lines.push(tn('import.alreadyThere', r.existing_files));
  return lines;
}

/** Why a path gave nothing to import, asking the core what the path names. */
async function nothingToImport(path: string, r: FolderScanResult): Promise<ImportNotice> {
  if (r.total_dirs === 0) {
    const probe = (await api.probeResourcePaths({ paths: [path] }).catch(() => []))[0];
    const key =
      probe?.kind === 'file' ? 'import.notAFolder'
      : probe?.kind === 'denied' ? 'import.folderDenied'
      : probe?.kind === 'not_absolute' ? 'import.notAbsolute'
      : 'import.folderMissing';
    return { kind: 'error', lines: [t(key, { path })] };
  }
  if (r.total_files === 0) return { kind: 'info', lines: [t('import.folderEmpty', { path })] };
  if (r.existing_files === r.total_files) return { kind: 'info', lines: [tn('import.allThere', r.total_files, { path })] };
  return { kind: 'error', lines: [t('import.nothingNew', { path }), ...leftOutLines(r)] };
}

async function startFolderImport(path: string): Promise<void> {
  importNotice.value = null;
  const r = await attempt(() => api.addFolderV2({ rootPath: path }));
  if (!r) return;
  if (r.nothing_to_import) {
    importNotice.value = await nothingToImport(path, r);
    return;
  }
  const m = new Map(scans.value);
  m.set(r.task_id, r);
  scans.value = m;
  const paths = new Map(importFolders.value);
  paths.set(r.task_id, path);
  importFolders.value = paths;
  toast(() => t('import.started', { path }), 'info');
  const p = await api.importTaskStatus({ taskId: r.task_id }).catch(() => null);
  if (p) trackImport(p);
}

/** Adds single files: paths that name no file are named back, the rest go to the core, and
 *  its counts are told as they are (added, already there, not added). */
async function addFilePaths(paths: string[]): Promise<boolean> {
  importNotice.value = null;
  const probes = await attempt(() => api.probeResourcePaths({ paths }));
  if (!probes) return false;
  const lines: string[] = [];
  const files: string[] = [];
  probes.forEach((p, i) => {
    const given = paths[i] ?? p.input;
    if (p.kind === 'file') files.push(p.path || given);
    else lines.push(t(`import.path.${p.kind}`, { path: given }));
  });
  let added = 0;
  if (files.length) {
    const r = await attempt(() => api.addMedias({ paths: files }));
    if (r === undefined) return false;
    added = r.imported_count;
    if (r.imported_count > 0) lines.unshift(tn('import.filesAdded', r.imported_count));
    if (r.skipped_count > 0) lines.push(tn('import.filesThere', r.skipped_count));
    if (r.failed_count > 0) lines.push(tn('import.filesFailed', r.failed_count));
  }
  const trouble = lines.length > (added > 0 ? 1 : 0);
  importNotice.value = { kind: added === 0 ? 'error' : trouble ? 'info' : 'ok', lines };
  return added > 0;
}

function Notice() {
  const n = importNotice.value;
  if (!n) return null;
  return (
    <div class={`notice spaced ${n.kind === 'error' ? 'error-notice' : ''}`} role={n.kind === 'error' ? 'alert' : 'status'} data-testid="import-notice" data-kind={n.kind}>
      {n.lines.map((l, i) => <p key={i}>{l}</p>)}
      <button class="small-btn" onClick={() => (importNotice.value = null)}>{t('common.close')}</button>
    </div>
  );
}

function AddPanel() {
  const [typed, setTyped] = useState('');
  const [files, setFiles] = useState('');
  const [browse, setBrowse] = useState(false);
  const addFolder = async () => {
    const r = await pickOpen({ directory: true, multiple: false, title: t('import.addFolder') }).catch((e) => {
      fail(e);
      return [];
    });
    if (r === null) {
      toast(() => t('path.noPicker'), 'info');
      setBrowse(true);
      return;
    }
    if (r[0]) await startFolderImport(r[0]);
  };
  const addFiles = async (paths: string[]) => {
    if (!paths.length) return;
    if (await addFilePaths(paths)) refreshLibrary();
  };
  const pickFiles = async () => {
    const r = await pickOpen({ directory: false, multiple: true, title: t('import.addFiles') }).catch(() => null);
    if (r === null) {
      setBrowse(true);
      return;
    }
    await addFiles(r);
  };
  const fromClipboard = async () => {
    const urls = await attempt(() => api.readClipboardFileUrls());
    if (!urls || urls.length === 0) {
      toast(() => t('import.clipboardEmpty'), 'info');
      return;
    }
    const paths = urls.map((u) => (u.startsWith('file://') ? decodeURIComponent(u.slice(7)) : u));
    await addFiles(paths);
  };
  return (
    <section class="card" aria-labelledby="import-add-h" data-testid="import-add">
      <h2 id="import-add-h">{t('import.title')}</h2>
      <p class="muted">{t('import.lead')}</p>
      <div class="row wrap">
        <button class="primary" onClick={addFolder} data-testid="add-folder">{t('import.addFolder')}</button>
        <button onClick={pickFiles} data-testid="add-files">{t('import.addFiles')}</button>
        <button onClick={fromClipboard}>{t('import.fromClipboard')}</button>
        <button onClick={() => setBrowse(!browse)} aria-expanded={browse} data-testid="type-path">{t('import.typePath')}</button>
      </div>
      <Notice />
      {browse && (
        <div class="stack">
          <div class="row">
            <label class="field grow">
              <span>{t('import.folderPath')}</span>
              <input type="text" value={typed} data-testid="folder-path-input" placeholder="/home/…" onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
            </label>
            <button class="primary" disabled={!typed.trim()} data-testid="folder-path-import" onClick={() => startFolderImport(typed.trim())}>
              {t('import.importFolder')}
            </button>
          </div>
          <div class="row">
            <label class="field grow">
              <span>{t('import.filePaths')}</span>
              <input type="text" value={files} data-testid="file-paths-input" placeholder={t('import.filePathsHint')} onInput={(e) => setFiles((e.target as HTMLInputElement).value)} />
            </label>
            <button disabled={!files.trim()} data-testid="file-paths-add" onClick={() => addFiles(files.split(';').map((x) => x.trim()).filter(Boolean))}>
              {t('import.addFiles')}
            </button>
          </div>
          <FileBrowser onPick={(p) => setTyped(p)} />
        </div>
      )}
    </section>
  );
}

function FileBrowser(props: { onPick: (path: string) => void }) {
  const [path, setPath] = useState('');
  const [entries, setEntries] = useState<FileEntry[]>([]);
  // Hidden entries (names that begin with a dot: settings and caches) only when asked for.
  const [showHidden, setShowHidden] = useState(false);
  const shown = entries
    .filter((e) => showHidden || !e.name.startsWith('.'))
    .sort((a, b) => a.name.localeCompare(b.name, language.value));
  const open = async (p: string) => {
    const r = await attempt(() => api.listFilesV3({ path: p }));
    if (r) {
      setPath(p);
      setEntries(r);
    }
  };
  // A listing names files and folders alike: a name that lists as a folder opens, any other is picked.
  const choose = async (full: string) => {
    const inside = await api.listFilesV3({ path: full }).catch(() => null);
    if (inside) {
      setPath(full);
      setEntries(inside);
    } else {
      props.onPick(full);
    }
  };
  return (
    <div class="browser" aria-label={t('import.browser')} data-testid="file-browser">
      <div class="row">
        <input type="text" aria-label={t('import.browsePath')} value={path} placeholder="/" onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
        <button onClick={() => open(path || '/')}>{t('import.browse')}</button>
      </div>
      <label class="check">
        <input type="checkbox" checked={showHidden} data-testid="browser-show-hidden" onChange={(e) => setShowHidden((e.target as HTMLInputElement).checked)} />
        <span>{t('import.showHiddenFiles')}</span>
      </label>
      <ul class="plain-list scroll-200" role="list" aria-label={t('import.browser')}>
        {shown.slice(0, 300).map((e) => {
          const full = `${path.replace(/\/$/, '')}/${e.name}`;
          return (
            <li key={full}>
              <button class="list-btn" onClick={() => void choose(full)} onDblClick={() => props.onPick(full)}>
                <span class="truncate">{e.name}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function ManualItem() {
  const [title, setTitle] = useState('');
  const [kind, setKind] = useState(1);
  const [description, setDescription] = useState('');
  return (
    <section class="card" aria-labelledby="manual-h" data-testid="manual-item">
      <h2 id="manual-h">{t('import.manual')}</h2>
      <p class="muted small">{t('import.manualLead')}</p>
      <div class="row">
        <label class="field grow">
          <span>{t('detail.title')}</span>
          <input type="text" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span>{t('library.kind')}</span>
          <select value={kind} onChange={(e) => setKind(Number((e.target as HTMLSelectElement).value))}>
            <option value={1}>{t('library.kind.image')}</option>
            <option value={2}>{t('library.kind.video')}</option>
            <option value={4}>{t('library.kind.audio')}</option>
          </select>
        </label>
      </div>
      <label class="field">
        <span>{t('detail.description')}</span>
        <input type="text" value={description} onInput={(e) => setDescription((e.target as HTMLInputElement).value)} />
      </label>
      <button disabled={!title.trim()} onClick={async () => {
        const r = await attempt(() => api.createManualMedia({ title: title.trim(), fileType: kind, description: description.trim() || undefined }), () => t('import.manualCreated'));
        if (r !== undefined) {
          setTitle('');
          setDescription('');
          refreshLibrary();
        }
      }}>{t('import.manualCreate')}</button>
    </section>
  );
}

function ImportJobs() {
  const list = [...imports.value.values()].sort((a, b) => Number(a.done) - Number(b.done));
  if (list.length === 0) return null;
  return (
    <section class="card" aria-labelledby="import-jobs-h" data-testid="import-jobs">
      <h2 id="import-jobs-h">{t('import.jobs')}</h2>
      {list.map((p) => (
        <div key={p.task_id} class="job-row" data-testid="import-job" data-done={p.done ? 'true' : 'false'}>
          {importFolders.value.has(p.task_id) && (
            <p class="small break" data-testid="import-job-folder">{t('import.jobFolder', { path: importFolders.value.get(p.task_id)! })}</p>
          )}
          <ProgressBar
            label={p.done ? t('import.done') : t('import.progress', { stage: tOr(`import.stage.${p.stage}`, p.stage) })}
            done={p.processed}
            total={p.total}
            detail={p.current_file ?? undefined}
          />
          <p class="muted small">
            {t('import.counts', {
              imported: n(p.imported_count),
              skipped: n(p.skipped_count),
              failed: n(p.failed_count),
            })}
            {/* Bytes belong to the reading stage: the covers and frames after it count none. */}
            {p.processed_bytes > 0 ? `, ${t('import.bytesRead', { bytes: bytes(p.processed_bytes) })}` : ''}
            {p.error ? ` — ${errorText(p.error)}` : ''}
          </p>
          {p.done && scans.value.get(p.task_id) && leftOutLines(scans.value.get(p.task_id)!).length > 0 && (
            <p class="small" data-testid="import-left-out">
              {t('import.leftOut', { list: leftOutLines(scans.value.get(p.task_id)!).join(t('import.listJoin')) })}
            </p>
          )}
          {!p.done && (
            <button disabled={p.stopping} onClick={() => attempt(() => api.stopImportTask({ taskId: p.task_id }))}>
              {t('common.stop')}
            </button>
          )}
        </div>
      ))}
    </section>
  );
}

interface TreeNode extends FolderNode {
  children: TreeNode[];
}
function buildTree(list: FolderNode[]): TreeNode[] {
  const nodes = new Map<number, TreeNode>();
  for (const f of list) nodes.set(f.id, { ...f, children: [] });
  const roots: TreeNode[] = [];
  for (const node of nodes.values()) {
    const parent = node.parentId != null ? nodes.get(node.parentId) : undefined;
    if (parent) parent.children.push(node);
    else roots.push(node);
  }
  return roots;
}

function folderGone(f: FolderNode): boolean {
  return f.missing;
}

function FolderTree() {
  const [folders, setFolders] = useState<FolderNode[]>([]);
  const [open, setOpen] = useState<Set<number>>(new Set());
  const [action, setAction] = useState<{ folder: FolderNode; preview: FolderActionPreview | null } | null>(null);
  const rev = libraryRevision.value;
  useEffect(() => {
    api.findAll({ showProtectedItems: true }).then(setFolders).catch(fail);
  }, [rev]);
  const roots = buildTree(folders);
  const render = (f: TreeNode, level: number) => {
    const expanded = open.has(f.id);
    return (
      <li key={f.id} role="treeitem" aria-level={level} aria-expanded={f.children.length ? expanded : undefined} aria-selected={false} data-testid="folder-item">
        <div class={`tree-row${folderGone(f) ? ' gone' : ''}`}>
          {f.children.length ? (
            <button class="icon-btn" aria-label={expanded ? t('common.collapse') : t('common.expand')} onClick={() => {
              const s = new Set(open);
              if (expanded) s.delete(f.id);
              else s.add(f.id);
              setOpen(s);
            }}>
              {expanded ? '▾' : '▸'}
            </button>
          ) : (
            <span class="icon-spacer" />
          )}
          <button class="link truncate grow" title={String(f.path ?? f.name)} onClick={() => { setQuery({ containerId: f.id }); go('library'); }}>
            {f.name || String(f.path ?? '')}
          </button>
          {folderGone(f) && <span class="badge warn">{t('folders.vanished')}</span>}
          <button class="small-btn" onClick={async () => setAction({ folder: f, preview: (await api.previewFolderAction({ id: f.id }).catch(() => null)) })}>
            {t('folders.actions')}
          </button>
        </div>
        {expanded && f.children.length > 0 && <ul role="group">{f.children.map((c) => render(c, level + 1))}</ul>}
      </li>
    );
  };
  return (
    <section class="card" aria-labelledby="folders-h" data-testid="folder-tree">
      <h2 id="folders-h">{t('folders.title')}</h2>
      {folders.length === 0 ? <p class="muted">{t('folders.none')}</p> : <ul role="tree" aria-labelledby="folders-h" class="tree">{roots.map((r) => render(r, 1))}</ul>}
      {action && <FolderActions folder={action.folder} preview={action.preview} onClose={() => setAction(null)} onDone={() => { setAction(null); refreshLibrary(); }} />}
    </section>
  );
}

function FolderActions(props: { folder: FolderNode; preview: FolderActionPreview | null; onClose: () => void; onDone: () => void }) {
  const f = props.folder;
  const p = props.preview;
  const [name, setName] = useState(f.name);
  const [dir, setDir] = useState('');
  const [suggested, setSuggested] = useState<string | null>(null);
  return (
    <Dialog title={t('folders.actionsFor', { name: f.name })} onClose={props.onClose} testId="folder-actions" wide>
      {p && (
        <p data-testid="folder-preview">
          {t('folders.preview', {
            folders: n(p.folder_count),
            media: n(p.media_count),
            encrypted: n(p.encrypted_media_count),
            size: bytes(p.total_bytes),
          })}
        </p>
      )}
      <div class="row">
        <label class="field grow">
          <span>{t('folders.rename')}</span>
          <input type="text" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <button onClick={async () => (await attempt(() => api.renameFolder({ id: f.id, name }), () => t('folders.renamed'))) !== undefined && props.onDone()}>
          {t('common.rename')}
        </button>
      </div>
      <PathField label={t('folders.relocate')} value={dir} onChange={setDir} mode="folder" />
      <div class="row wrap">
        <button disabled={!dir} onClick={async () => (await attempt(() => api.relocateFolder({ id: f.id, dir }), () => t('folders.relocated'))) !== undefined && props.onDone()}>
          {t('folders.relocateGo')}
        </button>
        <button onClick={async () => {
          const s = await attempt(() => api.suggestFolderLocation({ id: f.id }));
          setSuggested(s ?? null);
          if (s) setDir(s);
          else toast(() => t('folders.noSuggestion'), 'info');
        }}>
          {t('folders.suggest')}
        </button>
        {suggested && <span class="muted small truncate">{suggested}</span>}
      </div>
      <div class="row wrap danger-zone">
        <button onClick={async () => {
          if (!(await confirm(t('folders.remove'), t('folders.removeBody', { name: f.name }), t('folders.remove'), true))) return;
          if ((await attempt(() => withConfirmations(api.removeFolderFromLibrary, { id: f.id }), () => t('folders.removed'))) !== undefined) props.onDone();
        }}>
          {t('folders.remove')}
        </button>
        <button class="danger" onClick={async () => {
          if (!(await confirm(t('folders.delete'), t('folders.deleteBody', { name: f.name }), t('folders.delete'), true))) return;
          if ((await attempt(() => api.deleteFolderV2({ id: f.id }))) !== undefined) props.onDone();
        }}>
          {t('folders.delete')}
        </button>
      </div>
    </Dialog>
  );
}

function Volumes() {
  const rev = libraryRevision.value;
  useEffect(() => {
    api.listVolumes().then((v) => (volumes.value = v)).catch(() => undefined);
  }, [rev]);
  const detected = newVolumes.value;
  return (
    <section class="card" aria-labelledby="volumes-h" data-testid="volumes">
      <div class="row spread">
        <h2 id="volumes-h">{t('volumes.title')}</h2>
        <button onClick={() => attempt(() => api.rescanVolumes(), () => t('volumes.rescanned'))}>{t('volumes.rescan')}</button>
      </div>
      {detected.length > 0 && (
        <ul class="plain-list" role="list" aria-label={t('volumes.detectedList')}>
          {detected.map((d) => (
            <li key={d.stableKey} class="row">
              <span class="truncate grow">{t('volumes.detected', { label: d.label || d.mountPath })}</span>
              <button onClick={() => startFolderImport(d.mountPath)}>{t('volumes.import')}</button>
            </li>
          ))}
        </ul>
      )}
      {/* The table lists the volumes the library knows; one connected just now is offered above
          and not said to be missing. */}
      {volumes.value.length === 0 ? (
        detected.length === 0 && <p class="muted" data-testid="volumes-none">{t('volumes.none')}</p>
      ) : (
        // Cells wrap rather than cut: a volume's name and where it is mounted are read whole.
        <table class="table volume-table" data-testid="volume-table">
          <thead>
            <tr>
              <th scope="col">{t('volumes.label')}</th>
              <th scope="col">{t('volumes.state')}</th>
              <th scope="col">{t('volumes.path')}</th>
              <th scope="col">{t('volumes.lastSeen')}</th>
            </tr>
          </thead>
          <tbody>
            {volumes.value.map((v) => (
              <tr key={v.id} data-testid="volume-row">
                <td class="volume-name">{v.label || v.stableKey}</td>
                <td class="volume-state">{v.isOnline ? t('volumes.online') : t('volumes.offline')}{v.isReadOnly ? ` · ${t('volumes.readOnly')}` : ''}</td>
                <td class="volume-path mono small">{v.lastMountPath ?? '—'}</td>
                <td class="volume-seen">{date(v.lastSeenAt)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

export function ImportScreen() {
  // Two columns where the window is wide enough for the volumes' table beside the folders;
  // one below that (see .import-page), the folders after the volumes.
  return (
    <div class="page two-col import-page">
      <div class="stack">
        <AddPanel />
        <ImportJobs />
        <Volumes />
        <ManualItem />
      </div>
      <FolderTree />
    </div>
  );
}
