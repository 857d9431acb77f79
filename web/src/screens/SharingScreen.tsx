// Sharing: the LAN library server for paired phones (pairing by QR code, devices and their
// rights) and the read-only WebDAV server with the address to give to other machines.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api/commands';
import type { DeviceCapabilities, DeviceSummary, EnrollmentQr, ServerStatus, WebdavStatus } from '../api/types';
import { date, t } from '../i18n';
import { attempt, confirm, fail, toast } from '../store';

/** A certificate fingerprint (hexadecimal) in groups of four digits, for reading it aloud or
 *  comparing it with what a phone shows. */
export function fingerprintGroups(hex: string): string {
  return (hex.match(/.{1,4}/g) ?? []).join(' ');
}

/** What the LAN server's status says: where it runs, the port alone when the computer's address
 *  on the network could not be found (never a stand-in for the address). */
export function lanStatusText(status: Pick<ServerStatus, 'running' | 'lanIp' | 'port'> | null): string {
  if (!status?.running) return t('sharing.stopped');
  const port = status.port ?? 0;
  return status.lanIp ? t('sharing.lanRunning', { ip: status.lanIp, port }) : t('sharing.lanRunningNoAddress', { port });
}

function QrImage(props: { svg: string; label: string }) {
  // The core draws the code; it is shown as an image so that no markup of it runs in the page.
  const url = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(props.svg)}`;
  return <img class="qr" src={url} alt={props.label} data-testid="pairing-qr" />;
}

function LanServer() {
  const [status, setStatus] = useState<ServerStatus | null>(null);
  const [devices, setDevices] = useState<DeviceSummary[]>([]);
  const [pairing, setPairing] = useState<EnrollmentQr | null>(null);
  const [manual, setManual] = useState({ deviceName: '', publicKeyB64: '' });
  const load = () => {
    api.libServerStatus().then(setStatus).catch(fail);
    api.libServerListDevices().then(setDevices).catch(() => setDevices([]));
  };
  useEffect(load, []);
  useEffect(() => {
    if (!pairing) return;
    const h = setInterval(() => api.libServerListDevices().then(setDevices).catch(() => undefined), 3000);
    return () => clearInterval(h);
  }, [pairing]);
  const caps = async (d: DeviceSummary, patch: Partial<DeviceCapabilities>) => {
    if ((await attempt(() => api.libServerSetDeviceCaps({ request: { deviceId: d.deviceId, caps: { ...d.caps, ...patch } } }))) !== undefined) load();
  };
  return (
    <section class="card" aria-labelledby="lan-h" data-testid="lan-server">
      <h2 id="lan-h">{t('sharing.lan')}</h2>
      <p class="muted small">{t('sharing.lanLead')}</p>
      <p role="status" data-testid="lan-status">
        {lanStatusText(status)}
      </p>
      {status?.fingerprintSha256 && (
        <dl class="facts" data-testid="lan-fingerprint">
          <dt>{t('sharing.fingerprint')}</dt>
          <dd class="mono small">{fingerprintGroups(status.fingerprintSha256)}</dd>
        </dl>
      )}
      <div class="row wrap">
        {status?.running ? (
          <button onClick={async () => (await attempt(() => api.libServerStop())) !== undefined && (setPairing(null), load())}>{t('common.stop')}</button>
        ) : (
          <button class="primary" onClick={async () => { const s = await attempt(() => api.libServerStart()); if (s) { setStatus(s); load(); } }}>{t('common.start')}</button>
        )}
        <button disabled={!status?.running} onClick={async () => setPairing((await attempt(() => api.libServerBeginEnrollment())) ?? null)}>{t('sharing.pair')}</button>
      </div>
      {pairing && (
        <div class="pairing stack" data-testid="pairing">
          <QrImage svg={pairing.qrSvg} label={t('sharing.qr')} />
          <p>{t('sharing.pairingCode')} <strong class="mono">{pairing.pairingCode}</strong> · {t('sharing.until', { at: date(pairing.expiresAtMs) })}</p>
          <details>
            <summary>{t('sharing.manualPairing')}</summary>
            <label class="field"><span>{t('sharing.deviceName')}</span><input type="text" value={manual.deviceName} onInput={(e) => setManual({ ...manual, deviceName: (e.target as HTMLInputElement).value })} /></label>
            <label class="field"><span>{t('sharing.publicKey')}</span><input type="text" value={manual.publicKeyB64} onInput={(e) => setManual({ ...manual, publicKeyB64: (e.target as HTMLInputElement).value })} /></label>
            <button disabled={!manual.deviceName || !manual.publicKeyB64} onClick={async () => {
              const d = await attempt(() => api.libServerCompleteEnrollment({ request: { enrollmentId: pairing.enrollKey, pairingCode: pairing.pairingCode, ...manual } }), () => t('sharing.paired'));
              if (d) { setPairing(null); load(); }
            }}>{t('sharing.completePairing')}</button>
          </details>
        </div>
      )}
      <h3>{t('sharing.devices')}</h3>
      {devices.length === 0 ? <p class="muted">{t('sharing.noDevices')}</p> : (
        <ul class="plain-list" role="list">
          {devices.map((d) => (
            <li key={d.deviceId} class="card" data-testid="device-row">
              <div class="row spread">
                <strong class="truncate">{d.name}</strong>
                <span class="muted small">{t(`sharing.status.${d.status}`)} · {d.lastSeenMs ? date(d.lastSeenMs) : t('sharing.neverSeen')}</span>
              </div>
              <div class="row wrap">
                {(['canBrowse', 'canUnlock', 'canSync'] as const).map((k) => (
                  <label class="check" key={k}><input type="checkbox" checked={d.caps[k]} onChange={(e) => caps(d, { [k]: (e.target as HTMLInputElement).checked })} /><span>{t(`sharing.cap.${k}`)}</span></label>
                ))}
              </div>
              <div class="row wrap">
                {d.status === 'pending' && <button class="small-btn primary" onClick={async () => (await attempt(() => api.libServerApproveDevice({ request: { deviceId: d.deviceId } }))) !== undefined && load()}>{t('sharing.approve')}</button>}
                <button class="small-btn" onClick={async () => {
                  const name = prompt(t('sharing.rename'), d.name);
                  if (name && (await attempt(() => api.libServerRenameDevice({ request: { deviceId: d.deviceId, name } }))) !== undefined) load();
                }}>{t('common.rename')}</button>
                {d.status !== 'revoked' && <button class="small-btn danger" onClick={async () => {
                  if (!(await confirm(t('sharing.revoke'), t('sharing.revokeBody', { name: d.name }), t('sharing.revoke'), true))) return;
                  if ((await attempt(() => api.libServerRevokeDevice({ request: { deviceId: d.deviceId } }))) !== undefined) load();
                }}>{t('sharing.revoke')}</button>}
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Webdav() {
  const [status, setStatus] = useState<WebdavStatus | null>(null);
  useEffect(() => {
    api.lanWebdavStatus().then(setStatus).catch(fail);
  }, []);
  const start = async () => {
    if (!(await confirm(t('sharing.webdavStart'), t('sharing.webdavWarning'), t('sharing.webdavStart')))) return;
    const s = await attempt(() => api.lanWebdavStart());
    if (s) setStatus(s);
  };
  return (
    <section class="card" aria-labelledby="dav-h" data-testid="webdav">
      <h2 id="dav-h">{t('sharing.webdav')}</h2>
      <p class="notice" role="note">{t('sharing.webdavWarning')}</p>
      <p role="status" data-testid="webdav-status">{status?.running ? t('sharing.webdavRunning') : t('sharing.stopped')}</p>
      {status?.running && status.url && (
        <div class="stack tight-stack">
          <span>{t('sharing.address')}</span>
          {/* One unbroken line to select and copy: an address for other machines, not a link to follow here. */}
          <div class="row">
            <code class="address" data-testid="webdav-url">{status.url}</code>
            <button class="small-btn" onClick={() => navigator.clipboard?.writeText(status.url ?? '').then(() => toast(() => t('sharing.copied'), 'ok')).catch(() => undefined)}>{t('sharing.copy')}</button>
          </div>
        </div>
      )}
      {status?.running ? (
        <button data-testid="webdav-stop" onClick={async () => (await attempt(() => api.lanWebdavStop())) !== undefined && setStatus({ running: false })}>{t('common.stop')}</button>
      ) : (
        <button class="primary" data-testid="webdav-start" onClick={start}>{t('sharing.webdavStart')}</button>
      )}
    </section>
  );
}

export function SharingScreen() {
  return (
    <div class="page two-col">
      <LanServer />
      <Webdav />
    </div>
  );
}
