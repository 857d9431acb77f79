"""The real KelmoZib window under a private X server, driven through WebKitWebDriver.

`WindowRun` makes an isolated home (HOME, XDG data, cache, config and runtime folders in a
temporary folder that is removed afterwards), starts Xvfb (unless told to use a display that
exists), WebKitWebDriver on a free loopback port and, through a WebDriver session, the real
`kelmozib` program with `--automation` and KELMOZIB_ALLOW_AUTOMATION=1: the only start in
which the window accepts remote control."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

from webdriver import Session, WebDriverError, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))

SESSION_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_process(proc_or_pid, grace=20.0):
    """Ends one process we started: SIGTERM, then SIGKILL after `grace` seconds."""
    if isinstance(proc_or_pid, subprocess.Popen):
        if proc_or_pid.poll() is None:
            proc_or_pid.terminate()
            try:
                proc_or_pid.wait(grace)
            except subprocess.TimeoutExpired:
                proc_or_pid.kill()
                proc_or_pid.wait()
        return
    pid = proc_or_pid
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        if not os.path.exists(f"/proc/{pid}") or _zombie(pid):
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def pids_with_marker(marker):
    """Processes whose environment holds `marker` (the window and its web processes)."""
    found = []
    needle = marker.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


PAINT_TICK_START = r"""
const tick = document.createElement('div');
tick.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;'
  + 'background:rgba(0,0,0,0.004);z-index:2147483647';
