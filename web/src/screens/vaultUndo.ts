// Removing a vault that a mistyped password has just made. Removing a vault asks for its
// recovery files as proof of ownership; a vault made a moment ago has none yet, so recovery
// files of it are written into the core's private preview folder, read back into a recovery
// session at once, and removed again. The vault is empty, so the core lets it go.
import * as api from '../api/commands';
import { previewFolder } from '../store';

/**
 * Removes the vault `vault_id`, open under `session_id` as the active vault, which holds no
 * items: its session is closed and its place in the keyring freed. Throws the core's refusal.
 */
export async function removeNewVault(made: { session_id: string; vault_id: string }): Promise<void> {
  const dataPath = `${await previewFolder()}/undo-${made.vault_id.replace(/[^A-Za-z0-9-]/g, '')}.kzrd`;
  try {
    const bundle = await api.e2eExportRecoveryBundle({ request: { data_path: dataPath } });
    const recovery = await api.e2eOpenRecoverySession({
      request: { data_path: dataPath, recovery_code: bundle.recovery_code, key_path: null },
    });
    try {
      await api.e2eCloseWorkspace({ request: { session_id: made.session_id } });
      await api.e2eDeleteWorkspace({ request: { session_id: recovery.session_id, vault_id: made.vault_id } });
    } finally {
      await api.e2eCloseRecoverySession({ request: { session_id: recovery.session_id } }).catch(() => undefined);
    }
  } finally {
    // Closing the vault sweeps the folder already; this covers a removal that stopped early.
    await api.e2eCleanupPreview({ request: { temp_path: dataPath } }).catch(() => undefined);
  }
}
