// What a refused call means to the UI. The core answers either an ApiError object
// {code, message, reason?} or a plain message text; a few reasons and message prefixes ask the
// UI to act (unlock a vault, confirm, retry with a flag).
import { t } from '../i18n';

export type ErrorCode =
  | 'INVALID_PARAM'
  | 'FILE_NOT_FOUND'
  | 'PERMISSION_DENIED'
  | 'READ_ONLY_FILESYSTEM'
  | 'DATABASE_ERROR'
  | 'IO_ERROR'
  | 'INTERNAL_ERROR';

export type MachineReason =
  | 'VAULT_LOCKED'
  | 'REQUIRES_ENCRYPTED_CONFIRM'
  | 'COPIES_OFFLINE'
  | 'REQUIRES_HARD_DELETE_FALLBACK';

/** What the UI does about a refusal. */
export type ErrorAction =
  | 'unlock' // open the vault dialog, then try again
  | 'confirmEncrypted' // ask, then repeat with confirmEncrypted: true
  | 'copiesOffline' // say which volume to connect; nothing was deleted
  | 'hardDeleteFallback' // ask, then repeat with purge: true
  | 'confirmLocalFallback' // ask before the vault is kept on this machine only
  | 'confirmStaleRecoveryImport' // ask before an older recovery package is imported
  | 'notAvailable' // a plugin or command this build does not offer
  | 'show';

export const LOCAL_FALLBACK_PREFIX = 'LOCAL_FALLBACK_CONFIRM_REQUIRED: ';
export const STALE_RECOVERY_PREFIX = 'STALE_RECOVERY_IMPORT_CONFIRM_REQUIRED: ';

export class CoreError extends Error {
  /** Set once the UI has already told the person about it. */
  shown = false;
  constructor(
    readonly command: string,
    message: string,
    readonly code: ErrorCode | null,
    readonly reason: string | null,
    readonly action: ErrorAction,
    readonly raw: unknown,
  ) {
    super(message);
    this.name = 'CoreError';
  }
}

const REASON_ACTIONS: Record<MachineReason, ErrorAction> = {
  VAULT_LOCKED: 'unlock',
  REQUIRES_ENCRYPTED_CONFIRM: 'confirmEncrypted',
  COPIES_OFFLINE: 'copiesOffline',
  REQUIRES_HARD_DELETE_FALLBACK: 'hardDeleteFallback',
};

function isReason(r: unknown): r is MachineReason {
  return typeof r === 'string' && Object.prototype.hasOwnProperty.call(REASON_ACTIONS, r);
}

/** Turns whatever the bridge rejected with into a CoreError. */
export function mapError(command: string, raw: unknown): CoreError {
  if (raw instanceof CoreError) return raw;
  if (typeof raw === 'string') {
    if (raw.startsWith(LOCAL_FALLBACK_PREFIX))
      return new CoreError(command, raw.slice(LOCAL_FALLBACK_PREFIX.length), null, null, 'confirmLocalFallback', raw);
    if (raw.startsWith(STALE_RECOVERY_PREFIX))
      return new CoreError(command, raw.slice(STALE_RECOVERY_PREFIX.length), null, null, 'confirmStaleRecoveryImport', raw);
    if (/^unknown plugin command |is not available in this build|not found$/.test(raw) && raw.includes(command.replace(/^plugin:/, '')))
      return new CoreError(command, raw, null, null, 'notAvailable', raw);
    return new CoreError(command, raw, null, null, 'show', raw);
  }
  if (raw && typeof raw === 'object') {
    const o = raw as { code?: unknown; message?: unknown; reason?: unknown };
    const message = typeof o.message === 'string' ? o.message : JSON.stringify(raw);
    const code = typeof o.code === 'string' ? (o.code as ErrorCode) : null;
    const reason = typeof o.reason === 'string' ? o.reason : null;
    const action: ErrorAction = isReason(reason) ? REASON_ACTIONS[reason] : 'show';
    return new CoreError(command, message, code, reason, action, raw);
  }
  if (raw instanceof Error) return new CoreError(command, raw.message, null, null, 'show', raw);
  return new CoreError(command, String(raw), null, null, 'show', raw);
}