document.body.appendChild(tick);
let n = 0;
const step = () => {
  if (!tick.isConnected) return;
  tick.style.opacity = n++ % 2 ? '0.99' : '1';
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
window.__kzPaintTick = tick;
return true;
"""
PAINT_TICK_STOP = "if (window.__kzPaintTick) { window.__kzPaintTick.remove(); delete window.__kzPaintTick; } return true;"


class Xvfb:
    def __init__(self, screen="1600x1000x24"):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp",
                                      "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as pipe:
            while True:
                c = pipe.read(1)
                if not c or c == b"\n":
                    break
                number += c
        if not number:
            end_process(self.proc)
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode()

    def web_pids(self):
        return [p for p in pids_with_marker(self.marker)
                if os.path.basename(exe_of(p)).startswith("WebKit") and not exe_of(p).endswith("WebKitWebDriver")]

    def stop(self):
        end_process(self.proc)


class WindowRun:
    """One run of the window: `with WindowRun(...) as run: run.session...`.

    theme: None (the desktop default) or "dark" (GTK_THEME=Adwaita:dark);
    lang: the locale of the process environment (LANG/LC_ALL/LANGUAGE);
    root: an existing folder to use as the home instead of a new temporary one (kept);
    driver_prefix: a command that runs WebKitWebDriver (and so the window) as its last arguments,
    in place (with exec), e.g. in a mount namespace of its own."""

    def __init__(self, kelmozib, screenshots=None, theme=None, lang="en_US.UTF-8", extra_env=None, root=None,
                 display=None, width=1280, height=800, driver_prefix=()):
        self.kelmozib = os.path.abspath(kelmozib)
        self.driver_prefix = list(driver_prefix)
        self.screenshots = screenshots
        self.theme = theme
        self.lang = lang
        self.extra_env = dict(extra_env or {})
        self.given_root = root
        self.display = display or os.environ.get("KZ_UI_DISPLAY")
        self.size = (width, height)
        self.marker = f"KZ_UI_RUN={uuid.uuid4().hex}"
        self.xvfb = None
        self.bus = None
        self.bus_address = None
        self.driver = None
        self.session = None
        self.root = None

    # -- folders ----------------------------------------------------------------------------
    @property
    def home(self):
        return os.path.join(self.root, "home")

    @property
    def data_dir(self):
        return os.path.join(self.root, "data", "com.quorvan.kelmozib")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND_", "GTK_", "LC_", "KELMOZIB_"))}
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "DISPLAY": self.display,
            "NO_AT_BRIDGE": "1",
            "MESA_SHADER_CACHE_DISABLE": "true",
            "LANG": self.lang,
            "LC_ALL": self.lang,
            "LANGUAGE": self.lang.split(".")[0],
            "KELMOZIB_ALLOW_AUTOMATION": "1",
        })
        key, value = self.marker.split("=", 1)
        env[key] = value
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        if self.theme == "dark":
            env["GTK_THEME"] = "Adwaita:dark"
        env.update(self.extra_env)
        return env

    def prepare(self):
        """Makes the home and starts the X server, without the window yet."""
        if self.root:
            return
        self.root = self.given_root or tempfile.mkdtemp(prefix="kz-ui-")
        for d in ("home", "data", "cache", "config", "runtime"):
            os.makedirs(self.path(d), exist_ok=True)
        os.chmod(self.path("runtime"), 0o700)
        if not self.display:
            self.xvfb = Xvfb()
            self.display = self.xvfb.display
        # A session bus of this run's own, so nothing starts one on the side (GLib would launch
        # one for the X display). It activates no services: the keychain keeps its items in the
        # file store of this home, and no desktop daemon outlives the run.
        config = self.path("session-bus.conf")
        with open(config, "w") as f:
            f.write(SESSION_BUS_CONFIG.format(dir=self.path("runtime")))
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
                                     "--print-address=1"],
                                    env=self.environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.bus_address = self.bus.stdout.readline().decode().strip()
        if not self.bus_address:
            raise RuntimeError("dbus-daemon did not start")

    # -- life -------------------------------------------------------------------------------
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start_driver(self, env=None):
        self.prepare()
        port = free_port()
        self.driver_log = open(self.path("driver.log"), "ab")
        self.driver = subprocess.Popen([*self.driver_prefix, "WebKitWebDriver", f"--port={port}", "--host=local"],
                                       env=env or self.environment(), stdout=self.driver_log,
                                       stderr=subprocess.STDOUT)
        self.base_url = f"http://127.0.0.1:{port}"

        def ready():
            if self.driver.poll() is not None:
                raise RuntimeError(f"WebKitWebDriver ended with {self.driver.returncode}")
            try:
                from webdriver import http
                return http("GET", self.base_url + "/status", timeout=5)
            except (OSError, WebDriverError):
                return None
        wait_until(ready, "WebKitWebDriver to listen", timeout=60)

    def capabilities(self, args=("--automation",)):
        return {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": self.kelmozib, "args": list(args)}}}

    def start(self):
        self.start_driver()
        self.session = Session(self.base_url, self.capabilities())
        self.session.set_timeouts(script_ms=120000)
        self.wait_for_page()
        try:
            self.session.window_rect(*self.size)
        except WebDriverError:
            pass

    def wait_for_page(self, timeout=120):
        wait_until(lambda: self.session.execute(
            "return document.readyState === 'complete' && !!window.__KZ__;"), "the page to load", timeout)

    def window_pids(self):
        return [p for p in pids_with_marker(self.marker) if exe_of(p).endswith("/kelmozib-window")]

    def web_pids(self):
        return [p for p in pids_with_marker(self.marker)
                if os.path.basename(exe_of(p)).startswith("WebKit") and not exe_of(p).endswith("WebKitWebDriver")]

    def stop(self):
        if self.session:
            self.session.close()
            self.session = None
            # Closing the session closes the window; a window that stays is ended by its id.
            deadline = time.monotonic() + 30
            while self.window_pids() and time.monotonic() < deadline:
                time.sleep(0.1)
        for pid in self.window_pids():
            end_process(pid)
        if self.driver:
            end_process(self.driver)
            self.driver = None
            self.driver_log.close()
        # The web view's helper processes end with the window; wait for them before the folder goes.
        deadline = time.monotonic() + 30
        while self.web_pids() and time.monotonic() < deadline:
            time.sleep(0.1)
        # What the session bus started for this run (accessibility bus and the like), then the bus.
        for pid in pids_with_marker(self.marker):
            if not self.bus or pid != self.bus.pid:
                end_process(pid, grace=5)
        if self.bus:
            end_process(self.bus)
            self.bus.stdout.close()
            self.bus = None
            self.bus_address = None
        if self.xvfb:
            self.xvfb.stop()
            self.xvfb = None
        if self.root and not self.given_root:
            if os.environ.get("KZ_UI_KEEP"):
                print(f"kept {self.root}")
            else:
                for _ in range(50):
                    shutil.rmtree(self.root, ignore_errors=True)
                    if not os.path.exists(self.root):
                        break
                    time.sleep(0.1)
            self.root = None

    # -- helpers for journeys ---------------------------------------------------------------
    def shot(self, name):
        """A screenshot of the window into the screenshots folder (when one is given)."""
        if not self.screenshots:
            return None
        os.makedirs(self.screenshots, exist_ok=True)
        # What the page has laid out reaches the window a frame or two later: wait for two
        # painted frames, so the picture shows the page as the test last saw it.
        self.session.execute("return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")
        safe = re.sub(r"[^A-Za-z0-9_.-]+", "-", name)
        # Drawing without compositing (no GPU), the web view hands the driver its picture at its
        # next paint, which a still page never makes: one all-but-transparent pixel changes every
        # frame until the picture is taken.
        self.session.execute(PAINT_TICK_START)
        try:
            return self.session.screenshot(os.path.join(self.screenshots, safe + ".png"))
        finally:
            self.session.execute(PAINT_TICK_STOP)

    def xdotool(self, *args):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=60).stdout

    def main_window(self):
        """The X window titled KelmoZib, once it is on the screen, as (its id, its geometry: X, Y,
        WIDTH, HEIGHT); its program's small group-leader window has the name too."""
        def largest():
            found = []
            for window in self.xdotool("search", "--onlyvisible", "--name", "^KelmoZib$").split():
                g = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell", window).split())
                found.append((window, {k: int(v) for k, v in g.items() if k in ("X", "Y", "WIDTH", "HEIGHT")}))
            return max(found, key=lambda f: f[1]["WIDTH"] * f[1]["HEIGHT"]) if found else None
        return wait_until(largest, "the window on the screen", 60)

    def page_origin(self):
        """Where the page's top left corner lies on the X screen: a real pointer is moved over the
        window and the page says where it felt it."""
        g = self.main_window()[1]
        self.session.execute(
            "window.__kzFelt = [];"
            "if (!window.__kzFeel) { window.__kzFeel = (e) => window.__kzFelt.push([e.screenX, e.screenY, e.clientX, e.clientY]);"
            "  addEventListener('mousemove', window.__kzFeel, true); }"
            "return true;")
        for dx in (0, 1):
            sx, sy = g["X"] + g["WIDTH"] // 2 + dx, g["Y"] + g["HEIGHT"] // 2
            self.xdotool("mousemove", "--sync", str(sx), str(sy))
        felt = wait_until(lambda: [f for f in self.session.execute("return window.__kzFelt;") if f[:2] == [sx, sy]],
                          "the page to feel the pointer", 60)
        return sx - felt[-1][2], sy - felt[-1][3]

    def double_click_at(self, x, y):
        """A person's double click at a point of the page (CSS pixels from its top left), made on
        the X server: the two clicks are stamped when they are made, so however long the page
        takes over the first, the second makes a double click of it. (Clicks the driver makes
        are counted as one double click only when the page has handled the first within the
        desktop's double-click time, which a busy machine misses.)"""
        ox, oy = self.page_origin()
        self.xdotool("mousemove", "--sync", str(ox + int(x)), str(oy + int(y)), "click", "--repeat", "2",
                     "--delay", "1", "1")
        # Off to the screen's far corner, so no hover shows in what comes next.
        width, height = (int(v) for v in self.xdotool("getdisplaygeometry").split())
        self.xdotool("mousemove", str(width - 1), str(height - 1))

    def double_click(self, element):
        """A person's double click on the middle of `element` (see double_click_at), once it is
        scrolled into view and nothing (a message, a menu) lies over its middle."""
        # The web view counts clicks at one spot as one run however far apart they come, so a
        # double click on the very point of the last one would arrive as a third and fourth
        # click: like a person's hand, this one lands a little beside it.
        last = getattr(self, "_last_double_click", None)
        self.session.execute("arguments[0].scrollIntoView({block: 'nearest', inline: 'nearest'});", element)
        x, y = wait_until(lambda: self.session.execute(
            "const [e, last] = arguments, r = e.getBoundingClientRect();"
            "let x = r.left + r.width / 2, y = r.top + r.height / 2;"
            "if (last && Math.abs(x - last[0]) < 8 && Math.abs(y - last[1]) < 8) x += Math.min(12, r.width / 4);"
            "const top = document.elementFromPoint(x, y);"
            "return top && (top === e || e.contains(top)) ? [x, y] : null;", element, last),
            "the element to be in view with nothing over it", 60)
        self._last_double_click = (x, y)
        self.double_click_at(x, y)

    def invoke(self, command, args=None):
        """Calls a core command through the page's bridge (for set-up and checks, not for the
        steps a person takes: those go through the UI)."""
        result = self.session.execute_async(
            "const [cmd, args, done] = arguments;"
            "window.__KZ__.invoke(cmd, args).then((v) => done({ok: v === undefined ? null : v}),"
            "                                      (e) => done({err: e === undefined ? null : e}));",
            command, args or {})
        if "err" in result:
            raise AssertionError(f"{command} failed: {result['err']}")
        return result["ok"]

    def log_tail(self, lines=60):
        try:
            with open(self.path("driver.log"), "rb") as f:
                return b"\n".join(f.read().splitlines()[-lines:]).decode(errors="replace")
        except (OSError, TypeError):
            return ""
