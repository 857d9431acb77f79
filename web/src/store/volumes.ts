// Which volumes a person is told of as new. The core lists every volume it sees mounted after
// each of its sweeps (every few seconds), the library's own included; a volume is new to a person
// once: when the library does not know it yet and it was not told of before, in this run or an
// earlier one (a second disk that stays connected is not announced at every start).
import type { DetectedVolume, Volume } from '../api/types';

/** How many told volumes are remembered; the oldest are forgotten first. */
export const VOLUMES_TOLD_KEPT = 64;

/** Where the told volumes are kept between runs: read once, written when one is added. */
export interface ToldStore {
  load(): Promise<unknown>;
  save(keys: string[]): Promise<void>;
}

/** A volume's identity as the core names it. */
export function volumeIdentity(d: DetectedVolume): string {
  return d.stableKey || d.mountPath;
}

export class NewVolumes {
  private told: Promise<string[]> | null = null;
  private turn: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly store: ToldStore,
    private readonly tell: (d: DetectedVolume) => void,
    private readonly kept = VOLUMES_TOLD_KEPT,
  ) {}

  /** Tells the volumes of one report that are new; reports are taken in the order they came. */
  seen(list: DetectedVolume[]): Promise<void> {
    const next = this.turn.then(() => this.take(list));
    this.turn = next.catch(() => undefined);
    return next;
  }

  private knownList(): Promise<string[]> {
    this.told ??= this.store.load().then(
      (v) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '').slice(-this.kept) : []),
      () => [],
    );
    return this.told;
  }

  private async take(list: DetectedVolume[]): Promise<void> {
    const fresh = list.filter((d) => !d.isRegistered);
    if (!fresh.length) return;
    const known = await this.knownList();
    const added: DetectedVolume[] = [];
    for (const d of fresh) {
      const key = volumeIdentity(d);
      if (!key || known.includes(key)) continue;
      known.push(key);
      added.push(d);
    }
    if (!added.length) return;
    if (known.length > this.kept) known.splice(0, known.length - this.kept);
    for (const d of added) this.tell(d);
    // Not kept (no settings file to write): told again at the next start, never twice in a run.
    await this.store.save([...known]).catch(() => undefined);
  }
}

/**
 * The volumes offered as new: those the core saw mounted that the library does not know, each
 * once. The core says which in each report; a volume the library has come to know since (an
 * import from it registers it, and the volumes' list is read again at once) is no longer offered
 * even before the next report says so, so the offer and the list never name one volume both.
 */
export function offeredVolumes(detected: DetectedVolume[], known: Pick<Volume, 'stableKey'>[]): DetectedVolume[] {
  const knownKeys = new Set(known.map((v) => v.stableKey));
  const seen = new Set<string>();
  return detected.filter((d) => {
    const key = volumeIdentity(d);
    if (d.isRegistered || knownKeys.has(d.stableKey) || seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}
