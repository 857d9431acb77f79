// The cover of an item: a plain thumbnail file through the shell's file scheme, a sealed cover
// of a vault item through "kelmozib-asset" (decrypted for this one request).
import { useState } from 'preact/hooks';
import type { MediaItem } from '../api/types';
import { coverStamps, thumbDir } from '../store';
import { Icon } from './Icon';

export function firstThumb(thumbs: string | null | undefined): string | null {
  if (!thumbs) return null;
  const s = thumbs.trim();
  if (s.startsWith('[')) {
    try {
      const list = JSON.parse(s) as unknown;
      if (Array.isArray(list) && typeof list[0] === 'string') return list[0];
    } catch {
      return null;
    }
    return null;
  }
  return s;
}

/** Path segments percent-encoded one by one, slashes kept. */
export function fileUrl(absPath: string): string {
  return 'asset://localhost' + absPath.split('/').map(encodeURIComponent).join('/');
}

export function coverUrl(m: Pick<MediaItem, 'id' | 'thumbs'>, dir: string | null, stamp = 0): string | null {
  const rel = firstThumb(m.thumbs);
  if (!rel) return null;
  const v = stamp ? `?v=${stamp}` : '';
  if (rel.startsWith('sealed/')) return `kelmozib-asset://localhost/thumb/${m.id}${v}`;
  if (rel.startsWith('/')) return fileUrl(rel) + v;
  if (!dir) return null;
  return fileUrl(`${dir.replace(/\/+$/, '')}/${rel}`) + v;
}

const KIND_ICON: Record<number, string> = { 1: 'image', 2: 'video', 4: 'audio' };

export function Cover(props: { item: MediaItem; alt: string }) {
  const [broken, setBroken] = useState<string | null>(null);
  const url = coverUrl(props.item, thumbDir.value, coverStamps.value.get(props.item.id) ?? 0);
  if (!url || broken === url)
    return (
      <div class="cover placeholder" aria-hidden="true">
        <Icon name={KIND_ICON[props.item.type ?? 0] ?? 'image'} size={28} />
      </div>
    );
  // Keyed by its address: a recycled tile shows a new item's cover in a new image, never the
  // previous item's picture while the new one loads.
  return <img key={url} class="cover" src={url} alt={props.alt} loading="lazy" decoding="async" onError={() => setBroken(url)} />;
}
