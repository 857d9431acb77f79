// The names the core gives what it makes itself (the first library, this computer's disk) are
// shown in the person's language; names a person gave stay as they are.
import type { LibraryInfo } from '../api/types';
import { t } from '../i18n';

const DEFAULT_LIBRARY_NAME = 'My Library';
const LOCAL_PLACE_LABEL = 'Local';

export function libraryName(l: Pick<LibraryInfo, 'isDefault' | 'name'>): string {
  return l.isDefault && l.name === DEFAULT_LIBRARY_NAME ? t('care.defaultLibraryName') : l.name;
}

/** A storage place's label; `kind` is given where the record has it. */
export function placeName(label: string | null | undefined, kind?: string | null): string {
  if (label === LOCAL_PLACE_LABEL && (kind === undefined || kind === null || kind === 'local')) return t('care.localPlace');
  return label || kind || '';
}
