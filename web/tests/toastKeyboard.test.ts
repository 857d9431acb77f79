// The notices' strip at the keyboard: whatever comes or goes in the strip, the keyboard stays on
// a control of it that is shown (the message shown, or the pager's button it was on), or goes
// back where it came from; a pager's button is never disabled under it.
import assert from 'node:assert/strict';
import { test, type TestContext } from 'node:test';
import { h, render } from 'preact';
import { Toasts } from '../src/components/Toasts';
import { t as words } from '../src/i18n';
import { dismissToast, toast, toasts } from '../src/store';
import { installDocument, pointerEvent, type TestElement } from './dom';

const doc = installDocument();
// A control of the screen the keyboard comes from, and the strip below it.
const screenButton = doc.body.appendChild(doc.createElement('button'));
const root = doc.body.appendChild(doc.createElement('div'));

const byTestId = (id: string) => (e: TestElement) => e.getAttribute('data-testid') === id;
const strip = () => root.findAll(byTestId('toasts'))[0]!;
const shownMessage = () => strip().findAll(byTestId('toast')).find((e) => e.shown) ?? null;
const wordsOf = (message: TestElement | null) => message?.childNodes[0] ? (message.childNodes[0] as TestElement).textContent : null;
const button = (label: string) => strip().findAll((e) => e.localName === 'button' && e.shown && e.getAttribute('aria-label') === label)[0]!;
const dismiss = () => button(words('common.dismiss'));
const earlier = () => button(words('toasts.earlier'));
const later = () => button(words('toasts.later'));

/** Lets the page draw what changed and run its effects (on the page's clock). */
async function settle(t: TestContext): Promise<void> {
  for (let i = 0; i < 3; i++) {
    for (let j = 0; j < 5; j++) await new Promise((r) => setImmediate(r));
    t.mock.timers.tick(50);
  }
}

/** Where the keyboard is: [its control's name, the words of the message it belongs to], or
 *  'screen' / 'nowhere' outside the strip. */
function keyboard(): [string | null, string | null] | string {
  const at = doc.activeElement;
  if (at === screenButton) return 'screen';
  if (!strip().contains(at)) return 'nowhere';
  const message = at.parentElement?.getAttribute('data-testid') === 'toast' ? at.parentElement : null;
  return [at.getAttribute('aria-label'), wordsOf(message)];
}

type Step = (t: TestContext) => void | Promise<void>;
const tell = (text: string, kind: 'info' | 'ok' | 'error' = 'info'): Step => () => toast(text, kind, kind === 'error' ? 10000 : 6000);
/** Enter on the control the keyboard is on. */
const enter: Step = () => (doc.activeElement as TestElement).click();
const onto = (control: () => TestElement): Step => () => control().focus();

test('the keyboard stays on a control of the strip that is shown, or goes back where it came from', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  render(h(Toasts, null), root);
  await settle(t);
  const F = 'The copy could not be written.';
  const cases: [string, Step[], Step[], [string | null, string | null] | string, string | null][] = [
    ['a newer message comes while the keyboard is on the ×: on the message shown',
      [tell('Saved.', 'ok'), onto(dismiss)], [tell('Volumes checked.')],
      [words('common.dismiss'), 'Volumes checked.'], 'Volumes checked.'],
    ['information comes while the keyboard is on a failure: the failure stays, and the keyboard on it',
      [tell(F, 'error'), onto(dismiss)], [tell('Saved.', 'ok'), tell('Volumes checked.')],
      [words('common.dismiss'), F], F],
    ['a newer failure comes while the keyboard is on a failure: on the newer one',
      [tell(F, 'error'), onto(dismiss)], [tell('The folder is not there.', 'error')],
      [words('common.dismiss'), 'The folder is not there.'], 'The folder is not there.'],
    ['stepping back to the first message: on the step back, which does nothing more',
      [tell('One.'), tell('Two.'), tell('Three.'), onto(earlier)], [enter, enter, enter],
      [words('toasts.earlier'), null], 'One.'],
    ['stepping on to the newest again: on the step on, which does nothing more',
      [tell('One.'), tell('Two.'), onto(earlier), enter, onto(later)], [enter, enter],
      [words('toasts.later'), null], 'Two.'],
    ['a message comes while the keyboard is on the pager: it stays there',
      [tell('One.'), tell('Two.'), onto(earlier), enter], [tell('Three.')],
      [words('toasts.earlier'), null], 'Three.'],
    ['the shown message put away from the keyboard: on the next one shown',
      [tell('One.'), tell('Two.'), onto(dismiss)], [enter],
      [words('common.dismiss'), 'One.'], 'One.'],
    ['the last message put away from the keyboard: back where it came from',
      [tell('One.'), onto(dismiss)], [enter],
      'screen', null],
  ];
  for (const [name, before, then, want, showing] of cases) {
    screenButton.focus();
    for (const step of before) {
      await step(t);
      await settle(t);
    }
    for (const step of then) {
      await step(t);
      await settle(t);
    }
    assert.deepEqual(keyboard(), want, name);
    assert.equal(wordsOf(shownMessage()), showing, name);
    // No control of the strip is disabled under the keyboard; one that does nothing says so and
    // is out of the Tab order.
    for (const pager of strip().findAll((e) => e.localName === 'button')) {
      assert.equal(pager.disabled, false, `${name}: ${pager.getAttribute('aria-label')} disabled`);
      if (pager.getAttribute('aria-disabled') === 'true') assert.equal(pager.getAttribute('tabindex'), '-1', name);
    }
    screenButton.focus();
    for (const x of [...toasts.value]) dismissToast(x.id);
    await settle(t);
  }
  render(null, root);
});

test('messages wait while the pointer rests on the strip, and go at their time once it came over anything else', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  render(h(Toasts, null), root);
  await settle(t);
  // Coming over an element: over it (told up the tree), and entering it and each box it lies in
  // that the pointer was not in (told to each alone).
  let under: TestElement | null = null;
  const over = (el: TestElement) => {
    el.dispatchEvent(pointerEvent('pointerover', under));
    for (let e: TestElement | null = el; e && !e.contains(under); e = e.parentElement) e.dispatchEvent(pointerEvent('pointerenter', under, false));
    under = el;
  };
  // The pointer comes over the strip's button, and the button goes with its message: no
  // leaving of the strip is reported; the pointer next comes over a control of the screen.
  toast('One.');
  toast('Two.');
  await settle(t);
  over(dismiss());
  dismiss().click(1);
  await settle(t);
  t.mock.timers.tick(20_000);
  await settle(t);
  assert.deepEqual(toasts.value.map((x) => x.text), ['One.'], 'went while the pointer rested on the strip');
  over(screenButton);
  t.mock.timers.tick(6000);
  await settle(t);
  assert.deepEqual(toasts.value, [], 'stayed after the pointer left the strip');
  render(null, root);
});
