"""Finding things in the window the way a person names them: by ARIA role and accessible
name, by test id, by text; and waiting for them."""

from webdriver import Element, StaleElement, WebDriverError, wait_until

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
