"""Finding things in the window the way a person names them: by ARIA role and accessible
name, by test id, by text; and waiting for them."""

from webdriver import Element, StaleElement, TimedOut, WebDriverError, wait_until

# Runs in the page: every visible element whose role (explicit or implied by its tag) is
# `role` and whose accessible name matches `name` (a string: equal after trimming and case
# folding, or contained when `partial`), in document order.
_BY_ROLE = r"""
const [role, name, partial, scopeEl] = arguments;
const scope = scopeEl || document;
const implicit = (el) => {
  const tag = el.tagName.toLowerCase();
  const type = (el.getAttribute('type') || '').toLowerCase();
  if (tag === 'button' || (tag === 'input' && ['button', 'submit', 'reset'].includes(type))) return 'button';
  if (tag === 'a' && el.hasAttribute('href')) return 'link';
  if (tag === 'input' && type === 'checkbox') return el.getAttribute('role') === 'switch' ? 'switch' : 'checkbox';
  if (tag === 'input' && type === 'radio') return 'radio';
  if (tag === 'input' && type === 'search') return 'searchbox';
  if (tag === 'input' && type === 'range') return 'slider';
  if (tag === 'input' && ['', 'text', 'email', 'url', 'tel', 'password', 'number'].includes(type)) return 'textbox';
  if (tag === 'textarea') return 'textbox';
  if (tag === 'select') return el.multiple ? 'listbox' : 'combobox';
  if (tag === 'option') return 'option';
  if (tag === 'dialog') return 'dialog';
  if (/^h[1-6]$/.test(tag)) return 'heading';
  if (tag === 'nav') return 'navigation';
  if (tag === 'main') return 'main';
  if (tag === 'ul' || tag === 'ol') return 'list';
  if (tag === 'li') return 'listitem';
  if (tag === 'img') return 'img';
  if (tag === 'progress') return 'progressbar';
  if (tag === 'table') return 'table';
  return null;
};
const text = (el) => (el ? (el.innerText || el.textContent || '') : '').replace(/\s+/g, ' ').trim();
const accName = (el) => {
  const label = el.getAttribute('aria-label');
  if (label) return label;
  const by = el.getAttribute('aria-labelledby');
  if (by) return by.split(/\s+/).map((id) => text(document.getElementById(id))).join(' ');
  if (el.labels && el.labels.length) return text(el.labels[0]);
  if (el.tagName === 'IMG') return el.getAttribute('alt') || '';
  const own = text(el);
  if (own) return own;
  return el.getAttribute('title') || el.getAttribute('placeholder') || el.value || '';
};
const visible = (el) => {
  if (el.closest('[hidden], [aria-hidden="true"], [inert]')) return false;
  const r = el.getBoundingClientRect();
  const s = getComputedStyle(el);
  return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none';
};
const want = (name || '').trim().toLowerCase();
const out = [];
for (const el of scope.querySelectorAll('*')) {
  const r = (el.getAttribute('role') || '').split(/\s+/)[0] || implicit(el);
  if (r !== role || !visible(el)) continue;
  if (name != null) {
    const n = accName(el).replace(/\s+/g, ' ').trim().toLowerCase();
    if (partial ? !n.includes(want) : n !== want) continue;
  }
  out.push(el);
}
return out;
"""


# Arms, once per page, a record of every click the page has had, and aims it at the element
# given. Each click is recorded as it reaches the page (before any handler of the page sees it):
# whether it landed inside the element aimed at, where, what took it (its tag and name and the
# test id of the nearest element that has one), where the element aimed at lay then (null when it
# had left the page), and how many messages were shown. Answers how many clicks are recorded, where the element aimed at
# lies now and the page's time. A look only: it changes nothing the page does.
_CLICKS_SEEN = r"""
const box = (el) => {
  if (!el || !el.isConnected) return null;
  const r = el.getBoundingClientRect();
  return [r.left, r.top, r.width, r.height].map(Math.round);
};
window.__kzClickAim = arguments[0];
if (!window.__kzClicksSeen) {
  const seen = window.__kzClicksSeen = [];
  const describe = (node) => {
    const el = node instanceof Element ? node : node && node.parentElement;
    if (!el) return String(node && node.nodeName);
    const name = (el.getAttribute('aria-label') || el.innerText || el.textContent || '').replace(/\s+/g, ' ').trim();
    const owner = el.closest('[data-testid]');
    return el.tagName.toLowerCase() + (name ? ` "${name.slice(0, 60)}"` : '')
      + (owner ? ` in ${owner.getAttribute('data-testid')}` : '');
  };
  document.addEventListener('click', (e) => {
    const aim = window.__kzClickAim;
    seen.push({
      aimed: !!aim && e.target instanceof Node && aim.contains(e.target),
      at: [Math.round(e.clientX), Math.round(e.clientY)],
      took: describe(e.target),
      aim: box(aim),
      notices: document.querySelectorAll('[data-testid="toast"]').length,
    });
  }, {capture: true});
}
return [window.__kzClicksSeen.length, box(arguments[0]), performance.now()];
"""

