// Every command of the core, once: its name, its arguments and its answer. Screens and the
// store call these functions and never spell a command name themselves.
import { callRaw } from './bridge';
import { mapError, type CoreError } from './errors';
import { logCommandFailure } from './log';
import type {
  AppCapabilities, ApplyRecoveryVaultRequest, AuditLog, AutoLockConfig, ChangePasswordOutcome, ChangeWorkspacePasswordRequest,
  CleanupPreviewRequest, ClientIdentity, CloseSessionRequest, CloseWorkspaceRequest, Collection, CompleteEnrollmentRequest,
  DecryptFileRequest, DecryptFileResponse, DeleteWorkspaceOutcome, DeleteWorkspaceRequest, DeviceIdRequest, DeviceSummary,
  E2eCapabilities, EmbeddedSubtitle, EmptyTrashPreview, EncryptFileRequest, EncryptFileResponse, EnrollmentQr, ExportBundleResult,
  ExportKeyringRequest, ExportKeyringResult, ExportLogsRequest, ExportLogsResult, ExportRecoveryBundleRequest, ExportRecoveryPackageOutcome,
  ExportRecoveryPackageRequest, ExportedLogReport, FeedbackInput, FfmpegStatus, FileEntry, FileNameConfig,
  FileNameConfigView, FinishBundleResult, FinishRecoveryBundleRequest, FolderActionPreview, FolderNode, FrontendBootErrorPayload,
  FrontendBootErrorResult, GenerationProgress, GetAuditLogRequest, CaptureHistogram, IdentityStrategy,
  ImportKeyringRequest, ImportProgress, InspectRecoveryBundleRequest, InspectRecoveryPackageRequest, InstallEntryOutcome,
  KeyringImportReport, LibraryExportReport, LibrariesView, LibraryInfo, LogOverview, MediaCriteria, MediaDetail,
  MediaItem, MediaResource, MergeReport, ModelSource, NoArgs, OpenRecoverySessionRequest,
  DeleteSafetyAudit, MediaBackupReport, MediaExportReport, DuplicateGroup, FrameHit, PlaintextCopies, LibraryCheckup, MediaClaimReport, ResourceSuggestion, SingleCopySummary, SuggestionGroup,
  OpenRecoverySessionResult, OpenWorkspaceRequest, OpenWorkspaceResult, OtherChannel, OtherChannelSnapshot, PlaybackPosition,
  PlayerControlRequest, PlayerInstanceMeta, PlayerInstanceRequest, PreparePreviewRequest, PreparePreviewResponse, Progress,
  PromoteWorkspaceRequest, RecoveryBundleInfo, RecoveryGateStatus, RecoveryPackageInfo, RecoverySessionRequest, RenameDeviceRequest,
  ReplaceFlag, ReplaceReport, ResourceRole, RestoreRecoveryOutcome, RestoreRecoveryPackageRequest, RunCleanupNowResponse,
  SearchSuggestion, SemanticStatus, ServerStatus, SessionMediaRequest, SessionStatus, SetDeviceCapsRequest,
  SetWorkspaceLabelRequest, SnapshotInfo, SpeechModel, SpeechStatus, StartupFailure, StorageEndpoint,
  StripFrame, SubtitleTrack, SystemFont, TrackChoice, TagDetail, TagFacet, ToggleEncryptionRequest, ToggleEncryptionResponse,
  Volume, WebdavStatus, WindowStream,
  AddMediasReport, CaptureCoverResult, CollectionAdded, EmbedSubtitlesReport, EmptyTrashReport, ExtractSubtitlesReport,
  FeedbackReceipt, FolderDeleteStarted, FolderScanResult, FolderRelocated, FolderRemoved, MediaTagSummary, ModelImportReport, PathProbe,
  RenameEncryptedReport, StorageEndpointView, TrashedMedia,
} from './types';

/** How a command fails: an ApiError object or a plain message. */
export type FailureShape = 'api' | 'msg';

/** A command without arguments is called with none. */
type ArgsOf<A> = [A] extends [NoArgs] ? [] : [args: A];

export interface CommandFn<A, R> {
  (...args: ArgsOf<A>): Promise<R>;
  readonly commandName: string;
  readonly failure: FailureShape;
}

/** Observers of every call (the store uses it to route VAULT_LOCKED to the unlock dialog). */
type FailureObserver = (error: CoreError) => void;
const failureObservers = new Set<FailureObserver>();
export function onCommandFailure(fn: FailureObserver): () => void {
  failureObservers.add(fn);
  return () => failureObservers.delete(fn);
}

function command<A, R>(name: string, failure: FailureShape): CommandFn<A, R> {
  const fn = async (...args: ArgsOf<A>): Promise<R> => {
    try {
      return (await callRaw(name, (args[0] ?? {}) as Record<string, unknown>)) as R;
    } catch (raw) {
      const err = mapError(name, raw);
      // Every failure is logged once here, with its command, before any screen shows it.
      logCommandFailure(err);
      for (const o of failureObservers) o(err);
      throw err;
    }
  };
  return Object.assign(fn, { commandName: name, failure });
}

