import type { MediaItem } from '../api/types';

/** Whether a name is one of the two item states the core lists among an item's tags ("hidden",
 *  "encrypted"): they are states, never the person's tags, and cannot be given or taken away. */
export function isSystemTagName(name: string): boolean {
  const n = name.trim().replace(/[A-Z]/g, (c) => c.toLowerCase());
  return n === 'hidden' || n === 'encrypted';
}

/** The person's tag names of an item, as the listing gives them, without the item's states. */
export function tagsOf(m: Pick<MediaItem, 'tags'>): string[] {
  return m.tags.map((x) => x.trim()).filter((x) => x && !isSystemTagName(x));
}
