"""A small W3C WebDriver client over HTTP (urllib only), enough to drive the window through
WebKitWebDriver: sessions, elements, clicks, keys, scripts and screenshots."""

import base64
import json
import time
import urllib.error
import urllib.request

# The W3C element reference key.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{error} ({status}): {message}")
        self.status = status
        self.error = error
        self.message = message


_DISPLAYED = r"""
const el = arguments[0];
if (!el.isConnected || el.closest('[hidden]')) return false;
for (let e = el; e; e = e.parentElement) {
  const s = getComputedStyle(e);
  if (s.display === 'none' || s.visibility === 'hidden' || s.opacity === '0') return false;
}
const r = el.getBoundingClientRect();
return r.width > 0 && r.height > 0;
"""


class TimedOut(AssertionError):
    pass


def http(method, url, body=None, timeout=120):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            payload = resp.read()
    except urllib.error.HTTPError as e:
        payload = e.read()
        try:
            value = json.loads(payload or b"{}").get("value", {})
        except ValueError:
            value = {"error": "unknown error", "message": payload.decode(errors="replace")}
        raise WebDriverError(e.code, value.get("error", "unknown error"), value.get("message", "")) from None
    return json.loads(payload or b"{}").get("value") if payload else None


def wait_until(condition, what, timeout=60.0, interval=0.05):
    """Polls `condition` until it returns a truthy value and returns that value; fails with
    `what` after `timeout` seconds. Errors of the WebDriver kind count as "not yet"."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except (WebDriverError, StaleElement) as e:
            last_error = e
        if time.monotonic() > deadline:
            raise TimedOut(f"timed out after {timeout:.0f} s waiting for {what}"
                           + (f" (last error: {last_error})" if last_error else ""))
        time.sleep(interval)


class StaleElement(Exception):
    pass


class Element:
    def __init__(self, session, ref):
        self.session = session
        self.ref = ref

    def _call(self, method, path, body=None):
        try:
            return self.session.call(method, f"/element/{self.ref}{path}", body)
        except WebDriverError as e:
            if e.error == "stale element reference":
                raise StaleElement(str(e)) from None
            raise

    def click(self):
        self._call("POST", "/click", {})

    def clear(self):
        self._call("POST", "/clear", {})

    def erase(self):
        """Empties a text field as a person does (select all, delete), so the page hears it."""
        self.send_keys(Keys.CONTROL + "a" + Keys.NULL + Keys.BACKSPACE)

    def send_keys(self, text):
        self._call("POST", "/value", {"text": text})

    @property
    def text(self):
        """The text as rendered (innerText): the driver's own text command leaves out parts of
        some elements."""
        try:
            return self.session.execute("return arguments[0].innerText;", self)
        except WebDriverError as e:
            if e.error == "stale element reference":
                raise StaleElement(str(e)) from None
            raise

    def attribute(self, name):
        return self._call("GET", f"/attribute/{name}")

    def property(self, name):
        return self._call("GET", f"/property/{name}")

    def displayed(self):
        """Shown on the page: laid out with a size, not hidden by style or by an ancestor. (The
        driver's own displayedness check answers false for some plainly visible buttons.)"""
        try:
            return bool(self.session.execute(_DISPLAYED, self))
        except WebDriverError as e:
            if e.error == "stale element reference":
                raise StaleElement(str(e)) from None
            raise

    def enabled(self):
        return bool(self._call("GET", "/enabled"))

    def find(self, css):
        return Element(self.session, self._call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY])

    def find_all(self, css):
        found = self._call("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self.session, f[ELEMENT_KEY]) for f in found]

    def to_json(self):
        return {ELEMENT_KEY: self.ref}


class Session:
    def __init__(self, base_url, capabilities, timeout=180):
        self.base_url = base_url.rstrip("/")
        answer = http("POST", self.base_url + "/session", {"capabilities": capabilities}, timeout=timeout)
        self.id = answer["sessionId"]
        self.capabilities = answer.get("capabilities", {})

    def call(self, method, path, body=None, timeout=120):
        return http(method, f"{self.base_url}/session/{self.id}{path}", body, timeout=timeout)

    def close(self):
        try:
            http("DELETE", f"{self.base_url}/session/{self.id}", timeout=30)
        except (WebDriverError, OSError):
            pass

    # -- page -----------------------------------------------------------------------------
    @property
    def url(self):
        return self.call("GET", "/url")

    @property
    def title(self):
        return self.call("GET", "/title")

    def _wrap(self, value):
        if isinstance(value, dict) and ELEMENT_KEY in value:
            return Element(self, value[ELEMENT_KEY])
        if isinstance(value, list):
            return [self._wrap(v) for v in value]
        return value

    def _args(self, args):
        return [a.to_json() if isinstance(a, Element) else a for a in args]

    def execute(self, script, *args):
        """Runs a function body in the page; its return value comes back as JSON."""
        return self._wrap(self.call("POST", "/execute/sync", {"script": script, "args": self._args(args)}))

    def execute_async(self, script, *args, timeout=120):
        """Runs a function body whose last argument is the callback that returns its result."""
        return self._wrap(self.call("POST", "/execute/async", {"script": script, "args": self._args(args)},
                                    timeout=timeout))

    def set_timeouts(self, script_ms=None, implicit_ms=None, page_load_ms=None):
        body = {}
        if script_ms is not None:
            body["script"] = script_ms
        if implicit_ms is not None:
            body["implicit"] = implicit_ms
        if page_load_ms is not None:
            body["pageLoad"] = page_load_ms
        self.call("POST", "/timeouts", body)

    def screenshot(self, path):
        png = base64.b64decode(self.call("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return path

    def window_rect(self, width=None, height=None):
        if width is None:
            return self.call("GET", "/window/rect")
        return self.call("POST", "/window/rect", {"width": width, "height": height})

    # -- elements -------------------------------------------------------------------------
    def find(self, css):
        return Element(self, self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY])

    def find_all(self, css):
        found = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, f[ELEMENT_KEY]) for f in found]

    def find_xpath(self, xpath):
        return Element(self, self.call("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT_KEY])

    def active_element(self):
        return Element(self, self.call("GET", "/element/active")[ELEMENT_KEY])

    def wait_for(self, css, what=None, timeout=60.0, visible=True):
        """The first element matching `css` (visible unless told otherwise), once there is one."""
        def found():
            for el in self.find_all(css):
                if not visible or el.displayed():
                    return el
            return None
        return wait_until(found, what or f"an element matching {css!r}", timeout)

    def wait_gone(self, css, what=None, timeout=60.0):
        return wait_until(lambda: not any(e.displayed() for e in self.find_all(css)),
                          what or f"no visible element matching {css!r}", timeout)

    def keys(self, text):
        """Types `text` into whatever has the focus (key codes of the WebDriver spec allowed)."""
        actions = []
        for ch in text:
            actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        self.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.call("DELETE", "/actions")

    def click_with(self, element, modifier):
        """A click on `element` while `modifier` (a key code of Keys) is held."""
        self.call("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": [
                {"type": "keyDown", "value": modifier}, {"type": "pause", "duration": 0},
                {"type": "pause", "duration": 0}, {"type": "pause", "duration": 0},
                {"type": "keyUp", "value": modifier}]},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
                {"type": "pause", "duration": 0},
                {"type": "pointerMove", "duration": 0, "origin": element.to_json(), "x": 0, "y": 0},
                {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0},
                {"type": "pause", "duration": 0}]}]})
        self.call("DELETE", "/actions")


# The key codes WebDriver sends for special keys (W3C WebDriver, "Keyboard actions").
class Keys:
    NULL = "\ue000"
    ENTER = "\ue007"
    ESCAPE = "\ue00c"
    TAB = "\ue004"
    BACKSPACE = "\ue003"
    ARROW_LEFT = "\ue012"
    ARROW_UP = "\ue013"
    ARROW_RIGHT = "\ue014"
    ARROW_DOWN = "\ue015"
    PAGE_DOWN = "\ue00f"
    END = "\ue010"
    HOME = "\ue011"
    CONTROL = "\ue009"
