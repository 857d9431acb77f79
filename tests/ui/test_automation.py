"""The window accepts remote control only in a start made for it, and a driven window works:
the page loads, answers through the bridge and is captured on screen."""

import os
import subprocess
import time
import unittest

import harness
from webdriver import Session, WebDriverError
from window import WindowRun, pids_with_marker


class AutomationGuard(unittest.TestCase):
    def new_session_fails(self, run, args, env):
        run.start_driver(env=env)
        started = time.monotonic()
        with self.assertRaises((WebDriverError, OSError)) as caught:
            session = Session(run.base_url, run.capabilities(args), timeout=90)
            session.close()
        return caught.exception, time.monotonic() - started

    def test_switch_without_consent_is_refused(self):
        run = WindowRun(harness.KELMOZIB)
        try:
            run.prepare()
            env = run.environment()
            del env["KELMOZIB_ALLOW_AUTOMATION"]
            error, _ = self.new_session_fails(run, ["--automation"], env)
            self.assertIsInstance(error, WebDriverError)
            self.assertEqual(error.error, "session not created", str(error))
            with open(run.path("driver.log"), "rb") as f:
                self.assertIn(b"--automation is for test runs only", f.read())
            self.assertEqual(run.window_pids(), [])
        finally:
            run.stop()

    def test_ordinary_start_gives_no_session(self):
        # The driver names its inspector address in the environment and the consent is there,
        # but without the switch the window opens as it always does and refuses the session.
        run = WindowRun(harness.KELMOZIB)
        try:
            run.prepare()
            error, _ = self.new_session_fails(run, [], run.environment())
            self.assertIsInstance(error, (WebDriverError, OSError))
            if isinstance(error, WebDriverError):
                self.assertEqual(error.error, "session not created", str(error))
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
