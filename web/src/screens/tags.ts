import type { MediaItem } from '../api/types';

/** The tag names of an item, as the listing gives them. */
export function tagsOf(m: Pick<MediaItem, 'tags'>): string[] {
  return m.tags.map((x) => x.trim()).filter(Boolean);
}
