"""The window accepts remote control only in a start made for it, and a driven window works:
the page loads, answers through the bridge and is captured on screen."""

import unittest

import harness
from webdriver import Session, WebDriverError
from window import WindowRun


class AutomationGuard(unittest.TestCase):
    """Without the switch and the consent together the driver never gets a session. (A refused
    session shows as the driver giving up or as no answer within a bound; what makes each case
    is checked on its own: the refusal message, or the window running as usual.)"""

    NO_SESSION_WITHIN = 30

    def no_session(self, run, args, env):
        run.start_driver(env=env)
        with self.assertRaises((WebDriverError, OSError)):
            session = Session(run.base_url, run.capabilities(args), timeout=self.NO_SESSION_WITHIN)
            session.close()

    def test_switch_without_consent_is_refused(self):
        run = WindowRun(harness.KELMOZIB)
        try:
            run.prepare()
            env = run.environment()
            del env["KELMOZIB_ALLOW_AUTOMATION"]
            self.no_session(run, ["--automation"], env)
            with open(run.path("driver.log"), "rb") as f:
                self.assertIn(b"--automation is for test runs only", f.read())
            self.assertEqual(run.window_pids(), [])
        finally:
            run.stop()

    def test_ordinary_start_gives_no_session(self):
        # The driver names its inspector address in the environment and the consent is there,
        # but without the switch the window opens as it always does and accepts no session.
        run = WindowRun(harness.KELMOZIB)
        try:
            run.prepare()
            self.no_session(run, [], run.environment())
            self.assertEqual(len(run.window_pids()), 1, "the window runs, undriven")
        finally:
            run.stop()


class Smoke(unittest.TestCase):
    def test_driven_window_loads_the_page_and_reaches_the_core(self):
        with WindowRun(harness.KELMOZIB, harness.SCREENSHOTS) as run:
            s = run.session
            self.assertTrue(s.execute("return navigator.webdriver === true;"))
            self.assertTrue(s.url.startswith("kelmozib://localhost/"), s.url)
            self.assertEqual(s.title, "KelmoZib")
            caps = run.invoke("get_app_capabilities")
            self.assertIsInstance(caps, dict)
            self.assertEqual(run.invoke("plugin:app|name"), "KelmoZib")
            self.assertEqual(len(run.window_pids()), 1)
            path = run.shot("smoke-window")
            if path:
                with open(path, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    harness.main()
