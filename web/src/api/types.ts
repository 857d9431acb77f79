// The records the core answers and takes, as the window sees them on the wire. Library records
// use camelCase keys, vault and encryption records snake_case keys, exactly as they travel.

export type NoArgs = Record<string, never>;

// ---- shared enumerations ---------------------------------------------------------------------

/** 1 image, 2 video, 4 audio. */
export type FileType = number;
export const FILE_TYPE = { image: 1, video: 2, audio: 4 } as const;
export type SpeechModel = 'parakeet' | 'fun_asr_nano';
export type ModelSource = 'official' | 'hf_mirror';
export type IdentityStrategy = 'path_only' | 'path_plus_inode';
export type ResourceRole = 'alternate' | 'derived' | 'sidecar' | 'poster';
export type SortBy = 'imported' | 'captured_at' | 'rating' | 'name' | 'size' | 'manual';
export type SortDir = 'asc' | 'desc';
export type MediaStateWord = 'hidden' | 'encrypted' | 'single-copy' | 'offline';

// ---- application -----------------------------------------------------------------------------

export type AppCapabilities = Record<string, unknown>;
/** This installation's id. */
export interface ClientIdentity {
  machineId: string;
}
export interface SystemFont {
  family: string;
  monospaced: boolean;
}
export interface StartupFailure {
  error: string;
  backup_dir: string;
}
/** The world gate's value: a long task holds the library. */
export interface Progress {
  kind: string;
  done: number;
  total: number;
}

// ---- library listing ------------------------------------------------------------------------

export interface SemanticCriteria {
  text?: string;
  similarTo?: number;
}
export interface MediaCriteria {
  keywords?: string[];
  tags?: string[];
  excludeTags?: string[];
  states?: MediaStateWord[];
  excludeStates?: MediaStateWord[];
  fileType?: FileType;
  capturedFromMs?: number;
  capturedToMs?: number;
  semantic?: SemanticCriteria;
}

export interface MediaItem {
  id: number;
  name: string;
  title?: string | null;
  description?: string | null;
  /** The kind of file: 1 image, 2 video, 4 audio. */
  type?: FileType | null;
  mimeType?: number | null;
  size: number;
  /** When the item entered the library. */
  createdAt: number;
  lastModified: number;
  rating: number;
  isHidden: boolean;
  isEncrypted: boolean;
  isDeleted: boolean;
  deletedAt?: number | null;
  width?: number | null;
  height?: number | null;
  /** Seconds. */
  duration?: number | null;
  /** Where the file lies on this computer; empty when the item has no copy. */
  localPath: string;
  folderId?: number | null;
  thumbs?: string | null;
  fileExists: boolean;
  hasFile: boolean;
  originalFormatCode?: number | null;
  plaintextSourcePath?: string | null;
  encryptionLocation?: string | null;
  encryptionSourceHandling?: string | null;
  tags: string[];
  contentHash?: string | null;
  volumeId?: number | null;
  storage: 'reference' | 'managed' | 'vault';
  resourceCount: number;
  sharedFileCount: number;
  detachedFrom?: string | null;
  /** Only in a collection's listing. */
  entryId?: number | null;
}

/** Items per hour of capture (hours since 1970, UTC) and how many have no capture date. */
export interface CaptureHistogram {
  hours: [number, number][];
  undated: number;
}

export interface SearchSuggestion {
  kind: 'tag' | 'folder';
  label: string;
  tagName?: string | null;
  containerId?: number | null;
  count?: number | null;
}

// ---- an item --------------------------------------------------------------------------------

