import type { MediaItem } from '../api/types';

/** The tag names of an item as the listing gives them (a JSON array or a comma list). */
export function tagsOf(m: Pick<MediaItem, 'tags'>): string[] {
  const raw = m.tags;
  if (Array.isArray(raw)) return raw.filter((x): x is string => typeof x === 'string');
  if (typeof raw !== 'string' || !raw.trim()) return [];
  const s = raw.trim();
  if (s.startsWith('[')) {
    try {
      const v = JSON.parse(s) as unknown;
      if (Array.isArray(v)) return v.filter((x): x is string => typeof x === 'string').map((x) => x.trim()).filter(Boolean);
    } catch {
      return [];
    }
  }
  return s.split(',').map((x) => x.trim()).filter(Boolean);
}
