import { ConfirmDialog } from './components/ConfirmDialog';
import { StatusBar } from './components/StatusBar';
import { Icon } from './components/Icon';
import { Toasts } from './components/Toasts';
import { n, t, tOr } from './i18n';
import { ConsentDialog } from './screens/ConsentDialog';
import { ImportScreen } from './screens/ImportScreen';
import { ItemDetail } from './screens/ItemDetail';
import { LibraryCareScreen } from './screens/LibraryCareScreen';
import { LibraryScreen } from './screens/LibraryScreen';
import { ModelsScreen } from './screens/ModelsScreen';
import { SettingsScreen } from './screens/SettingsScreen';
import { SharingScreen } from './screens/SharingScreen';
import { TagsScreen } from './screens/TagsScreen';
import { TrashScreen } from './screens/TrashScreen';
import { UnlockDialog } from './screens/UnlockDialog';
import { VaultsScreen } from './screens/VaultsScreen';
import type { Progress } from './api/types';
import { detailId, go, maintenanceValue, screen, session, type ScreenId } from './store';

const NAV: { id: ScreenId; icon: string }[] = [
  { id: 'library', icon: 'library' },
  { id: 'import', icon: 'import' },
  { id: 'tags', icon: 'tag' },
  { id: 'trash', icon: 'trash' },
  { id: 'vaults', icon: 'lock' },
  { id: 'care', icon: 'care' },
  { id: 'sharing', icon: 'share' },
  { id: 'models', icon: 'model' },
  { id: 'settings', icon: 'settings' },
];

function Screen({ id }: { id: ScreenId }) {
  switch (id) {
    case 'library':
      return <LibraryScreen />;
    case 'import':
      return <ImportScreen />;
    case 'tags':
      return <TagsScreen />;
    case 'trash':
      return <TrashScreen />;
    case 'vaults':
      return <VaultsScreen />;
    case 'care':
      return <LibraryCareScreen />;
    case 'sharing':
      return <SharingScreen />;
    case 'models':
      return <ModelsScreen />;
    case 'settings':
      return <SettingsScreen />;
  }
}

/** What the library is busy with, in the person's words: the core names its long task by a
 *  kind of its own ("library-merge"), never shown as it stands. */
export function maintenanceText(p: Progress): string {
  const kind = tOr(`maintenance.kind.${p.kind}`, t('maintenance.kind.other'));
  return t('maintenance.running', { kind, done: n(p.done), total: n(p.total) });
}

export function App() {
  const current = screen.value;
  const gate = maintenanceValue.value;
  return (
    <div class="app">
      <nav class="sidebar" aria-label={t('nav.label')} data-testid="nav">
        <div class="brand" aria-hidden="true">
          KelmoZib
        </div>
        <ul role="list">
          {NAV.map((n) => (
            <li key={n.id}>
              <button
                class={`nav-item${current === n.id ? ' active' : ''}`}
                aria-current={current === n.id ? 'page' : undefined}
                data-testid={`nav-${n.id}`}
                onClick={() => go(n.id)}
              >
                <span class="glyph">
                  <Icon name={n.icon} />
                </span>
                <span class="nav-label">{t(`nav.${n.id}`)}</span>
              </button>
            </li>
          ))}
        </ul>
        <div class="vault-pill" role="status" aria-label={t('vault.state')} data-testid="vault-state">
          {session.value ? t('vault.open') : t('vault.closed')}
        </div>
      </nav>
      <div class="content">
        {gate && (
          <div class="banner" role="status" data-testid="maintenance-banner">
            {maintenanceText(gate)}
          </div>
        )}
        <main class="screen" aria-label={t(`nav.${current}`)} data-testid={`screen-${current}`}>
          <Screen id={current} />
        </main>
        <StatusBar />
      </div>
      {detailId.value !== null && <ItemDetail id={detailId.value} />}
      <UnlockDialog />
      <ConsentDialog />
      <ConfirmDialog />
      <Toasts />
    </div>
  );
}