export interface MediaCopy {
  locationId: number;
  endpointId: number;
  endpointLabel?: string | null;
  endpointKind?: string | null;
  storageHost?: string | null;
  availability: string;
  path: string;
  userVisiblePath?: string | null;
  lastCheckedAtMs: number | null;
  byteSize: number;
  verifiedAtMs?: number | null;
  verifiedHashOk?: boolean | null;
}
export interface MediaTechnical {
  hash?: string | null;
  byteSize?: number | null;
  mimeType?: number | null;
  fileType?: FileType | null;
  width?: number | null;
  height?: number | null;
  durationMs?: number | null;
  capturedAt?: number | null;
  capturedOffsetMin?: number | null;
  cameraMake?: string | null;
  cameraModel?: string | null;
  videoCodec?: string | null;
  audioCodec?: string | null;
  bitrate?: number | null;
  frameRate?: number | null;
}
export interface MediaResourceDetail {
  resourceId: number;
  locationId: number;
  role: ResourceRole | 'primary' | 'unknown';
  isPrimary: boolean;
  sharedWith: number;
  sharedInTrash: number;
  title: string | null;
  rating: number;
  fileName: string;
  diskName: string;
  path: string;
  folderRelPath: string | null;
  storageKind: 'reference' | 'managed' | 'vault';
  isEncrypted: boolean;
  cryptoScheme: string | null;
  byteSize: number;
  lastModified: number | null;
  endpointId: number;
  endpointLabel: string | null;
  endpointKind: string | null;
  availability: string;
  mimeType: number | null;
  fileType: FileType | null;
  contentHash: string | null;
  width: number | null;
  height: number | null;
  thumbRel: string | null;
  copies: MediaCopy[];
  removal: ResourceRemoval;
  technical: MediaTechnical | null;
}
export interface MediaDetail {
  item: MediaItem;
  resources: MediaResourceDetail[];
  capturedAtOverride?: number | null;
}
export interface MediaResource {
  resourceId: number;
  fileName: string;
  role: string;
  isPrimary: boolean;
  isEncrypted: boolean;
}
/** A subtitle file of an item: its resource and the name to show. */
export interface SubtitleTrack {
  resourceId: number;
  label: string;
}
/** A subtitle stream inside a video file. */
export interface EmbeddedSubtitle {
  streamIndex: number;
  codec: string | null;
  language: string | null;
  title: string | null;
  default: boolean;
  forced: boolean;
  hearingImpaired: boolean;
  /** A text track (can be extracted to a subtitle file); a picture track cannot. */
  textBased: boolean;
}
export interface PlaybackPosition {
  positionMs: number;
  durationMs?: number | null;
}
/** A flag record given as an object. */
export interface ReplaceFlag {
  deleteOldFile: boolean;
}
/** A subtitle stream to take out of a file, with the label the new subtitle gets. */
export interface TrackChoice {
  streamIndex: number;
  label?: string;
}

// ---- folders, volumes, tags, collections ------------------------------------------------------

/** One folder of the library's tree (a flat list; parents by id). */
export interface FolderNode {
  id: number;
  name: string;
  parentId: number | null;
  path: string;
  itemCount: number;
  addedAt: number;
  /** Its volume is mounted but the directory is not there. */
  missing: boolean;
}
export interface FolderActionPreview {
  folder_name: string;
  folder_count: number;
  media_count: number;
  encrypted_media_count: number;
  total_bytes: number;
}
/** A folder delete started in the background (its progress arrives as events under task_id). */
export interface FolderDeleteStarted {
  task_id: string;
  total_files: number;
  total_dirs: number;
  nothing_to_delete: boolean;
  folder_name: string;
  deleted_folder_ids: number[];
  deleted_media_ids: number[];
}
export interface FolderRemoved {
  folder_name: string;
  removed_folder_ids: number[];
  removed_media_ids: number[];
}
export interface FolderRelocated {
  folderId: number;
  oldPath: string;
  path: string;
  mergedFolderIds: number[];
  mergedMediaCount: number;
  keptDuplicateCount: number;
}
/** One name in a listed directory: files, folders and links alike. */
export interface FileEntry {
  name: string;
}
export interface Volume {
  id: number;
  kind: string;
  stableKey: string;
  label: string;
  lastMountPath: string | null;
  isOnline: boolean;
  isReadOnly: boolean;
  firstSeenAt: number;
  lastSeenAt: number;
}
export interface DetectedVolume {
  stableKey: string;
  label: string;
  mountPath: string;
  isRegistered: boolean;
}
export interface TagDetail {
  id: number;
  name: string;
  count: number;
  aliases: string[];
}
export interface TagFacet {
  id: number;
  name: string;
  count: number;
}
export interface Collection {
  id: number;
  name: string;
  count: number;
}
export interface CollectionAdded {
  /** The new entries, in the order of the items. */
  entryIds: number[];
  /** Items the collection already held (added again). */
  duplicates: number;
}
export interface MediaTagSummary {
  tag: string;
  count: number;
  isSystem: boolean;
}
/** A storage place as the list of places shows it. */
export type StorageEndpoint = StorageEndpointView;
export interface StorageEndpointView {
  id: number;
  label: string;
  kind: string;
  provider: string;
  mountPath: string | null;
  availability: string;
  copyCount: number;
  isLibraryRoot: boolean;
}

