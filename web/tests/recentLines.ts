// Folding seen events into the recent messages and reading them back as the page words them.
import { eventSentence } from '../src/screens/SettingsScreen';
import { foldEvent, type SeenEvent } from '../src/store/recent';

export const ev = (at: number, event: string, payload: unknown): SeenEvent => ({ at, event, payload });

/** The recent messages after `events`, in order, kept to `max` lines. */
export const fold = (events: SeenEvent[], max = 200) => {
  const list: SeenEvent[] = [];
  for (const e of events) foldEvent(list, e, max);
  return list;
};

/** The sentences of the lines the page shows. */
export const lines = (list: SeenEvent[]) =>
  list.map((e) => eventSentence(e.event, e.payload)).filter((s) => s !== null);
