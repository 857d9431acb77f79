// A report belongs to the run that made it. A screen that shows what a step answered (a claim of
// backup copies, an export, a merge, a checkup) shows it for the run that answered it, with what
// that run was asked: a new run takes the last report away at once, and a run that fails leaves
// none, so an error never stands above the report of another folder.
import { signal } from '@preact/signals';

export interface RunAnswer<R, A> {
  report: R;
  /** What the run was asked (the folder or file it worked on). */
  asked: A;
}

export class RunReport<R, A = null> {
  /** The report of the latest run that answered, or null (none yet, one under way, or it failed). */
  readonly shown = signal<RunAnswer<R, A> | null>(null);
  private runs = 0;

  /**
   * Runs `fn` as a new run asked with `asked`; `fn` answers undefined for a run that failed (its
   * failure told by the caller). The run's answer is shown unless a newer run started meanwhile.
   * Answers what `fn` answered.
   */
  async run(asked: A, fn: () => Promise<R | undefined>): Promise<R | undefined> {
    const mine = ++this.runs;
    this.shown.value = null;
    const r = await fn();
    if (mine === this.runs && r !== undefined) this.shown.value = { report: r, asked };
    return r;
  }

  /** Takes the report away (what it reported on is gone). */
  clear(): void {
    this.runs++;
    this.shown.value = null;
  }
}