// ---- libraries and transfer ----------------------------------------------------------------

export interface LibraryInfo {
  id: string;
  name: string;
  createdAtMs: number;
  isDefault: boolean;
  isOpen: boolean;
  isHidden: boolean;
  itemCount: number;
  visibleCount: number;
}
/** The library list, with where the folder panel's own settings are kept. */
export interface LibrariesView {
  libraries: LibraryInfo[];
  folderUiStorePath: string;
}
/** Rows of one table in a library file. */
export interface TableRows {
  table: string;
  rows: number;
}
export interface LibraryExportReport {
  path: string;
  byteSize: number;
  tables: TableRows[];
  includedVaultRows: boolean;
}
export interface SnapshotInfo {
  path: string;
  byteSize: number;
  schemaVersion: number;
  supportedSchemaVersion: number;
  tables: TableRows[];
  includesVaultRows: boolean;
}
export interface ReplaceReport {
  backupPath: string;
  mediaTotal: number;
  mediaInOtherContainer: number;
}
export interface MergeReport {
  tables: { table: string; inserted: number; updated: number }[];
  mediaWithoutLocalFiles: number;
  repairedPrimaries: number;
  repairedPosters: number;
}
/** Any report of a library transfer, told apart by its members. */
export type TransferReport = LibraryExportReport | SnapshotInfo | ReplaceReport | MergeReport;
export interface OtherChannel {
  identifier: string;
  [key: string]: unknown;
}
/** The path of the snapshot file taken. */
export type OtherChannelSnapshot = string;

// ---- library care ---------------------------------------------------------------------------

export interface DuplicateItem {
  id: number;
  name: string;
  localPath: string;
  folderId: number | null;
  size: number;
  storage: string;
  fileType: number | null;
  thumbs: string | null;
  /** This computer reaches the copy now (its own disk or a volume mounted here, the file not
   *  found missing): deleting it would free its bytes here. */
  reachable: boolean;
}
/** One content held by several items. `items` has a row per copy, so an item with a backup
 *  copy is listed twice: `count` and `reclaimable` count copies, `itemCount` the items, and
 *  `reachableReclaimable` what deleting all but one of the files this computer reaches would
 *  free (copies naming one file are one file). */
export interface DuplicateGroup {
  contentHash: string;
  count: number;
  itemSize: number;
  reclaimable: number;
  items: DuplicateItem[];
  itemCount: number;
  reachableReclaimable: number;
}
/** `duplicateFiles` and `reclaimableBytes` count the groups' copies; `duplicateItems` the items
 *  beyond the first of each group, `reachableReclaimableBytes` the space that deleting copies
 *  this computer reaches would free. */
export interface LibraryCheckup {
  duplicateGroups: number;
  duplicateFiles: number;
  reclaimableBytes: number;
  singleCopyItems: number;
  singleCopyBytes: number;
  pendingFiles: number;
  duplicateItems: number;
  reachableReclaimableBytes: number;
}
export interface SingleCopySummary {
  items: number;
  bytes: number;
}
/** A file counts in one of claimed, alreadyKnown (its item already has a copy recorded in this
 *  place), unmatched (no copy the library keeps elsewhere matches it) and failures. `ownFiles`
 *  are those of the unmatched files that the library records itself: its items' own files, or
 *  copies it keeps. */
export interface MediaClaimReport {
  endpointLabel: string;
  claimed: number;
  alreadyKnown: number;
  unmatched: number;
  failures: string[];
  ownFiles: number;
}
export interface ResourceSuggestion {
  path: string;
  fileName: string;
  byteSize: number;
  slot: string;
  mergeWith: number | null;
}
export interface SuggestionGroup {
  hostId: number;
  anchorResourceId: number;
  hostName: string;
  hostFileType: number | null;
  suggestions: ResourceSuggestion[];
}

// ---- import ---------------------------------------------------------------------------------

export interface ImportProgress {
  revision: number;
  current_file: string | null;
  stopping: boolean;
  cancelled: boolean;
  requested_files: number;
  imported_count: number;
  skipped_count: number;
  failed_count: number;
  unprocessed_count: number;
  task_id: string;
  processed: number;
  total: number;
  processed_bytes: number;
  total_bytes: number;
  done: boolean;
  stage: string;
  stage_failed: number;
  stage_skipped: number;
  error: string | null;
}
export interface DeleteProgress {
  task_id: string;
  processed: number;
  total: number;
  done: boolean;
}

