// A date entered as text in the chosen language's order, with a month calendar to pick from.
// The web engine's own date input keeps the desktop's order whatever language the window
// speaks, so dates are entered here instead. Value in and out: an ISO day "YYYY-MM-DD" or ''.
import { useEffect, useRef, useState } from 'preact/hooks';
import { language, t } from '../i18n';
import {
  addDays, addMonths, calendarYears, dateLayout, formatDay, fromIso, monthGrid, monthTitle, parseDay, toIso, todayIso, weekdayNames,
  withYear,
} from './dates';
import { Icon } from './Icon';

let fieldSeq = 0;

export function DateField(props: { label: string; value: string; onChange: (iso: string) => void; testId?: string }) {
  const lang = language.value;
  const [text, setText] = useState(formatDay(props.value, lang));
  const [invalid, setInvalid] = useState(false);
  const [open, setOpen] = useState(false);
  const id = useRef(`datefield-${++fieldSeq}`).current;

  // Shown anew when the value or the language changes from outside.
  useEffect(() => {
    setText(formatDay(props.value, lang));
    setInvalid(false);
  }, [props.value, lang]);

  const commit = () => {
    const iso = parseDay(text, lang);
    if (iso === null) {
      setInvalid(true);
      return;
    }
    setInvalid(false);
    setText(formatDay(iso, lang));
    if (iso !== props.value) props.onChange(iso);
  };
  const pick = (iso: string) => {
    setOpen(false);
    setInvalid(false);
    setText(formatDay(iso, lang));
    if (iso !== props.value) props.onChange(iso);
  };

  return (
    <div class="field datefield" data-testid={props.testId}>
      <label for={id}>{props.label}</label>
      <div class="datefield-row">
        <input
          id={id}
          type="text"
          inputMode="numeric"
          autoComplete="off"
          placeholder={dateLayout(lang).placeholder}
          value={text}
          aria-invalid={invalid}
          aria-describedby={invalid ? `${id}-error` : undefined}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              commit();
            } else if (e.key === 'ArrowDown' && e.altKey) {
              e.preventDefault();
              setOpen(true);
            }
          }}
        />
        <button
          type="button"
          class="icon-btn"
          aria-label={t('date.pick', { name: props.label })}
          aria-expanded={open}
          aria-controls={open ? `${id}-calendar` : undefined}
          onClick={() => setOpen(!open)}
        >
          <Icon name="calendar" size={16} />
        </button>
      </div>
      {invalid && (
        <span id={`${id}-error`} class="error small" role="alert">
          {t('date.invalid', { pattern: dateLayout(lang).placeholder })}
        </span>
      )}
      {open && (
        <Calendar
          id={`${id}-calendar`}
          label={props.label}
          value={fromIso(props.value) ? props.value : parseDay(text, lang) || todayIso()}
          lang={lang}
          onPick={pick}
          onClose={() => setOpen(false)}
        />
      )}
    </div>
  );
}

function Calendar(props: { id: string; label: string; value: string; lang: string; onPick: (iso: string) => void; onClose: () => void }) {
  const [focus, setFocus] = useState(props.value);
  const grid = useRef<HTMLDivElement>(null);
  const shown = fromIso(focus)!;
  const weeks = monthGrid(shown.year, shown.month, props.lang);
  const today = todayIso();

  useEffect(() => {
    // The year menu keeps the focus while the person goes through its years.
    if ((document.activeElement as HTMLElement | null)?.dataset?.testid === 'calendar-year') return;
    grid.current?.querySelector<HTMLElement>(`[data-day="${focus}"]`)?.focus();
  }, [focus]);

  const onKey = (e: KeyboardEvent) => {
    const moves: Record<string, () => string> = {
      ArrowLeft: () => addDays(focus, -1),
      ArrowRight: () => addDays(focus, 1),
      ArrowUp: () => addDays(focus, -7),
      ArrowDown: () => addDays(focus, 7),
      PageUp: () => addMonths(focus, e.shiftKey ? -12 : -1),
      PageDown: () => addMonths(focus, e.shiftKey ? 12 : 1),
    };
    const move = moves[e.key];
    if (move) {
      e.preventDefault();
      const next = move();
      if (fromIso(next)) setFocus(next);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      props.onClose();
    }
  };

  return (
    <div id={props.id} class="calendar" role="dialog" aria-label={props.label} onKeyDown={onKey}>
      <div class="calendar-head">
        <button type="button" class="icon-btn" aria-label={t('date.previousMonth')} onClick={() => setFocus(addMonths(focus, -1))}>‹</button>
        <span class="calendar-title" aria-live="polite">{monthTitle(shown.year, shown.month, props.lang)}</span>
        <button type="button" class="icon-btn" aria-label={t('date.nextMonth')} onClick={() => setFocus(addMonths(focus, 1))}>›</button>
      </div>
      <div class="calendar-years">
        <select
          aria-label={t('date.year')}
          data-testid="calendar-year"
          value={String(shown.year)}
          onChange={(e) => setFocus(withYear(focus, Number((e.target as HTMLSelectElement).value)))}
        >
          {calendarYears(shown.year).map((y) => (
            <option key={y} value={String(y)}>
              {y}
            </option>
          ))}
        </select>
      </div>
      <div ref={grid} class="calendar-grid" role="grid" aria-label={monthTitle(shown.year, shown.month, props.lang)}>
        <div role="row" class="calendar-week">
          {weekdayNames(props.lang).map((w) => (
            <span key={w} role="columnheader" class="calendar-weekday">{w}</span>
          ))}
        </div>
        {weeks.map((week) => (
          <div role="row" class="calendar-week" key={toIso(week[0]!)}>
            {week.map((d) => {
              const iso = toIso(d);
              const outside = d.month !== shown.month;
              return (
                <button
                  key={iso}
                  type="button"
                  role="gridcell"
                  data-day={iso}
                  tabIndex={iso === focus ? 0 : -1}
                  aria-selected={iso === props.value}
                  aria-label={formatDay(iso, props.lang)}
                  class={`calendar-day${outside ? ' outside' : ''}${iso === props.value ? ' on' : ''}${iso === today ? ' today' : ''}`}
                  onClick={() => props.onPick(iso)}
                >
                  {d.day}
                </button>
              );
            })}
          </div>
        ))}
      </div>
    </div>
  );
}
