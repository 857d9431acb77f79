// The names the core gives what it makes itself (the first library, this computer's disk) are
// shown in the person's language; names a person gave stay as they are.
import type { LibraryInfo } from '../api/types';
import { t } from '../i18n';

const DEFAULT_LIBRARY_NAME = 'My Library';
const LOCAL_PLACE_LABEL = 'Local';

export function libraryName(l: Pick<LibraryInfo, 'isDefault' | 'name'>): string {
  return l.isDefault && l.name === DEFAULT_LIBRARY_NAME ? t('care.defaultLibraryName') : l.name;
}

/** The storage place that is this computer's own disk: the core makes it first, so its id is 1. */
export const LOCAL_ROOT_PLACE_ID = 1;

/**
 * A storage place's label; `kind` is given where the record has it. Every installation calls
 * its own disk "Local": a place of that name merged from another computer's library is that
 * computer's disk, told apart from this one's when `here` (whether it is this computer's own
 * disk) is known.
 */
export function placeName(label: string | null | undefined, kind?: string | null, here?: boolean): string {
  if (label === LOCAL_PLACE_LABEL && (kind === undefined || kind === null || kind === 'local')) {
    return here === false ? t('care.otherComputer') : t('care.localPlace');
  }
  return label || kind || '';
}