// ---- events' own payloads ------------------------------------------------------------------

export interface ThumbnailProgress {
  total: number;
  done: number;
  generated: number;
  without: number;
  cancelled: number;
}
/** A backup counts items (`done` of `total`); a claim of copies already in a folder counts files
 *  (examined of found; while it looks for them, `done` stays 0). `recorded`: the copies made or
 *  claimed so far. */
export interface BackupProgress {
  done: number;
  total: number;
  kind: 'backup' | 'claim';
  recorded: number;
}
export interface PreviewFramesProgress {
  remaining: number;
  active: boolean;
  started: boolean;
}
export interface VaultLocked {
  reason: 'sleep' | 'screenLocked' | 'idle' | 'shortcut';
}
export type InstallPhase = 'downloading' | 'verifying' | 'extracting' | 'done' | 'failed' | 'cancelled';
export interface InstallProgress {
  phase: InstallPhase;
  done: number;
  total: number;
  error: string | null;
  spaceNeeded: number | null;
}
export interface SpeechModelProgress extends InstallProgress {
  model: SpeechModel;
}
export interface GenerationProgress {
  mediaId: number;
  resourceId: number;
  fileName: string;
  phase: 'loading' | 'transcribing' | 'no_speech' | 'done' | 'already_attached' | 'failed' | 'cancelled';
  fraction: number | null;
  error: string | null;
  sameAs: string | null;
}
export interface IndexProgress {
  indexed: number;
  total: number;
  indexing: boolean;
}

// ---- models and tools ----------------------------------------------------------------------

export interface ModelImportReport {
  installed: string[];
  unrecognized: string[];
  failed: { file: string; error: string }[];
  complete: boolean;
}
export interface ModelCredit {
  name: string;
  author: string;
  license: string;
  homepage: string;
}
/** One file of a model pack, with where it comes from and whether it is in place. */
export interface ModelFile {
  name: string;
  url: string;
  mirrorUrl: string | null;
  size: number;
  installed: boolean;
}
interface PackStatus {
  installed: boolean;
  downloadSize: number;
  installedSize: number;
  downloaded: number;
  installing: InstallProgress | null;
  credits: ModelCredit[];
  files: ModelFile[];
  folderImport: boolean;
  modelsDir: string;
}
export interface SemanticStatus extends PackStatus {
  runtimeMissing: boolean;
  indexed: number;
  total: number;
  indexing: boolean;
}
export interface SpeechModelStatus extends PackStatus {
  model: SpeechModel;
}
export interface SpeechStatus {
  runtimeProblem: 'missing' | null;
  runtimeDetail: string | null;
  models: SpeechModelStatus[];
}
export interface FfmpegStatus {
  available: boolean;
  version: string | null;
  chosenPath: string | null;
  problem: string | null;
  detail: string | null;
  installerAvailable: boolean;
}

// ---- vaults ----------------------------------------------------------------------------------

