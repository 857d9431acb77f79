// Tags and collections: the tag list with counts and aliases (rename, merge, delete, aliases),
// and collections with their entries in an order the person sets by dragging.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api/commands';
import type { Collection, MediaItem, TagDetail } from '../api/types';
import { Cover } from '../components/Cover';
import { Dialog } from '../components/Dialog';
import { n, t, tn } from '../i18n';
import { attempt, confirm, detailId, fail, go, libraryRevision, refreshLibrary, setQuery, emptyQuery } from '../store';
import { isSystemTagName } from './tags';

function TagEditor(props: { tag: TagDetail; all: TagDetail[]; onClose: () => void; onDone: () => void }) {
  const tag = props.tag;
  const [name, setName] = useState(tag.name);
  const [into, setInto] = useState('');
  const [alias, setAlias] = useState('');
  const [aliases, setAliases] = useState<string[]>(tag.aliases);
  const reloadAliases = () => api.listTagAliases({ tag: tag.name }).then(setAliases).catch(fail);
  useEffect(() => {
    void reloadAliases();
  }, []);
  return (
    <Dialog title={t('tags.edit', { name: tag.name })} onClose={props.onClose} testId="tag-editor">
      <div class="row">
        <label class="field grow">
          <span>{t('tags.rename')}</span>
          <input type="text" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <button disabled={!name.trim() || name === tag.name} onClick={async () => {
          if ((await attempt(() => api.renameMediaTag({ fromTag: tag.name, toTag: name.trim(), showProtectedItems: true }), () => t('tags.renamed'))) !== undefined) props.onDone();
        }}>{t('common.rename')}</button>
      </div>
      <div class="row">
        <label class="field grow">
          <span>{t('tags.mergeInto')}</span>
          <select value={into} onChange={(e) => setInto((e.target as HTMLSelectElement).value)}>
            <option value="">—</option>
            {props.all.filter((x) => x.name !== tag.name).map((x) => <option key={x.id} value={x.name}>{x.name}</option>)}
          </select>
        </label>
        <button disabled={!into} onClick={async () => {
          if ((await attempt(() => api.mergeTags({ fromTag: tag.name, toTag: into }), () => t('tags.merged'))) !== undefined) props.onDone();
        }}>{t('tags.merge')}</button>
      </div>
      <h3>{t('tags.aliases')}</h3>
      <ul class="plain-list" role="list" aria-label={t('tags.aliases')}>
        {aliases.map((a) => (
          <li key={a} class="row">
            <span class="truncate grow">{a}</span>
            <button class="small-btn" aria-label={t('tags.removeAlias', { alias: a })} onClick={async () => {
              if ((await attempt(() => api.removeTagAlias({ alias: a }))) !== undefined) void reloadAliases();
            }}>×</button>
          </li>
        ))}
      </ul>
      <div class="row">
        <input type="text" aria-label={t('tags.newAlias')} placeholder={t('tags.newAlias')} value={alias} onInput={(e) => setAlias((e.target as HTMLInputElement).value)} />
        <button disabled={!alias.trim()} onClick={async () => {
          if ((await attempt(() => api.addTagAlias({ tag: tag.name, alias: alias.trim() }))) !== undefined) {
            setAlias('');
            void reloadAliases();
          }
        }}>{t('tags.addAlias')}</button>
      </div>
      <div class="row danger-zone">
        <button class="danger" onClick={async () => {
          if (!(await confirm(t('tags.delete'), tn('tags.deleteBody', tag.count, { name: tag.name }), t('tags.delete'), true))) return;
          if ((await attempt(() => api.deleteMediaTag({ tag: tag.name, showProtectedItems: true }), () => t('tags.deleted'))) !== undefined) props.onDone();
        }}>{t('tags.delete')}</button>
      </div>
    </Dialog>
  );
}