/** Argument lists shared by the listing commands. */
export interface MediaScope {
  criteria?: MediaCriteria;
  deletedOnly?: boolean;
  showProtectedItems?: boolean;
  containerId?: number;
  collectionId?: number;
}

/** #1 sync, fails with a message */
export const getAppCapabilities = command<NoArgs, AppCapabilities>('get_app_capabilities', 'msg');
/** #2 sync, fails with a message */
export const getThumbnailCacheDir = command<NoArgs, string>('get_thumbnail_cache_dir', 'msg');
/** #3 sync, fails with a message */
export const getClientIdentity = command<NoArgs, ClientIdentity>('get_client_identity', 'msg');
/** #4 sync, fails with a message */
export const appUpgradeGetBackupDir = command<NoArgs, string>('app_upgrade_get_backup_dir', 'msg');
/** #5 sync, fails with a message */
export const listSystemFonts = command<NoArgs, SystemFont[]>('list_system_fonts', 'msg');
/** #6 sync, fails with a message */
export const settingsMigrateLegacyFiles = command<NoArgs, null>('settings_migrate_legacy_files', 'msg');
/** #7 sync, fails with a message */
export const appStartupFailure = command<NoArgs, StartupFailure | null>('app_startup_failure', 'msg');
/** #8 sync, fails with a message */
export const maintenanceStatus = command<NoArgs, Progress | null>('maintenance_status', 'msg');
/** #9 async, fails with a message */
export const appPrepareUpdateInstall = command<NoArgs, null>('app_prepare_update_install', 'msg');
/** #10 async, fails with an ApiError */
export const libraryExport = command<{ destination: string; includeVaultRows: boolean }, LibraryExportReport>('library_export', 'api');
/** #11 async, fails with an ApiError */
export const libraryInspectSnapshot = command<{ path: string }, SnapshotInfo>('library_inspect_snapshot', 'api');
/** #12 async, fails with an ApiError */
export const libraryImportReplace = command<{ path: string }, ReplaceReport>('library_import_replace', 'api');
/** #13 async, fails with an ApiError */
export const libraryImportMerge = command<{ path: string }, MergeReport>('library_import_merge', 'api');
/** #14 async, fails with an ApiError */
export const libraryDetectOtherChannels = command<NoArgs, OtherChannel[]>('library_detect_other_channels', 'api');
/** #15 async, fails with an ApiError */
export const librarySnapshotOtherChannel = command<{ identifier: string }, OtherChannelSnapshot>('library_snapshot_other_channel', 'api');
/** #16 async, fails with an ApiError */
export const libraryExportEverything = command<NoArgs, LibraryExportReport>('library_export_everything', 'api');
/** #17 async, fails with an ApiError */
export const librariesList = command<NoArgs, LibrariesView>('libraries_list', 'api');
/** #18 async, fails with an ApiError */
export const librariesCreate = command<{ name: string }, LibraryInfo>('libraries_create', 'api');
/** #19 async, fails with an ApiError */
export const librariesRename = command<{ id: string; name: string }, null>('libraries_rename', 'api');
/** #20 async, fails with an ApiError */
export const librariesSwitch = command<{ id: string }, null>('libraries_switch', 'api');
/** #21 async, fails with an ApiError */
export const librariesSetHidden = command<{ id: string; hidden: boolean }, null>('libraries_set_hidden', 'api');
/** #22 async, fails with an ApiError */
export const librariesDelete = command<{ id: string; moveTo?: string }, null>('libraries_delete', 'api');
/** #23 sync, fails with a message */
export const logsGetOverview = command<NoArgs, LogOverview>('logs_get_overview', 'msg');
/** #24 sync, fails with a message */
export const logsBuildReport = command<NoArgs, ExportedLogReport>('logs_build_report', 'msg');
/** #25 sync, fails with a message */
export const logsExportReport = command<{ request: ExportLogsRequest }, ExportLogsResult>('logs_export_report', 'msg');
/** #26 async, fails with a message */
export const logsUploadReport = command<NoArgs, ExportedLogReport>('logs_upload_report', 'msg');
/** #27 sync, fails with a message */
export const recordFrontendBootError = command<{ payload: FrontendBootErrorPayload }, FrontendBootErrorResult>('record_frontend_boot_error', 'msg');
/** #28 async, fails with a message */
export const feedbackSubmit = command<{ input: FeedbackInput }, FeedbackReceipt>('feedback_submit', 'msg');
/** #29 sync, fails with a message */
export const setTelemetryConsent = command<{ crash: boolean; analytics: boolean }, null>('set_telemetry_consent', 'msg');
/** #30 sync, fails with a message */
export const telemetryTrackEvent = command<{ name: string; props?: unknown }, null>('telemetry_track_event', 'msg');
/** #31 sync, fails with a message */
export const e2eGetCapabilities = command<NoArgs, E2eCapabilities>('e2e_get_capabilities', 'msg');
/** #32 sync, fails with a message */
export const e2eSessionStatus = command<{ sessionId: string }, SessionStatus>('e2e_session_status', 'msg');
/** #33 sync, fails with a message */
export const e2eActiveSession = command<NoArgs, SessionStatus | null>('e2e_active_session', 'msg');
/** #34 sync, fails with a message */
export const e2eCloseSession = command<{ request: CloseSessionRequest }, boolean>('e2e_close_session', 'msg');
/** #35 sync, fails with a message */
export const e2eEncryptFile = command<{ request: EncryptFileRequest }, EncryptFileResponse>('e2e_encrypt_file', 'msg');
/** #36 sync, fails with a message */
export const e2eDecryptFile = command<{ request: DecryptFileRequest }, DecryptFileResponse>('e2e_decrypt_file', 'msg');
/** #37 sync, fails with a message */
export const e2ePreparePreview = command<{ request: PreparePreviewRequest }, PreparePreviewResponse>('e2e_prepare_preview', 'msg');
/** #38 sync, fails with a message */
export const e2eCleanupPreview = command<{ request: CleanupPreviewRequest }, boolean>('e2e_cleanup_preview', 'msg');
/** #39 sync, fails with a message */
export const e2eGetAuditLog = command<{ request: GetAuditLogRequest }, AuditLog>('e2e_get_audit_log', 'msg');
/** #40 sync, fails with a message */
export const e2eRunCleanupNow = command<NoArgs, RunCleanupNowResponse>('e2e_run_cleanup_now', 'msg');
/** #41 async, fails with a message */
export const e2eToggleMediaEncryption = command<{ request: ToggleEncryptionRequest }, ToggleEncryptionResponse>('e2e_toggle_media_encryption', 'msg');
/** #42 sync, fails with a message */
export const e2eGetFileNameConfig = command<NoArgs, FileNameConfigView>('e2e_get_file_name_config', 'msg');
/** #43 async, fails with a message */
export const e2eRenameEncryptedFiles = command<{ config: FileNameConfig }, RenameEncryptedReport>('e2e_rename_encrypted_files', 'msg');
/** #44 sync, fails with a message */
export const e2eGetAutoLock = command<NoArgs, AutoLockConfig>('e2e_get_auto_lock', 'msg');
/** #45 sync, fails with a message */
export const e2eSetAutoLock = command<{ config: AutoLockConfig }, null>('e2e_set_auto_lock', 'msg');
/** #46 sync, fails with a message */
export const e2eAutoLockKeepalive = command<NoArgs, null>('e2e_auto_lock_keepalive', 'msg');
/** #47 sync, fails with a message */
export const e2eOpenWorkspace = command<{ request: OpenWorkspaceRequest }, OpenWorkspaceResult>('e2e_open_workspace', 'msg');
/** #48 sync, fails with a message */
export const e2eCloseWorkspace = command<{ request: CloseWorkspaceRequest }, boolean>('e2e_close_workspace', 'msg');
/** #49 sync, fails with a message */
export const e2eSetWorkspaceLabel = command<{ request: SetWorkspaceLabelRequest }, null>('e2e_set_workspace_label', 'msg');
/** #50 sync, fails with a message */
export const e2ePromoteWorkspace = command<{ request: PromoteWorkspaceRequest }, boolean>('e2e_promote_workspace', 'msg');
/** #51 sync, fails with a message */
export const e2eExportMultiVaultKeyring = command<{ request: ExportKeyringRequest }, ExportKeyringResult>('e2e_export_multi_vault_keyring', 'msg');
/** #52 sync, fails with a message */
export const e2eImportMultiVaultKeyring = command<{ request: ImportKeyringRequest }, KeyringImportReport>('e2e_import_multi_vault_keyring', 'msg');
/** #53 sync, fails with a message */
export const e2eExportRecoveryPackage = command<{ request: ExportRecoveryPackageRequest }, ExportRecoveryPackageOutcome>('e2e_export_recovery_package', 'msg');
/** #54 sync, fails with a message */
export const e2eInspectRecoveryPackage = command<{ request: InspectRecoveryPackageRequest }, RecoveryPackageInfo>('e2e_inspect_recovery_package', 'msg');
/** #55 sync, fails with a message */
export const e2eRestoreRecoveryPackage = command<{ request: RestoreRecoveryPackageRequest }, RestoreRecoveryOutcome>('e2e_restore_recovery_package', 'msg');
/** #56 sync, fails with a message */
export const e2eChangeWorkspacePassword = command<{ request: ChangeWorkspacePasswordRequest }, ChangePasswordOutcome>('e2e_change_workspace_password', 'msg');
/** #57 async, fails with a message */
export const e2eRecoveryGateStatus = command<NoArgs, RecoveryGateStatus>('e2e_recovery_gate_status', 'msg');
/** #58 sync, fails with a message */
export const e2eExportRecoveryBundle = command<{ request: ExportRecoveryBundleRequest }, ExportBundleResult>('e2e_export_recovery_bundle', 'msg');
/** #59 sync, fails with a message */
export const e2eFinishRecoveryBundle = command<{ request: FinishRecoveryBundleRequest }, FinishBundleResult>('e2e_finish_recovery_bundle', 'msg');
/** #60 sync, fails with a message */
export const e2eInspectRecoveryBundle = command<{ request: InspectRecoveryBundleRequest }, RecoveryBundleInfo>('e2e_inspect_recovery_bundle', 'msg');
/** #61 async, fails with a message */
export const e2eOpenRecoverySession = command<{ request: OpenRecoverySessionRequest }, OpenRecoverySessionResult>('e2e_open_recovery_session', 'msg');
/** #62 sync, fails with a message */
export const e2eCloseRecoverySession = command<{ request: RecoverySessionRequest }, boolean>('e2e_close_recovery_session', 'msg');
/** #63 sync, fails with a message */
export const e2eApplyRecoveryVault = command<{ request: ApplyRecoveryVaultRequest }, InstallEntryOutcome>('e2e_apply_recovery_vault', 'msg');
/** #64 async, fails with a message */
export const e2eDeleteWorkspace = command<{ request: DeleteWorkspaceRequest }, DeleteWorkspaceOutcome>('e2e_delete_workspace', 'msg');
/** #65 async, fails with a message */
export const playerOpen = command<{ request: SessionMediaRequest }, { instance: PlayerInstanceMeta }>('player_open', 'msg');
/** #66 async, fails with a message */
export const playerClose = command<{ request: PlayerInstanceRequest }, boolean>('player_close', 'msg');
/** #67 sync, fails with a message */
export const playerList = command<NoArgs, PlayerInstanceMeta[]>('player_list', 'msg');
/** #68 async, fails with a message */
export const playerControl = command<{ request: PlayerControlRequest }, boolean>('player_control', 'msg');
/** #69 sync, fails with a message */
export const playerEngineName = command<NoArgs, string | null>('player_engine_name', 'msg');
/** #70 sync, fails with a message */
export const libServerStatus = command<NoArgs, ServerStatus>('lib_server_status', 'msg');
/** #71 sync, fails with a message */
export const libServerStart = command<NoArgs, ServerStatus>('lib_server_start', 'msg');
/** #72 sync, fails with a message */
export const libServerStop = command<NoArgs, null>('lib_server_stop', 'msg');
/** #73 sync, fails with a message */
export const libServerListDevices = command<NoArgs, DeviceSummary[]>('lib_server_list_devices', 'msg');
/** #74 sync, fails with a message */
export const libServerBeginEnrollment = command<NoArgs, EnrollmentQr>('lib_server_begin_enrollment', 'msg');
/** #75 sync, fails with a message */
export const libServerCompleteEnrollment = command<{ request: CompleteEnrollmentRequest }, DeviceSummary>('lib_server_complete_enrollment', 'msg');
/** #76 sync, fails with a message */
export const libServerApproveDevice = command<{ request: DeviceIdRequest }, boolean>('lib_server_approve_device', 'msg');
/** #77 sync, fails with a message */
export const libServerRevokeDevice = command<{ request: DeviceIdRequest }, boolean>('lib_server_revoke_device', 'msg');
/** #78 sync, fails with a message */
export const libServerRenameDevice = command<{ request: RenameDeviceRequest }, boolean>('lib_server_rename_device', 'msg');
/** #79 sync, fails with a message */
export const libServerSetDeviceCaps = command<{ request: SetDeviceCapsRequest }, boolean>('lib_server_set_device_caps', 'msg');
/** #80 sync, fails with a message */
export const lanWebdavStatus = command<NoArgs, WebdavStatus>('lan_webdav_status', 'msg');
/** #81 sync, fails with a message */
export const lanWebdavStart = command<NoArgs, WebdavStatus>('lan_webdav_start', 'msg');
/** #82 sync, fails with a message */
export const lanWebdavStop = command<NoArgs, null>('lan_webdav_stop', 'msg');
/** #83 sync, fails with a message */
export const listFilesV3 = command<{ path: string }, FileEntry[]>('list_files_v3', 'msg');
/** #84 async, fails with an ApiError */
export const addFolderV2 = command<{ rootPath: string; excludePaths?: string[] }, FolderScanResult>('add_folder_v2', 'api');
/** #85 sync, fails with a message */
export const importTaskStatus = command<{ taskId: string }, ImportProgress | null>('import_task_status', 'msg');
/** #86 sync, fails with a message */
export const stopImportTask = command<{ taskId: string }, boolean>('stop_import_task', 'msg');
/** #87 async, fails with an ApiError */
export const addMedias = command<{ paths: string[]; taskId?: string }, AddMediasReport>('add_medias', 'api');
/** #88 async, fails with an ApiError */
export const probeResourcePaths = command<{ paths: string[] }, PathProbe[]>('probe_resource_paths', 'api');
/** #89 async, fails with an ApiError */
export const attachMediaResource = command<{ assetId: number; path: string; role?: ResourceRole; sessionId?: string }, MediaItem>('attach_media_resource', 'api');
/** #90 async, fails with an ApiError */
export const restoreFromTrash = command<{ mediaIds: number[]; folderIds: number[] }, null>('restore_from_trash', 'api');
/** #91 async, fails with an ApiError */
export const findAll = command<{ deletedOnly?: boolean; rootsOnly?: boolean; showProtectedItems?: boolean }, FolderNode[]>('find_all', 'api');
/** #92 async, fails with an ApiError */
export const deleteFolderV2 = command<{ id: number }, FolderDeleteStarted>('delete_folder_v2', 'api');
/** #93 async, fails with an ApiError */
export const previewFolderAction = command<{ id: number }, FolderActionPreview>('preview_folder_action', 'api');
/** #94 async, fails with an ApiError */
export const removeFolderFromLibrary = command<{ id: number; confirmEncrypted?: boolean }, FolderRemoved>('remove_folder_from_library', 'api');
/** #95 async, fails with an ApiError */
export const restoreFolders = command<{ ids: number[] }, null>('restore_folders', 'api');
/** #96 async, fails with an ApiError */
export const restoreFolderTree = command<{ id: number }, null>('restore_folder_tree', 'api');
/** #97 async, fails with an ApiError */
export const relocateFolder = command<{ id: number; dir: string }, FolderRelocated>('relocate_folder', 'api');
/** #98 async, fails with an ApiError */
export const renameFolder = command<{ id: number; name: string }, FolderRelocated>('rename_folder', 'api');
/** #99 async, fails with an ApiError */
export const suggestFolderLocation = command<{ id: number }, string | null>('suggest_folder_location', 'api');
/** #100 async, fails with an ApiError */
export const countMedias = command<{ mediaType?: number; criteria?: MediaCriteria; deletedOnly?: boolean; showProtectedItems?: boolean; containerId?: number; collectionId?: number }, number>('count_medias', 'api');
/** #101 async, fails with an ApiError */
export const countHiddenOfflineMedia = command<{ mediaType?: number; criteria?: MediaCriteria; deletedOnly?: boolean; showProtectedItems?: boolean; containerId?: number; collectionId?: number }, number>('count_hidden_offline_media', 'api');
/** #102 async, fails with an ApiError */
export const mediaCaptureHistogram = command<{ criteria?: MediaCriteria; deletedOnly?: boolean; showProtectedItems?: boolean; containerId?: number; collectionId?: number }, CaptureHistogram>('media_capture_histogram', 'api');
/** #103 async, fails with an ApiError */
export const singleCopySummary = command<NoArgs, SingleCopySummary>('single_copy_summary', 'api');
/** #104 async, fails with an ApiError */
export const listMedias = command<{ offset?: number; limit?: number; criteria?: MediaCriteria; deletedOnly?: boolean; showProtectedItems?: boolean; containerId?: number; collectionId?: number; sortBy?: string; sortDir?: string }, MediaItem[]>('list_medias', 'api');
/** #105 async, fails with an ApiError */
export const listMediaTags = command<{ showProtectedItems?: boolean }, MediaTagSummary[]>('list_media_tags', 'api');
/** #106 async, fails with an ApiError */
export const exportMediaCopies = command<{ mediaIds: number[]; targetDir: string; sessionId?: string }, MediaExportReport>('export_media_copies', 'api');
/** #107 async, fails with an ApiError */
export const exportMediaResource = command<{ mediaId: number; resourceId: number; targetDir: string; sessionId?: string }, MediaExportReport>('export_media_resource', 'api');
/** #108 async, fails with an ApiError */
export const backupMediaCopies = command<{ mediaIds: number[]; targetDir: string }, MediaBackupReport>('backup_media_copies', 'api');
/** #109 async, fails with an ApiError */
export const claimBackupCopies = command<{ targetDir: string }, MediaClaimReport>('claim_backup_copies', 'api');
/** #110 async, fails with an ApiError */
export const plaintextBackupCopies = command<{ mediaId: number }, PlaintextCopies>('plaintext_backup_copies', 'api');
/** #111 async, fails with an ApiError */
export const listStorageEndpoints = command<NoArgs, StorageEndpoint[]>('list_storage_endpoints', 'api');
/** #112 async, fails with an ApiError */
export const relocateStorageEndpoint = command<{ endpointId: number; dir: string }, StorageEndpointView>('relocate_storage_endpoint', 'api');
/** #113 async, fails with an ApiError */
export const createManualMedia = command<{ title: string; fileType: number; description?: string }, MediaItem>('create_manual_media', 'api');
/** #114 async, fails with an ApiError */
export const updateMediaRating = command<{ id: number; rating: number }, MediaItem>('update_media_rating', 'api');
/** #115 async, fails with an ApiError */
export const renameMedia = command<{ id: number; title?: string }, MediaItem>('rename_media', 'api');
/** #116 async, fails with an ApiError */
export const updateMediaDescription = command<{ id: number; description?: string }, MediaItem>('update_media_description', 'api');
/** #117 async, fails with an ApiError */
export const mergeMediaItems = command<{ mediaIds: number[] }, MediaItem>('merge_media_items', 'api');
/** #118 async, fails with an ApiError */
export const splitMediaResource = command<{ resourceId: number }, MediaItem>('split_media_resource', 'api');
/** #119 async, fails with an ApiError */
export const detachMediaResource = command<{ resourceId: number }, MediaItem>('detach_media_resource', 'api');
/** #120 async, fails with an ApiError */
export const trashMediaResource = command<{ resourceId: number }, MediaItem>('trash_media_resource', 'api');
/** #121 async, fails with an ApiError */
export const setPrimaryMediaResource = command<{ resourceId: number }, MediaItem>('set_primary_media_resource', 'api');
/** #122 async, fails with an ApiError */
export const updateMediaResourceRole = command<{ resourceId: number; role: ResourceRole }, MediaItem>('update_media_resource_role', 'api');
/** #123 async, fails with an ApiError */
export const listMediaSubtitles = command<{ mediaId: number }, SubtitleTrack[]>('list_media_subtitles', 'api');
/** #124 async, fails with an ApiError */
export const ffmpegStatus = command<NoArgs, FfmpegStatus>('ffmpeg_status', 'api');
/** #125 async, fails with an ApiError */
export const ffmpegSetPath = command<{ path?: string }, FfmpegStatus>('ffmpeg_set_path', 'api');
/** #126 async, fails with an ApiError */
export const listEmbeddedSubtitles = command<{ mediaId: number; resourceId: number }, EmbeddedSubtitle[]>('list_embedded_subtitles', 'api');
/** #127 async, fails with an ApiError */
export const extractEmbeddedSubtitles = command<{ mediaId: number; resourceId: number; tracks: TrackChoice[]; sessionId?: string }, ExtractSubtitlesReport>('extract_embedded_subtitles', 'api');
/** #128 async, fails with an ApiError */
export const embedSubtitles = command<{ mediaId: number; resourceId: number; keepStreamIndexes: number[]; subtitleResourceIds: number[]; subtitlePaths: string[]; inPlace: boolean; sessionId?: string }, EmbedSubtitlesReport>('embed_subtitles', 'api');
/** #129 async, fails with an ApiError */
export const removeEmbeddedSubtitles = command<{ mediaId: number; resourceId: number; streamIndexes: number[] }, null>('remove_embedded_subtitles', 'api');
/** #130 async, fails with an ApiError */
export const generateSubtitles = command<{ mediaId: number; resourceId: number; model: SpeechModel; replace: boolean; sessionId?: string }, null>('generate_subtitles', 'api');
/** #131 sync, fails with an ApiError */
export const cancelSubtitleGeneration = command<NoArgs, null>('cancel_subtitle_generation', 'api');
/** #132 sync, fails with an ApiError */
export const subtitleGenerationStatus = command<NoArgs, GenerationProgress | null>('subtitle_generation_status', 'api');
/** #133 sync, fails with an ApiError */
export const aiSpeechStatus = command<NoArgs, SpeechStatus>('ai_speech_status', 'api');
/** #134 sync, fails with an ApiError */
export const aiSpeechInstall = command<{ model: SpeechModel; source?: ModelSource }, null>('ai_speech_install', 'api');
/** #135 async, fails with an ApiError */
export const aiSpeechImport = command<{ model: SpeechModel; paths: string[] }, ModelImportReport>('ai_speech_import', 'api');
/** #136 sync, fails with an ApiError */
export const aiSpeechCancelInstall = command<{ model: SpeechModel }, null>('ai_speech_cancel_install', 'api');
/** #137 sync, fails with an ApiError */
export const aiSpeechRemove = command<{ model: SpeechModel }, null>('ai_speech_remove', 'api');
/** #138 async, fails with an ApiError */
export const aiSemanticStatus = command<NoArgs, SemanticStatus>('ai_semantic_status', 'api');
/** #139 sync, fails with an ApiError */
export const aiSemanticInstall = command<{ source?: ModelSource }, null>('ai_semantic_install', 'api');
/** #140 async, fails with an ApiError */
export const aiSemanticImport = command<{ paths: string[] }, ModelImportReport>('ai_semantic_import', 'api');
/** #141 sync, fails with an ApiError */
export const aiSemanticCancelInstall = command<NoArgs, null>('ai_semantic_cancel_install', 'api');
/** #142 async, fails with an ApiError */
export const aiSemanticRemove = command<NoArgs, null>('ai_semantic_remove', 'api');
/** #143 async, fails with an ApiError */
export const aiSemanticFrameHits = command<{ query: string; ids: number[] }, FrameHit[]>('ai_semantic_frame_hits', 'api');
/** #144 async, fails with an ApiError */
export const listMediaResources = command<{ mediaId: number }, MediaResource[]>('list_media_resources', 'api');
/** #145 async, fails with an ApiError */
export const listMediaMergeCandidates = command<{ assetId: number; query?: string; limit: number }, MediaItem[]>('list_media_merge_candidates', 'api');
/** #146 async, fails with an ApiError */
export const suggestMediaResources = command<{ assetId: number }, ResourceSuggestion[]>('suggest_media_resources', 'api');
/** #147 async, fails with an ApiError */
export const listResourceSuggestionQueue = command<NoArgs, SuggestionGroup[]>('list_resource_suggestion_queue', 'api');
/** #148 async, fails with an ApiError */
export const getPlaybackPosition = command<{ assetId: number }, PlaybackPosition | null>('get_playback_position', 'api');
/** #149 async, fails with an ApiError */
export const savePlaybackPosition = command<{ assetId: number; positionMs: number; durationMs?: number }, null>('save_playback_position', 'api');
/** #150 async, fails with an ApiError */
export const clearPlaybackPosition = command<{ assetId: number }, null>('clear_playback_position', 'api');
/** #151 async, fails with an ApiError */
export const updateMediaResourceTitle = command<{ resourceId: number; title?: string }, string | null>('update_media_resource_title', 'api');
/** #152 async, fails with an ApiError */
export const updateMediaResourceRating = command<{ resourceId: number; rating: number }, number>('update_media_resource_rating', 'api');
/** #153 async, fails with an ApiError */
export const getMediaDetail = command<{ id: number }, MediaDetail>('get_media_detail', 'api');
/** #154 async, fails with an ApiError */
export const updateMediaPrivacy = command<{ id: number; isHidden: boolean; isEncrypted: boolean }, MediaItem>('update_media_privacy', 'api');
/** #155 async, fails with an ApiError */
export const updateMediaTags = command<{ id: number; tags: string[] }, MediaItem>('update_media_tags', 'api');
/** #156 async, fails with an ApiError */
export const renameMediaTag = command<{ fromTag: string; toTag: string; showProtectedItems?: boolean }, number>('rename_media_tag', 'api');
/** #157 async, fails with an ApiError */
export const deleteMediaTag = command<{ tag: string; showProtectedItems?: boolean }, number>('delete_media_tag', 'api');
/** #158 async, fails with an ApiError */
export const moveMediasToFolder = command<{ ids: number[]; folderId: number }, MediaItem[]>('move_medias_to_folder', 'api');
/** #159 async, fails with an ApiError */
export const trashMedias = command<{ ids: number[] }, TrashedMedia[]>('trash_medias', 'api');
/** #160 async, fails with an ApiError */
export const restoreMediaFromTrash = command<{ id: number }, null>('restore_media_from_trash', 'api');
/** #161 async, fails with an ApiError */
export const unlinkMediaFromLibrary = command<{ id: number; confirmEncrypted?: boolean }, null>('unlink_media_from_library', 'api');
/** #162 async, fails with an ApiError */
export const deleteMediaPermanently = command<{ id: number; confirmEncrypted?: boolean; purge?: boolean }, null>('delete_media_permanently', 'api');
/** #163 async, fails with an ApiError */
export const previewEmptyTrash = command<{ showProtectedItems?: boolean }, EmptyTrashPreview>('preview_empty_trash', 'api');
/** #164 async, fails with an ApiError */
export const emptyMediaTrash = command<{ showProtectedItems?: boolean; confirmEncrypted?: boolean; purge?: boolean }, EmptyTrashReport>('empty_media_trash', 'api');
/** #165 async, fails with a message */
export const deleteSafetyAudit = command<NoArgs, DeleteSafetyAudit>('delete_safety_audit', 'msg');
/** #166 async, fails with an ApiError */
export const searchSuggestions = command<{ query: string; showProtectedItems?: boolean }, SearchSuggestion[]>('search_suggestions', 'api');
/** #167 async, fails with an ApiError */
export const listCollections = command<{ showProtectedItems?: boolean }, Collection[]>('list_collections', 'api');
/** #168 async, fails with an ApiError */
export const createCollection = command<{ name: string }, Collection>('create_collection', 'api');
/** #169 async, fails with an ApiError */
export const renameCollection = command<{ collectionId: number; name: string }, null>('rename_collection', 'api');
/** #170 async, fails with an ApiError */
export const deleteCollection = command<{ collectionId: number }, null>('delete_collection', 'api');
/** #171 async, fails with an ApiError */
export const addToCollection = command<{ collectionId: number; assetIds: number[] }, CollectionAdded>('add_to_collection', 'api');
/** #172 async, fails with an ApiError */
export const removeCollectionEntries = command<{ collectionId: number; entryIds: number[] }, number>('remove_collection_entries', 'api');
/** #173 async, fails with an ApiError */
export const moveCollectionEntries = command<{ collectionId: number; entryIds: number[]; beforeEntryId?: number }, null>('move_collection_entries', 'api');
/** #174 async, fails with an ApiError */
export const listTagDetails = command<{ showProtectedItems?: boolean }, TagDetail[]>('list_tag_details', 'api');
/** #175 async, fails with an ApiError */
export const listTagFacets = command<{ criteria?: MediaCriteria; showProtectedItems?: boolean; containerId?: number; collectionId?: number }, TagFacet[]>('list_tag_facets', 'api');
/** #176 async, fails with an ApiError */
export const mergeTags = command<{ fromTag: string; toTag: string }, number>('merge_tags', 'api');
/** #177 async, fails with an ApiError */
export const addTagAlias = command<{ tag: string; alias: string }, null>('add_tag_alias', 'api');
/** #178 async, fails with an ApiError */
export const removeTagAlias = command<{ alias: string }, number>('remove_tag_alias', 'api');
/** #179 async, fails with an ApiError */
export const listTagAliases = command<{ tag: string }, string[]>('list_tag_aliases', 'api');
/** #180 async, fails with an ApiError */
export const listDuplicateGroups = command<NoArgs, DuplicateGroup[]>('list_duplicate_groups', 'api');
/** #181 async, fails with an ApiError */
export const libraryCheckup = command<NoArgs, LibraryCheckup>('library_checkup', 'api');
/** #182 async, fails with an ApiError */
export const mediaIdentityGetStrategy = command<NoArgs, IdentityStrategy>('media_identity_get_strategy', 'api');
/** #183 async, fails with an ApiError */
export const mediaIdentitySetStrategy = command<{ strategy: IdentityStrategy }, IdentityStrategy>('media_identity_set_strategy', 'api');
/** #184 async, fails with an ApiError */
export const listVolumes = command<NoArgs, Volume[]>('list_volumes', 'api');
/** #185 async, fails with an ApiError */
export const rescanVolumes = command<NoArgs, Volume[]>('rescan_volumes', 'api');
/** #186 async, fails with an ApiError */
export const captureMediaVideoThumbnail = command<{ id: number; timeSec?: number; replace?: ReplaceFlag }, CaptureCoverResult>('capture_media_video_thumbnail', 'api');
/** #187 async, fails with an ApiError */
export const videoFrameStrip = command<{ id: number }, StripFrame[]>('video_frame_strip', 'api');
/** #188 async, fails with an ApiError */
export const captureVideoFrame = command<{ id: number; timeSec?: number; replace?: ReplaceFlag }, CaptureCoverResult>('capture_video_frame', 'api');
/** #189 async, fails with an ApiError */
export const generateMediaThumbnails = command<{ ids?: number[] }, number>('generate_media_thumbnails', 'api');
/** #190 sync, fails with an ApiError */
export const cancelMediaThumbnails = command<NoArgs, number>('cancel_media_thumbnails', 'api');
/** #191 async, fails with an ApiError */
export const prepareVideoPreviews = command<{ ids?: number[] }, number>('prepare_video_previews', 'api');
/** #192 async, fails with an ApiError */
export const cancelVideoPreviews = command<NoArgs, number>('cancel_video_previews', 'api');
/** #193 sync, fails with a message */
export const setWindowButtonsVisible = command<{ visible: boolean }, null>('set_window_buttons_visible', 'msg');
/** #194 sync, fails with a message */
export const readClipboardFileUrls = command<NoArgs, string[]>('read_clipboard_file_urls', 'msg');
/** #195 sync, fails with a message */
export const writeClipboardSecret = command<{ text: string }, number>('write_clipboard_secret', 'msg');
/** #196 sync, fails with a message */
export const clearClipboardSecret = command<{ changeCount: number }, boolean>('clear_clipboard_secret', 'msg');
/** #197 async, fails with a message */
export const playerWindowStream = command<{ request: SessionMediaRequest }, WindowStream>('player_window_stream', 'msg');
/** #198 async, fails with a message: a plain item's own copy on the loopback stream server */
export const playerFileStream = command<{ request: { media_id: number } }, WindowStream>('player_file_stream', 'msg');
