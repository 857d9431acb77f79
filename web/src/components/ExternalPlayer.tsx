// Playing an item outside the window. The external player (mpv and the like) plays items of a
// vault, streamed from the core and never written out in the clear; a plain file opens in the
// application the desktop chooses for it.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api/commands';
import { openPath } from '../api/plugins';
import type { MediaItem } from '../api/types';
import { t } from '../i18n';
import { openOnDesktop } from './OpenButtons';
import { attempt, fail, players, withSession } from '../store';

/** The default application for a plain file. Where the player's place was refused the file
 *  (`refusal`, in its words), the button says the same and stays off: one answer on the page. */
function DefaultApp(props: { item: MediaItem; refusal?: string | null }) {
  const path = props.item.localPath ?? '';
  const why = props.refusal ?? (!path || props.item.fileExists === false ? t('detail.fileNotHere') : null);
  const open = () => void openOnDesktop(openPath, path);
  return (
    <div class="row wrap" data-testid="external-player" data-kind="default-app">
      <button disabled={why !== null} onClick={open} data-testid="open-default-app" aria-describedby={why === null ? undefined : 'default-app-why'}>
        {t('detail.openDefaultApp')}
      </button>
      {why !== null && <span id="default-app-why" class="muted small">{why}</span>}
    </div>
  );
}

function VaultPlayer(props: { item: MediaItem }) {
  const [engine, setEngine] = useState<string | null | undefined>(undefined);
  const mine = players.value.filter((p) => p.mediaId === props.item.id && p.status !== 'closed');
  useEffect(() => {
    api.playerEngineName().then(setEngine).catch(() => setEngine(null));
    api.playerList().then((l) => (players.value = l)).catch(() => undefined);
  }, []);
  const open = async () => {
    const r = await withSession((sid) => api.playerOpen({ request: { session_id: sid, media_id: props.item.id } }), 'vault.reason.play').catch(fail);
    if (r) players.value = [...players.value.filter((p) => p.instanceId !== r.instance.instanceId), r.instance];
  };
  return (
    <div class="row wrap" data-testid="external-player" data-kind="player">
      <button disabled={!engine} onClick={open} data-testid="open-external-player" aria-describedby={engine === null ? 'player-why' : undefined}>
        {engine ? t('detail.openIn', { engine }) : t('detail.openInPlayer')}
      </button>
      {engine === null && <span id="player-why" class="muted small">{t('detail.noPlayer')}</span>}
      {mine.map((p) => (
        <span key={p.instanceId} class="row">
          <span class="muted small">{t(`detail.playerStatus.${p.status}`)}</span>
          <button class="small-btn" onClick={() => attempt(() => api.playerControl({ request: { instance_id: p.instanceId, command: { type: 'toggle_pause' } } }))}>{t('detail.playPause')}</button>
          <button class="small-btn" onClick={() => attempt(() => api.playerControl({ request: { instance_id: p.instanceId, command: { type: 'seek', seconds: 0 } } }))}>{t('detail.restart')}</button>
          <button class="small-btn" onClick={() => attempt(() => api.playerControl({ request: { instance_id: p.instanceId, command: { type: 'stop' } } }))}>{t('common.stop')}</button>
          <button class="small-btn" onClick={() => attempt(() => api.playerClose({ request: { instance_id: p.instanceId } }))}>{t('common.close')}</button>
        </span>
      ))}
    </div>
  );
}

/** The item's way out of the window: the external player for a vault item, the desktop's
 *  default application for a plain file (off, saying why, where the player's place was refused
 *  the file: `refusal`). */
export function ExternalPlayer(props: { item: MediaItem; refusal?: string | null }) {
  return props.item.isEncrypted ? <VaultPlayer item={props.item} /> : <DefaultApp item={props.item} refusal={props.refusal} />;
}
