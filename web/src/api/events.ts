// The core's UI event channels and their payloads, each channel named once.
import { listenRaw } from './bridge';
import type {
  BackupProgress, DeleteProgress, DetectedVolume, GenerationProgress, ImportProgress, IndexProgress, InstallProgress,
  PlayerInstanceMeta, PreviewFramesProgress, Progress, SpeechModelProgress, ThumbnailProgress, VaultLocked, Volume,
} from './types';

export interface Channel<P> {
  readonly name: string;
  listen(handler: (payload: P) => void): () => void;
}

function channel<P>(name: string): Channel<P> {
  return {
    name,
    listen: (handler) => listenRaw(name, (e) => handler(e.payload as P)),
  };
}

export const folderProgress = channel<ImportProgress>('folder:progress');
export const folderDeleteProgress = channel<DeleteProgress>('folder:delete_progress');
export const volumesChanged = channel<Volume[]>('volumes:changed');
export const volumesDetected = channel<DetectedVolume[]>('volumes:detected');
export const playerUpdated = channel<PlayerInstanceMeta[]>('e2e-player-updated');
export const coversChanged = channel<number[]>('media:covers-changed');
export const thumbnailProgress = channel<ThumbnailProgress>('media:thumbnail-progress');
export const backupProgress = channel<BackupProgress>('media:backup-progress');
export const previewFramesProgress = channel<PreviewFramesProgress>('media:preview-frames-progress');
export const autoImported = channel<number>('media:auto-imported');
export const maintenance = channel<Progress | null>('app:maintenance');
export const vaultLocked = channel<VaultLocked>('e2e:vault-locked');
export const speechModelProgress = channel<SpeechModelProgress>('ai:speech-model-progress');
export const subtitlesGenerateProgress = channel<GenerationProgress>('subtitles:generate-progress');
export const semanticModelProgress = channel<InstallProgress>('ai:semantic-model-progress');
export const semanticIndexProgress = channel<IndexProgress>('ai:semantic-index-progress');
/** The shell's own: a "kelmozib:" link opened while the window runs. */
export const deepLink = channel<string[]>('deep-link://new-url');

export const ALL_CHANNELS: Channel<unknown>[] = [
  folderProgress, folderDeleteProgress, volumesChanged, volumesDetected, playerUpdated, coversChanged,
  thumbnailProgress, backupProgress, previewFramesProgress, autoImported, maintenance, vaultLocked,
  speechModelProgress, subtitlesGenerateProgress, semanticModelProgress, semanticIndexProgress, deepLink,
] as Channel<unknown>[];