# The calls of the command given the page has sent since the page's time given, answered or not
# (window.__kzPending: sent and not answered; window.__kzCalls: answered).
_CALLS_SENT = r"""
const [command, since] = arguments;
return [...(window.__kzPending || []), ...(window.__kzCalls || [])]
  .filter((c) => c.command === command && c.start >= since).length;
"""

# How long the page may take to have a click once the driver has made it (the driver answers once
# it has handed the click over; this is room for a loaded machine, never a pause).
CLICK_SEEN_TIMEOUT = 120
# How long a call may take to show once its control had the click (answered, where the page
# records a call only then).
SENT_AFTER_CLICK_TIMEOUT = 180


class Ui:
    def __init__(self, run):
        self.run = run
        self.s = run.session

    def all_by_role(self, role, name=None, partial=False, scope=None):
        return self.s.execute(_BY_ROLE, role, name, partial, scope)

    def role(self, role, name=None, partial=False, timeout=60.0, scope=None):
        """The first visible element with `role` and accessible `name`, once there is one."""
        what = f"a {role}" + (f" named {name!r}" if name is not None else "")
        return wait_until(lambda: (self.all_by_role(role, name, partial, scope) or [None])[0], what, timeout)

    def button(self, name, partial=False, timeout=60.0, scope=None):
        return self.role("button", name, partial, timeout, scope)

    def click(self, role, name, partial=False, timeout=60.0):
        el = self.role(role, name, partial, timeout)
        wait_until(lambda: el.enabled(), f"the {role} {name!r} to be enabled", timeout)
        el.click()
        return el

    def testid(self, tid, timeout=60.0):
        return self.s.wait_for(f'[data-testid="{tid}"]', f"the {tid} screen", timeout)

    def text_appears(self, needle, timeout=60.0, css="body"):
        """Waits until the visible text of `css` contains `needle`."""
        wait_until(lambda: needle.lower() in self.visible_text(css).lower(), f"the text {needle!r}", timeout)

    def visible_text(self, css="body"):
        """The rendered text of the first element matching `css` ("" when there is none)."""
        return self.s.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def fill(self, el, value):
        el.erase()
        el.send_keys(value)

    def count(self, css):
        return self.s.execute("return document.querySelectorAll(arguments[0]).length;", css)

    def wait_count(self, css, predicate, what, timeout=60.0):
        """Waits until the number of elements matching `css` satisfies `predicate`; returns it."""
        seen = []
        wait_until(lambda: predicate(seen.append(self.count(css)) or seen[-1]), what, timeout)
        return seen[-1]

    def click_seen(self, find, what, gone_ok=False):
        """Clicks, once, the control `find` answers, and answers the page's record of that click
        (see _CLICKS_SEEN, with "since": the page's time just before the click) once the page
        has had it. A click that lands on anything but the control is a fault of the page (its
        layout moved under the pointer between the driver's aim and its click, or something lay
        over the control): the test fails and names what took the click. So does a click that
        reaches nothing (a control disabled meanwhile). With `gone_ok`, a click that came after
        the control had left the page (a message gone on its own) is answered, not failed."""
        control = find()
        mark, aimed_at, since = self.s.execute(_CLICKS_SEEN, control)
        control.click()
        try:
            record = wait_until(lambda: self.s.execute("return window.__kzClicksSeen[arguments[0]] || null;", mark),
                                f"{what}: the page to have the click", CLICK_SEEN_TIMEOUT)
        except TimedOut:
            raise AssertionError(f"{what}: the click reached nothing of the page (the control lay at {aimed_at} "
                                 f"when aimed: disabled or taken away meanwhile?)") from None
        if not record["aimed"] and not (gone_ok and record["aim"] is None):
            raise AssertionError(f"{what}: the click meant for the control at {aimed_at} landed on {record['took']} "
                                 f"at {record['at']}; the control lay at {record['aim']} when the click came")
        return dict(record, since=since)

    def click_sending(self, find, command, what):
        """Clicks, once, the control `find` answers (see click_seen) and waits until the page
        has sent `command`; answers the page's time taken just before the click. A control that
        had the click and sends nothing fails."""
        since = self.click_seen(find, what)["since"]
        # The control had the click: its call is on its way (a page that records calls only once
        # answered shows it then).
        wait_until(lambda: self.s.execute(_CALLS_SENT, command, since),
                   f"{what}: the control had the click; its {command}", SENT_AFTER_CLICK_TIMEOUT)
        return since