/** The encryption protocol the core implements. */
export interface ProtocolDescriptor {
  version: number;
  name: string;
  kdf: string;
  cipher: string;
  file_header_version: number;
  keyring_version: number;
}
export interface E2eCapabilities {
  native_core_enabled: boolean;
  default_protocol_version: number;
  supports_recovery_package: boolean;
  supports_device_slots: boolean;
  supports_streaming_file_crypto: boolean;
  protocols: ProtocolDescriptor[];
}
export interface SessionStatus {
  session_id: string;
  vault_id: string;
  protocol_version: number;
  created_at_ms: number;
  expires_at_ms: number;
  is_unlocked: boolean;
}
export interface CloseSessionRequest {
  session_id: string;
}
export interface EncryptFileRequest {
  session_id: string;
  input_path: string;
  output_path?: string;
}
export interface EncryptFileResponse {
  output_path: string;
  vault_id: string;
  file_id: string;
  plaintext_size: number;
  encrypted_size: number;
}
export interface DecryptFileRequest {
  session_id: string;
  input_path: string;
  output_path?: string;
}
export interface DecryptFileResponse {
  output_path: string;
  vault_id: string;
  file_id: string;
  plaintext_size: number;
}
export interface PreparePreviewRequest {
  session_id: string;
  input_path: string;
}
export interface PreparePreviewResponse {
  temp_path: string;
  vault_id: string;
  file_id: string;
  plaintext_size: number;
}
export interface CleanupPreviewRequest {
  temp_path: string;
}
export interface GetAuditLogRequest {
  limit?: number;
}
export interface AuditLogEvent {
  timestamp_ms: number;
  event_type: string;
  status: string;
  vault_id: string | null;
  media_id: number | null;
  source_path: string | null;
  target_path: string | null;
  message: string | null;
}
export interface AuditLog {
  events: AuditLogEvent[];
  pending_cleanup_count: number;
}
export interface RunCleanupNowResponse {
  cleanedCount: number;
  retainedCount: number;
  deferredLockedVaults: number;
}
export interface ToggleEncryptionRequest {
  session_id: string;
  media_id: number;
  encrypt: boolean;
  location: 'in_place' | 'app_data';
  source_handling: 'delete_source' | 'keep_source';
}
export interface ToggleEncryptionResponse {
  media: MediaItem;
  sourcesRemoved: number;
  sourcesRetained: number;
  sourcesPendingCleanup: number;
  sourcesManagedByStore: number;
  /** Shared files this session could not decrypt, left as they were. */
  resourcesSkipped: number;
  pendingCleanupTasks: number;
}
export interface FileNameConfig {
  prefix: string;
  suffix: string;
}
export interface FileNameConfigView {
  current: FileNameConfig;
  default: FileNameConfig;
}
export interface AutoLockConfig {
  onSleepOrScreenLock: boolean;
  idleMinutes: number | null;
  panicShortcut: string | null;
}
export interface OpenWorkspaceRequest {
  password: string;
}
export interface OpenWorkspaceResult {
  session_id: string;
  vault_id: string;
  label: string | null;
  created_at_ms: number;
  is_new: boolean;
  is_ephemeral: boolean;
  expires_in_secs: number;
  protocol_version: number;
  is_collision: boolean;
  collision_count: number;
  older_vault_ids: string[];
}
export interface CloseWorkspaceRequest {
  session_id: string;
}
export interface SetWorkspaceLabelRequest {
  session_id: string;
  label: string | null;
}
export interface PromoteWorkspaceRequest {
  session_id: string;
}
export interface ExportKeyringRequest {
  output_path: string;
}
export interface ExportKeyringResult {
  output_path: string;
  claimed_count: number;
  slot_count: number;
}
export interface ImportKeyringRequest {
  input_path: string;
  password: string;
}
export interface KeyringImportReport {
  keyring_path: string;
  slot_count: number;
  claimed_count_after: number;
  added: { source_slot: number; target_slot: number }[];
  refreshed: { source_slot: number; target_slot: number; vault_id: string }[];
  collisions: unknown[];
  no_space: number[];
  password_matched_source: boolean;
}
export interface ExportRecoveryPackageRequest {
  session_id: string;
  output_path: string;
  recovery_key?: string | null;
}
export interface ExportRecoveryPackageOutcome {
  output_path: string;
  vault_id: string;
  package_version: number;
  generated_recovery_key: string | null;
}
export interface InspectRecoveryPackageRequest {
  input_path: string;
}
export interface RecoveryPackageInfo {
  version: number;
  vault_id: string;
  label: string | null;
  created_at_ms: number;
  suite_id: number;
}
export interface RestoreRecoveryPackageRequest {
  input_path: string;
  recovery_key: string;
  new_password: string;
}
export interface RestoreRecoveryOutcome {
  vault_id: string;
  keyring_path: string;
  target_slot: number;
  package_version: number;
  password_collides_existing: boolean;
  replaced_existing_slot: boolean;
}
export interface ChangeWorkspacePasswordRequest {
  current_password: string;
  new_password: string;
  vault_id: string;
}
export interface ChangePasswordOutcome {
  vault_id: string;
  target_slot: number;
  password_collides_existing: boolean;
}
export interface RecoveryGateStatus {
  stale: boolean;
  known_vault_count: number;
  last_export_at_ms: number | null;
  holds_media: boolean;
}
export interface ExportRecoveryBundleRequest {
  data_path: string;
}
export interface ExportBundleResult {
  data_path: string;
  key_id: string;
  recovery_generation: number;
  vault_count: number;
  recovery_code: string;
  retires_previous: boolean;
}
export interface FinishRecoveryBundleRequest {
  data_path: string;
  recovery_code: string;
  key_path?: string | null;
}
export interface FinishBundleResult {
  retired_previous: boolean;
}
export interface InspectRecoveryBundleRequest {
  data_path: string;
}
export interface RecoveryBundleInfo {
  version: number;
  key_id: string;
  recovery_generation: number;
  created_at_ms: number;
  vault_count: number;
}
export interface OpenRecoverySessionRequest {
  data_path: string;
  recovery_code: string;
  key_path?: string | null;
}
export interface RecoveryItemView {
  vault_id: string;
  label: string | null;
  created_at_ms: number;
  present_locally: boolean;
  /** Live items of the vault in the library; null when they could not be counted. */
  encrypted_file_count: number | null;
}
export interface OpenRecoverySessionResult {
  session_id: string;
  key_id: string;
  recovery_generation: number;
  items: RecoveryItemView[];
}
export interface RecoverySessionRequest {
  session_id: string;
}
export interface ApplyRecoveryVaultRequest {
  session_id: string;
  vault_id: string;
  new_password: string;
}
export interface InstallEntryOutcome {
  vault_id: string;
  target_slot: number;
  replaced_existing_slot: boolean;
  password_collides_existing: boolean;
}
export interface DeleteWorkspaceRequest {
  session_id: string;
  vault_id: string;
}
export interface DeleteWorkspaceOutcome {
  vault_id: string;
  released_slot: number | null;
}