// ---- what a person reads ---------------------------------------------------------------------

/**
 * The core's texts a person may meet, each mapped to a sentence of the page's own languages
 * that says what happened and what to do. The core's words stay in `CoreError.message` (for the
 * logs); `errorText` gives the sentence. A text not listed here falls back on its ApiError code,
 * and only then on the core's own words inside a sentence of the person's language.
 */
interface KnownText {
  match: RegExp;
  key: string;
  /** Only for a refusal of one of these codes (the code tells apart two cases of one text). */
  codes?: ErrorCode[];
  /** Values for the sentence's placeholders, taken from the match. */
  params?: (m: RegExpMatchArray) => Record<string, string>;
}

const KNOWN_TEXTS: KnownText[] = [
  { match: /^invalid model spec: /, key: 'error.modelSpec' },
  { match: /^download interrupted: .*(resolve host|resolve proxy|connect to|timed out|Connection refused|network)/i, key: 'error.downloadOffline' },
  { match: /^download interrupted: /, key: 'error.downloadInterrupted' },
  { match: /^smart search is not set up/, key: 'error.semanticNotReady' },
  { match: /^this item has not been indexed for smart search/, key: 'error.semanticNotIndexed' },
  { match: /^Feedback endpoint is not configured$/, key: 'error.noFeedbackService' },
  { match: /^Support log upload URL is not configured\.?$/, key: 'error.noLogUpload' },
  { match: /^Message is empty$/, key: 'error.messageEmpty' },
  { match: /^that file does not exist$/, key: 'error.fileMissing' },
  { match: /^vault must be unlocked to change media privacy$/, key: 'error.hideNeedsVault' },
  { match: /^unlock the vault before exporting encrypted items$/, key: 'error.exportNeedsVault' },
  { match: /^Unlock a vault to hide a library/, key: 'error.libraryHideNeedsVault' },
  { match: /^session not found$/, key: 'error.sessionGone' },
  { match: /^session_id is required$/, key: 'error.vaultNeeded' },
  { match: /^open a vault before backing up\.?$/, key: 'error.vaultNeeded' },
  { match: /^player_open currently expects an encrypted media item$/, key: 'error.playerVaultOnly' },
  { match: /^media item does not belong to the active vault$/, key: 'error.otherVault' },
  { match: /^(encrypted media file does not exist|media file does not exist|media file is marked missing|media local_path is empty)$/, key: 'error.playerFileMissing' },
  { match: /^media file lies in no folder imported here$/, key: 'error.playerFileElsewhere' },
  { match: /^media file is refused: (.*)$/, key: 'error.playerFileRefused', params: (m) => ({ reason: m[1]! }) },
  { match: /^cannot play deleted media$/, key: 'error.playerTrashed' },
  { match: /^media item is not in the open library$/, key: 'error.playerOtherLibrary' },
  { match: /^player engine unavailable/, key: 'error.noPlayer' },
  { match: /^too many active players; limit is (\d+)/, key: 'error.tooManyPlayers', params: (m) => ({ count: m[1]! }) },
  { match: /^failed to launch |^mpv IPC endpoint did not become ready$/, key: 'error.playerFailed' },
  { match: /^This encrypted file is damaged: /, key: 'error.playerFileDamaged' },
  { match: /^keyring is full/, key: 'error.keyringFull' },
  { match: /^current password is incorrect$/, key: 'error.wrongPassword' },
  { match: /^new password must differ from the current password$/, key: 'error.samePassword' },
  { match: /^This vault still holds (\d+) encrypted file/, key: 'error.vaultNotEmpty', params: (m) => ({ count: m[1]! }) },
  { match: /^no active recovery session/, key: 'error.noRecoverySession' },
  { match: /^this recovery code has a typo$/, key: 'error.codeTypo' },
  { match: /^this key does not open these recovery files$/, key: 'error.codeWrong' },
  { match: /^these recovery files are outdated/, key: 'error.recoveryOutdated' },
  { match: /^media id \d+ is encrypted; permanent delete is irreversible/, key: 'error.encryptedDelete', params: () => ({ count: '1' }) },
  { match: /^(\d+) item\(s\) in the trash are encrypted; deleting them is irreversible/, key: 'error.encryptedDelete', params: (m) => ({ count: m[1]! }) },
  { match: /has a copy on (.+), which is not connected; nothing was deleted/, key: 'error.copiesOfflineOn', params: (m) => ({ where: m[1]! }) },
  { match: /could not be moved to OS trash \((.*)\); it stays in the app trash/, key: 'error.desktopTrashRefused' },
  { match: /^paths cannot be empty$/, key: 'error.noPaths' },
  { match: /^Error$/, key: 'error.folderUnreadable' },
  // An import from inside the system's own folders, refused at once.
  { match: /^(.+) is in the system's own folder (\S+); KelmoZib does not import from the system's own folders\.$/s, key: 'error.importSystemFolder', params: (m) => ({ path: m[1]!, folder: m[2]! }) },
  // The folder a person picked for a backup, a claim or an export, by the code of its kind.
  { match: /^The (backup|export) destination is not a folder\.$/, codes: ['FILE_NOT_FOUND'], key: 'error.destinationMissing' },
  { match: /^The (backup|export) destination is not a folder\.$|^That is not a folder\.$/, key: 'error.destinationNotFolder' },
  { match: /^The (backup|export) destination cannot be written to\.$/, key: 'error.destinationNotWritable' },
  { match: /^The (backup|export) destination cannot be read\.$/, key: 'error.destinationNotReadable' },
  { match: /^The (backup|export) destination is on a read-only volume\.$/, key: 'error.destinationReadOnly' },
  { match: /^This file is no longer on the item\.$/, key: 'error.fileNotOnItem' },
  // Where the library is exported to: a file the person names.
  { match: /^the destination is a folder$/, key: 'error.exportFileIsFolder' },
  { match: /^choose a full path to export to$/, key: 'error.exportFullPath' },
  { match: /^choose a place outside the app's own folders$/, key: 'error.exportOutsideApp' },
  { match: /^This library's own storage cannot be relocated here\.$/, key: 'error.ownStorageStays' },
  { match: /^That device is no longer in the library\.$/, key: 'error.deviceGone' },
  { match: /^This does not look like that device — (.+) (is not there|is a different size|holds different content)\.$/, key: 'error.notThatDevice', params: (m) => ({ path: m[1]! }) },
  { match: /^Internal error$/, key: 'error.internal' },
  // The start could not open the library: the key does not open its file, or the file is
  // damaged (the database cannot tell these apart; said by the calls that need the library, and
  // by the start-up failure), or another reason the core gives.
  { match: /^The library could not be opened: the database key is wrong or the file is damaged\.$|^Failed to initialize database: (file is not a database|database disk image is malformed)$/, key: 'error.libraryKey' },
  // A library file the program cannot open at all: the system's reason says which step the
  // person can take (the calls say it after the start's words, the start-up failure alone).
  { match: /^(The library could not be opened: )?Failed to initialize database: (the library's folder cannot be written|(the library file|a journal file beside the library file) cannot be read and written) \((Permission denied|Operation not permitted)\)$/, key: 'error.libraryNoAccess' },
  { match: /^(The library could not be opened: )?Failed to initialize database: (the library's folder cannot be written|(the library file|a journal file beside the library file) cannot be read and written) \(Read-only file system\)$/, key: 'error.libraryReadOnly' },
  { match: /^(The library could not be opened: )?Failed to initialize database: the library file cannot be read and written \(Is a directory\)$/, key: 'error.libraryIsFolder' },
  { match: /^The library could not be opened: (.+)$/s, key: 'error.libraryNotOpened', params: (m) => ({ detail: m[1]! }) },
  { match: /^the window bridge is not available$/, key: 'error.noBridge' },
];

const CODE_KEYS: Partial<Record<ErrorCode, string>> = {
  FILE_NOT_FOUND: 'error.code.FILE_NOT_FOUND',
  PERMISSION_DENIED: 'error.code.PERMISSION_DENIED',
  READ_ONLY_FILESYSTEM: 'error.code.READ_ONLY_FILESYSTEM',
  DATABASE_ERROR: 'error.code.DATABASE_ERROR',
  IO_ERROR: 'error.code.IO_ERROR',
  INTERNAL_ERROR: 'error.code.INTERNAL_ERROR',
};

/** The sentence for a core text (of a refusal with that code, when given): its key and
 *  placeholder values, or null when it is not known. */
export function knownText(message: string, code?: ErrorCode | null): { key: string; params: Record<string, string> } | null {
  for (const k of KNOWN_TEXTS) {
    if (k.codes && !(code && k.codes.includes(code))) continue;
    const m = message.match(k.match);
    if (m) return { key: k.key, params: k.params ? k.params(m) : {} };
  }
  return null;
}

/** The text a person reads, in their language: what happened and what to do. */
export function errorText(e: unknown): string {
  const message = e instanceof Error ? e.message : typeof e === 'string' ? e : JSON.stringify(e);
  const code = e instanceof CoreError ? e.code : null;
  const known = knownText(message, code);
  if (known) return t(known.key, known.params);
  const byCode = code ? CODE_KEYS[code] : undefined;
  if (byCode) return t(byCode, { detail: message });
  return t('error.withDetail', { detail: message });
}

/**
 * The reasons a backup or an export gives for a file it did not copy, each mapped to a sentence
 * of the page's languages; the operating system's words after a colon say which kind of failure
 * it was (a full disk, a read-only disk, no permission). The first match wins.
 */
const COPY_NOTES: KnownText[] = [
  { match: /^Already on this device\.$/, key: 'copyNote.alreadyThere' },
  { match: /^The file backing this item is missing\.$/, key: 'copyNote.sourceMissing' },
  { match: /^This item is no longer in the library\b/, key: 'copyNote.itemGone' },
  { match: /^Unlock the vault before exporting encrypted items\.$/, key: 'error.exportNeedsVault' },
  { match: /^The source file could not be (read|opened|inspected)\b/, key: 'copyNote.sourceUnreadable' },
  { match: /^(Copy failed|Could not create the backup (file|folder)): .*No space left on device/i, key: 'copyNote.diskFull' },
  { match: /^(Copy failed|Could not create the backup (file|folder)): .*Read-only file system/i, key: 'copyNote.readOnly' },
  { match: /^(Copy failed|Could not create the backup (file|folder)): .*(Permission denied|Operation not permitted)/i, key: 'copyNote.notAllowed' },
  { match: /^(Copy failed|Could not create the backup (file|folder)): /, key: 'copyNote.writeFailed' },
  { match: /^The copy did not read back identical/, key: 'copyNote.readBackDiffers' },
  { match: /^(Could not record the copy|Could not check this device|Could not check the backup file name|This item could not be read) \(/, key: 'copyNote.libraryError' },
];

/** The sentence for the reason a backup or an export left a file out, in the person's
 *  language; a reason the page does not know is told like any other failure. */
export function copyNoteText(reason: string): string {
  for (const k of COPY_NOTES) if (k.match.test(reason)) return t(k.key);
  return errorText(reason);
}

/** The core's explanation of a question it asks (a confirmation), in the person's language
 *  where the page knows it; otherwise the explanation as the core gave it. */
export function questionText(e: CoreError): string {
  const known = knownText(e.message, e.code);
  return known ? t(known.key, known.params) : e.message;
}
