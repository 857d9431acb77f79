// What a refused call means to the UI. The core answers either an ApiError object
// {code, message, reason?} or a plain message text; a few reasons and message prefixes ask the
// UI to act (unlock a vault, confirm, retry with a flag).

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

/** The text a person reads: the core's own message. */
export function errorText(e: unknown): string {
  if (e instanceof CoreError) return e.message;
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : JSON.stringify(e);
}
