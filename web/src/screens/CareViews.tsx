// The library care answers as tables and lists: duplicates, the checkup, single copies, the
// format suggestion queue, claimed backups and the reports of library transfers.
import type {
  DuplicateGroup, LibraryCheckup, MediaClaimReport, ResourceSuggestion, SingleCopySummary, SuggestionGroup, TableRows,
  TransferReport,
} from '../api/types';
import { bytes, n, t, tn, tOr } from '../i18n';
import { detailId } from '../store';
import { asExport, asInspect, asMerge, asReplace, baseName, changedTables, groupTables, transferKind, wherePaths } from './careReports';
import { placeName } from './names';

function Facts(props: { rows: [string, string][]; testId?: string; label: string }) {
  return (
    <dl class="facts" aria-label={props.label} data-testid={props.testId}>
      {props.rows.map(([k, v]) => (
        <div key={k} class="fact">
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

/** The words over a group: how many items hold the file, and how many copies of it there are
 *  when items have more than one (an item and its backup copy are one item, two copies). */
export function duplicateHeading(g: DuplicateGroup): string {
  const items = tn('care.dupCopies', g.itemCount);
  return g.count > g.itemCount ? `${items} · ${tn('care.dupCopyCount', g.count)}` : items;
}

export function DuplicatesView(props: { groups: DuplicateGroup[] }) {
  if (props.groups.length === 0) return <p class="muted" data-testid="duplicates">{t('care.noDuplicates')}</p>;
  // Only copies this computer reaches free space here when deleted.
  const total = props.groups.reduce((s, g) => s + g.reachableReclaimable, 0);
  return (
    <div class="stack" data-testid="duplicates">
      <p class="small" data-testid="duplicates-summary">{tn('care.duplicatesSummary', props.groups.length, { size: bytes(total) })}</p>
      <ul class="plain-list" role="list" aria-label={t('care.duplicates')}>
        {props.groups.map((g) => (
          <li key={g.contentHash} class="card tight" data-testid="duplicate-group">
            <div class="row spread wrap">
              <strong data-testid="duplicate-heading">{duplicateHeading(g)}</strong>
              <span class="muted small" data-testid="duplicate-reclaim">{t('care.dupEach', { size: bytes(g.itemSize) })} · {t('care.dupReclaim', { size: bytes(g.reachableReclaimable) })}</span>
            </div>
            <table class="table compact">
              <thead>
                <tr>
                  <th scope="col">{t('care.colName')}</th>
                  <th scope="col" class="where-col">{t('care.colWhere')}</th>
                  <th scope="col" class="num size-col">{t('common.size')}</th>
                </tr>
              </thead>
              <tbody>
                {wherePaths(g.items.map((i) => i.localPath)).map((where, at) => [g.items[at]!, where] as const).map(([i, where], at) => (
                  // An item with two copies has a row for each; the second is said to be a copy.
                  <tr key={`${i.id}:${at}`} data-testid="duplicate-row" data-reachable={i.reachable ? 'true' : 'false'}>
                    <td class="wrap-cell name-cell">
                      <button class="link" onClick={() => (detailId.value = i.id)}>{i.name}</button>
                      {at > 0 && g.items[at - 1]!.id === i.id && <span class="muted small block" data-testid="duplicate-another-copy">{t('care.dupAnotherCopy')}</span>}
                    </td>
                    <td class="wrap-cell mono small" title={i.localPath || undefined} data-testid="duplicate-where">
                      {where || placeName(i.storage)}
                      {!i.reachable && <span class="muted block not-mono" data-testid="duplicate-not-here">{t('care.dupNotHere')}</span>}
                    </td>
                    <td class="num">{bytes(i.size)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function CheckupView(props: { checkup: LibraryCheckup }) {
  const c = props.checkup;
  return (
    <Facts
      label={t('care.runCheckup')}
      testId="checkup-result"
      rows={[
        [t('care.chkGroups'), n(c.duplicateGroups)],
        // Items, not copies: an item's backup copy is no duplicate; space only where this
        // computer reaches the copies.
        [t('care.chkItems'), n(c.duplicateItems)],
        [t('care.chkReclaim'), bytes(c.reachableReclaimableBytes)],
        [t('care.chkSingle'), tn('care.itemsAndSize', c.singleCopyItems, { size: bytes(c.singleCopyBytes) })],
        [t('care.chkPending'), n(c.pendingFiles)],
      ]}
    />
  );
}

export function SingleCopyView(props: { summary: SingleCopySummary }) {
  return (
    <p class="small" data-testid="single-copies">
      {props.summary.items === 0 ? t('care.noSingle') : tn('care.singleSummary', props.summary.items, { size: bytes(props.summary.bytes) })}
    </p>
  );
}

export function SuggestionList(props: { list: ResourceSuggestion[]; testId?: string }) {
  if (props.list.length === 0) return <p class="muted small" data-testid={props.testId}>{t('care.noSuggestions')}</p>;
  return (
    <table class="table compact" data-testid={props.testId}>
      <thead>
        <tr>
          <th scope="col">{t('care.colFile')}</th>
          <th scope="col">{t('care.colSlot')}</th>
          <th scope="col" class="num">{t('common.size')}</th>
        </tr>
      </thead>
      <tbody>
        {props.list.map((s) => (
          <tr key={s.path}>
            <td class="truncate mono small" title={s.path}>{s.fileName || baseName(s.path)}</td>
            <td>{tOr(`care.slot.${s.slot}`, s.slot)}{s.mergeWith !== null ? ` · ${t('care.mergeWith', { id: s.mergeWith })}` : ''}</td>
            <td class="num">{bytes(s.byteSize)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function SuggestionQueueView(props: { groups: SuggestionGroup[] }) {
  if (props.groups.length === 0) return <p class="muted" data-testid="suggestion-queue">{t('care.noSuggestions')}</p>;
  return (
    <ul class="plain-list" role="list" aria-label={t('care.suggestionQueue')} data-testid="suggestion-queue">
      {props.groups.map((g) => (
        <li key={g.anchorResourceId} class="card tight">
          <button class="link" onClick={() => (detailId.value = g.hostId)}><strong>{g.hostName}</strong></button>
          <SuggestionList list={g.suggestions} />
        </li>
      ))}
    </ul>
  );
}

/** A claim's report, under the folder it looked in. */
export function ClaimView(props: { report: MediaClaimReport; folder: string }) {
  const r = props.report;
  return (
    <div class="stack" data-testid="claim-report">
      <Facts
        label={t('care.claim')}
        rows={[
          [t('care.backupFolder'), props.folder],
          [t('care.claimPlace'), placeName(r.endpointLabel)],
          [t('care.claimNew'), n(r.claimed)],
          [t('care.claimKnown'), n(r.alreadyKnown)],
          // The unmatched files the library records itself are told apart from strangers.
          [t('care.claimOwn'), n(r.ownFiles)],
          [t('care.claimUnmatched'), n(Math.max(0, r.unmatched - r.ownFiles))],
        ]}
      />
      {r.failures.length > 0 && (
        <ul class="plain-list small error" role="list" aria-label={t('care.claimFailures')}>
          {r.failures.map((f, i) => <li key={i} class="break">{f}</li>)}
        </ul>
      )}
    </div>
  );
}

/** A table of the library file in the person's words. */
function tableName(name: string | null): string {
  return name === null ? t('care.table.other') : t(`care.table.${name}`);
}

function TableCounts(props: { tables: TableRows[] }) {
  const shown = groupTables(props.tables.filter((x) => x.rows > 0), (r) => ({ rows: r.reduce((s, x) => s + x.rows, 0) }));
  if (shown.length === 0) return null;
  return (
    <>
      <table class="table compact">
        <thead>
          <tr>
            <th scope="col">{t('care.colTable')}</th>
            <th scope="col" class="num">{t('care.colRows')}</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((x) => (
            <tr key={x.name ?? ''}>
              <td>{tableName(x.name)}</td>
              <td class="num">{n(x.value.rows)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {/* The item records are not a library's count: say what they hold. */}
      {shown.some((x) => x.name === 'assets') && <p class="muted small" data-testid="table-counts-note">{t('care.countsNote')}</p>}
    </>
  );
}

/** A transfer's report; `file` is the library file the run was asked about. */
export function TransferReportView(props: { report: TransferReport; file: string }) {
  const kind = transferKind(props.report);
  const title = t(`care.report.${kind}`);
  let body;
  if (kind === 'export') {
    const r = asExport(props.report);
    body = (
      <>
        <Facts label={title} rows={[[t('care.snapshotFile'), r.path], [t('common.size'), bytes(r.byteSize)], [t('care.includeVault'), r.includedVaultRows ? t('common.yes') : t('common.no')]]} />
        <TableCounts tables={r.tables} />
      </>
    );
  } else if (kind === 'inspect') {
    const r = asInspect(props.report);
    body = (
      <>
        <Facts
          label={title}
          rows={[
            [t('care.snapshotFile'), r.path],
            [t('common.size'), bytes(r.byteSize)],
            [t('care.schema'), t('care.schemaOf', { version: r.schemaVersion, supported: r.supportedSchemaVersion })],
            [t('care.includeVault'), r.includesVaultRows ? t('common.yes') : t('common.no')],
          ]}
        />
        {r.schemaVersion > r.supportedSchemaVersion && <p class="error small">{t('care.schemaNewer')}</p>}
        <TableCounts tables={r.tables} />
      </>
    );
  } else if (kind === 'merge') {
    const r = asMerge(props.report);
    const changed = changedTables(r);
    body = (
      <>
        <Facts
          label={title}
          rows={[
            [t('care.snapshotFile'), props.file],
            [t('care.mergeNoFiles'), n(r.mediaWithoutLocalFiles)],
            [t('care.mergePrimaries'), n(r.repairedPrimaries)],
            [t('care.mergePosters'), n(r.repairedPosters)],
          ]}
        />
        {r.mediaWithoutLocalFiles > 0 && <p class="muted small" data-testid="merge-unseen-note">{t('care.mergeNoFilesNote')}</p>}
        {changed.length === 0 ? (
          <p class="muted small">{t('care.mergeNothing')}</p>
        ) : (
          <table class="table compact">
            <thead>
              <tr>
                <th scope="col">{t('care.colTable')}</th>
                <th scope="col" class="num">{t('care.colInserted')}</th>
                <th scope="col" class="num">{t('care.colUpdated')}</th>
              </tr>
            </thead>
            <tbody>
              {groupTables(changed, (r) => ({ inserted: r.reduce((s, x) => s + x.inserted, 0), updated: r.reduce((s, x) => s + x.updated, 0) })).map((x) => (
                <tr key={x.name ?? ''}>
                  <td>{tableName(x.name)}</td>
                  <td class="num">{n(x.value.inserted)}</td>
                  <td class="num">{n(x.value.updated)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </>
    );
  } else {
    const r = asReplace(props.report);
    body = (
      <Facts
        label={title}
        rows={[
          [t('care.snapshotFile'), props.file],
          [t('care.replaceBackup'), r.backupPath],
          [t('care.replaceTotal'), n(r.mediaTotal)],
          [t('care.replaceOther'), n(r.mediaInOtherContainer)],
        ]}
      />
    );
  }
  return (
    <div class="stack" data-testid="transfer-report" data-kind={kind}>
      <h3>{title}</h3>
      {body}
    </div>
  );
}