function Tags() {
  const [all, setAll] = useState<TagDetail[]>([]);
  const [edit, setEdit] = useState<TagDetail | null>(null);
  const [filter, setFilter] = useState('');
  const rev = libraryRevision.value;
  const load = () => {
    api.listTagDetails({ showProtectedItems: true }).then(setAll).catch(fail);
  };
  useEffect(load, [rev]);
  // The person's tags only: the item states are not theirs to rename, merge or delete.
  const tags = all.filter((x) => !isSystemTagName(x.name));
  const shown = tags.filter((x) => !filter || x.name.toLowerCase().includes(filter.toLowerCase()) || x.aliases.some((a) => a.toLowerCase().includes(filter.toLowerCase())));
  return (
    <section class="card" aria-labelledby="tags-h" data-testid="tags">
      <div class="row spread">
        <h2 id="tags-h">{t('tags.title')}</h2>
        <span class="muted small" data-testid="tags-count">{tn('tags.count', tags.length)}</span>
      </div>
      <input type="search" aria-label={t('tags.filter')} placeholder={t('tags.filter')} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
      {shown.length === 0 ? <p class="muted" data-testid="tags-empty">{tags.length === 0 ? t('tags.none') : t('tags.noMatch')}</p> : (
        <table class="table">
          <thead>
            <tr>
              <th scope="col">{t('tags.name')}</th>
              <th scope="col" class="num">{t('tags.items')}</th>
              <th scope="col">{t('tags.aliases')}</th>
              <th scope="col" class="actions-col"><span class="sr-only">{t('common.actions')}</span></th>
            </tr>
          </thead>
          <tbody>
            {shown.map((x) => (
              <tr key={x.id} data-testid="tag-row">
                <td><button class="link" onClick={() => { setQuery({ ...emptyQuery, tags: [x.name] }); go('library'); }}>{x.name}</button></td>
                <td class="num">{n(x.count)}</td>
                <td class="truncate">{x.aliases.join(', ')}</td>
                <td><button class="small-btn" onClick={() => setEdit(x)}>{t('common.edit')}</button></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {edit && <TagEditor tag={edit} all={tags} onClose={() => setEdit(null)} onDone={() => { setEdit(null); load(); refreshLibrary(); }} />}
    </section>
  );
}

function CollectionEntries(props: { collection: Collection; onChanged: () => void }) {
  const c = props.collection;
  const [items, setItems] = useState<MediaItem[]>([]);
  const [drag, setDrag] = useState<number | null>(null);
  const load = () => api.listMedias({ collectionId: c.id, criteria: {}, showProtectedItems: true, sortBy: 'manual', sortDir: 'asc', offset: 0, limit: 500 }).then(setItems).catch(fail);
  useEffect(() => {
    void load();
  }, [c.id]);
  const move = async (entryId: number, beforeEntryId: number | undefined) => {
    if ((await attempt(() => api.moveCollectionEntries({ collectionId: c.id, entryIds: [entryId], beforeEntryId }))) !== undefined) void load();
  };
  return (
    <ol class="entries" aria-label={t('collections.entries', { name: c.name })} data-testid="collection-entries">
      {items.map((m, i) => {
        const entry = m.entryId ?? m.id;
        return (
          <li
            key={entry}
            draggable
            class={drag === entry ? 'dragging' : ''}
            data-testid="collection-entry"
            data-id={m.id}
            onDragStart={(e) => { setDrag(entry); e.dataTransfer?.setData('text/plain', String(entry)); }}
            onDragOver={(e) => e.preventDefault()}
            onDrop={(e) => { e.preventDefault(); if (drag !== null && drag !== entry) void move(drag, entry); setDrag(null); }}
            onDragEnd={() => setDrag(null)}
          >
            <span class="grip" aria-hidden="true">⋮⋮</span>
            <Cover item={m} alt="" />
            <button class="link truncate grow" onClick={() => (detailId.value = m.id)}>{m.title || m.name}</button>
            <button class="small-btn" aria-label={t('collections.moveUp')} disabled={i === 0} onClick={() => move(entry, items[i - 1]!.entryId ?? items[i - 1]!.id)}>↑</button>
            <button class="small-btn" aria-label={t('collections.moveDown')} disabled={i === items.length - 1} onClick={() => move(entry, i + 2 < items.length ? (items[i + 2]!.entryId ?? items[i + 2]!.id) : undefined)}>↓</button>
            <button class="small-btn" aria-label={t('collections.removeEntry')} onClick={async () => {
              if ((await attempt(() => api.removeCollectionEntries({ collectionId: c.id, entryIds: [entry] }))) !== undefined) { void load(); props.onChanged(); }
            }}>×</button>
          </li>
        );
      })}
    </ol>
  );
}

function Collections() {
  const [list, setList] = useState<Collection[]>([]);
  const [open, setOpen] = useState<number | null>(null);
  const [name, setName] = useState('');
  const [rename, setRename] = useState<{ id: number; name: string } | null>(null);
  const rev = libraryRevision.value;
  const load = () => api.listCollections({ showProtectedItems: true }).then(setList).catch(fail);
  useEffect(() => {
    void load();
  }, [rev]);
  return (
    <section class="card" aria-labelledby="coll-h" data-testid="collections">
      <h2 id="coll-h">{t('collections.title')}</h2>
      <div class="row">
        <input type="text" aria-label={t('collections.newName')} placeholder={t('collections.newName')} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button class="primary" disabled={!name.trim()} onClick={async () => {
          if (await attempt(() => api.createCollection({ name: name.trim() }))) { setName(''); void load(); }
        }}>{t('collections.create')}</button>
      </div>
      <ul class="plain-list" role="list">
        {list.map((c) => (
          <li key={c.id} data-testid="collection-row">
            <div class="row">
              <button class="icon-btn" aria-expanded={open === c.id} aria-label={open === c.id ? t('common.collapse') : t('common.expand')} onClick={() => setOpen(open === c.id ? null : c.id)}>
                {open === c.id ? '▾' : '▸'}
              </button>
              {rename?.id === c.id ? (
                <>
                  <input type="text" aria-label={t('common.rename')} value={rename.name} onInput={(e) => setRename({ id: c.id, name: (e.target as HTMLInputElement).value })} />
                  <button onClick={async () => {
                    if ((await attempt(() => api.renameCollection({ collectionId: c.id, name: rename.name }))) !== undefined) { setRename(null); void load(); }
                  }}>{t('common.save')}</button>
                </>
              ) : (
                <button class="link truncate grow" onClick={() => { setQuery({ ...emptyQuery, collectionId: c.id, sortBy: 'manual', sortDir: 'asc' }); go('library'); }}>{c.name}</button>
              )}
              <span class="muted">{n(c.count)}</span>
              <button class="small-btn" onClick={() => setRename({ id: c.id, name: c.name })}>{t('common.rename')}</button>
              <button class="small-btn danger" onClick={async () => {
                if (!(await confirm(t('collections.delete'), t('collections.deleteBody', { name: c.name }), t('collections.delete'), true))) return;
                if ((await attempt(() => api.deleteCollection({ collectionId: c.id }))) !== undefined) void load();
              }}>{t('common.delete')}</button>
            </div>
            {open === c.id && <CollectionEntries collection={c} onChanged={load} />}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function TagsScreen() {
  return (
    <div class="page two-col">
      <Tags />
      <Collections />
    </div>
  );
}