// ---- players ---------------------------------------------------------------------------------

export interface SessionMediaRequest {
  session_id: string;
  media_id: number;
}
export interface PlayerInstanceRequest {
  instance_id: string;
}
export type PlayerControlCommand =
  | { type: 'play' }
  | { type: 'pause' }
  | { type: 'toggle_pause' }
  | { type: 'seek'; seconds: number }
  | { type: 'stop' };
export interface PlayerControlRequest {
  instance_id: string;
  command: PlayerControlCommand;
}
export interface PlayerInstanceMeta {
  instanceId: string;
  sessionId: string;
  mediaId: number;
  mediaName: string;
  status: 'opening' | 'playing' | 'closed' | 'failed';
  createdAtMs: number;
  expiresAtMs: number;
}
export interface WindowStream {
  streamId: string;
  url: string;
  contentType: string;
  totalBytes: number;
  expiresAtMs: number;
}

// ---- sharing ---------------------------------------------------------------------------------

export interface ServerStatus {
  running: boolean;
  port?: number;
  fingerprintSha256?: string;
  lanIp?: string;
}
export interface WebdavStatus {
  running: boolean;
  port?: number;
  lanIp?: string;
  url?: string;
}
export interface DeviceCapabilities {
  canBrowse: boolean;
  canUnlock: boolean;
  canSync: boolean;
  allowedVaultIds?: string[];
}
export interface DeviceSummary {
  deviceId: string;
  name: string;
  status: 'pending' | 'trusted' | 'revoked';
  caps: DeviceCapabilities;
  enrolledAtMs: number;
  lastSeenMs: number | null;
}
export interface EnrollmentQr {
  host: string;
  port: number;
  certSha256: string;
  enrollKey: string;
  pairingCode: string;
  serverName: string;
  expiresAtMs: number;
  pairingLink: string;
  qrSvg: string;
}
export interface CompleteEnrollmentRequest {
  enrollmentId: string;
  pairingCode: string;
  deviceName: string;
  publicKeyB64: string;
}
export interface DeviceIdRequest {
  deviceId: string;
}
export interface RenameDeviceRequest {
  deviceId: string;
  name: string;
}
export interface SetDeviceCapsRequest {
  deviceId: string;
  caps: DeviceCapabilities;
}

// ---- diagnostics -----------------------------------------------------------------------------

export interface LogFileSummary {
  name: string;
  sizeBytes: number;
  modifiedAtMs: number;
}
export interface LogOverview {
  generatedAtMs: number;
  appVersion: string;
  environment: string;
  system: Record<string, string>;
  logDir: string;
  retentionPolicy: Record<string, unknown>;
  files: LogFileSummary[];
  corePreview: string;
  webviewPreview: string;
}
export interface ExportedLogReport {
  generatedAtMs: number;
  appVersion: string;
  environment: string;
  system: Record<string, string>;
  retentionPolicy: Record<string, unknown>;
  files: (LogFileSummary & { content: string })[];
}
export interface ExportLogsRequest {
  destinationPath: string;
}
export interface ExportLogsResult {
  savedPath: string;
  fileCount: number;
  generatedAtMs: number;
}
export interface FrontendBootErrorPayload {
  diagnosticId: string;
  phase: string;
  message: string;
  errorName?: string;
  stack?: string;
  filename?: string;
  lineNo?: number;
  columnNo?: number;
  userAgent?: string;
  location?: string;
}
export interface FrontendBootErrorResult {
  diagnosticId: string;
  logDir: string;
  recordedAtMs: number;
}
export interface FeedbackReceipt {
  feedbackId: string | null;
}
export interface FeedbackInput {
  message: string;
  email?: string;
  appVersion?: string;
  osInfo?: string;
  userAgent?: string;
  submittedAt?: string;
}

/** One frame of a video's preview strip: its file under the covers folder and its time. */
export interface StripFrame {
  rel: string;
  timeMs?: number;
  time_ms?: number;
}

/** What emptying the trash would delete. */
export interface EmptyTrashPreview {
  count: number;
  totalBytes: number;
  encryptedCount: number;
}

/** A moment of a video whose preview frame matches a search better than its cover. */
export interface FrameHit {
  id: number;
  rel: string;
  timeMs: number;
}
/** Plain copies of a vault item kept as backups, and the devices holding them. */
export interface PlaintextCopies {
  count: number;
  devices: string[];
}

/** What the delete-safety audit found: trash rows and files, orphans, pending clean-ups, and
 *  the audit log's events by kind. */
export interface DeleteSafetyAudit {
  trashedRows: number;
  trashFilesOnDisk: number;
  orphanSidecars: number;
  orphanTrashFiles: number;
  pendingCleanupTasks: number;
  auditEventCounts: Record<string, number>;
}

/** An item that was not copied, and why (the core's own words). */
export interface MediaCopyNote {
  mediaId: number;
  name: string;
  reason: string;
}
export interface MediaExportReport {
  exported: string[];
  failures: MediaCopyNote[];
}
export interface MediaBackupReport {
  endpointLabel: string;
  copied: { mediaId: number; name: string; byteSize: number }[];
  skipped: MediaCopyNote[];
  failures: MediaCopyNote[];
}

// ---- answers of single actions ---------------------------------------------------------------

/** Files added one by one: how many were taken, and what the follow-up work (covers, frames) did. */
/** Media files a folder scan left out, by extension (lower case, without the dot). */
export interface UnsupportedFiles {
  extension: string;
  count: number;
}
/** What a folder scan found in the folder: the import itself runs on under `task_id`. */
export interface FolderScanResult {
  task_id: string;
  /** Regular files met, importable or not. */
  total_files: number;
  /** Of those, files the library already holds. */
  existing_files: number;
  /** Folders met, the root included: 0 when the path is missing or is not a folder. */
  total_dirs: number;
  new_files: number;
  new_dirs: number;
  /** Nothing new: no task runs and its status answers null. */
  nothing_to_import: boolean;
  unsupported: UnsupportedFiles[];
}
export interface AddMediasReport {
  processing: { cancelled: boolean; failed_count: number; skipped_count: number; error: string | null };
  requested_count: number;
  imported_count: number;
  skipped_count: number;
  failed_count: number;
}
/** What a typed or pasted path names ("~" expanded). */
export interface PathProbe {
  input: string;
  path: string;
  kind: 'file' | 'directory' | 'missing' | 'denied' | 'not_absolute';
  size: number | null;
}
/** An item moved to the app trash and where its file was. */
export interface TrashedMedia {
  id: number;
  localPath: string;
}
export interface EmptyTrashReport {
  deleted: number[];
  kept: { id: number; name: string; reason: 'error' | 'trash_refused' | 'copies_offline'; detail: string }[];
}
export type ResourceRemoval = 'shared' | 'choose' | 'library';
/** A cover taken from a video moment: done, or refused because the item has a cover file already. */
export type CaptureCoverResult =
  | { status: 'done'; item: MediaItem; old_file_kept: boolean }
  | { status: 'cover_exists'; removal: ResourceRemoval };
export interface ExtractSubtitlesReport {
  attached: number;
  alreadyAttached: number;
  empty: number;
}
export interface EmbedSubtitlesReport {
  skippedDuplicates: number;
  /** True when the original was rewritten in place, false when a subtitled copy was attached. */
  replaced: boolean;
}
export interface RenameEncryptedReport {
  /** True when some files were left to be renamed on a later start. */
  skipped: boolean;
}
