"""Command line of the window tests: the program to start and where screenshots go.

  python3 tests/ui/<file>.py --kelmozib build/main/bin/kelmozib \\
      [--screenshots build/main/ui-screenshots] [unittest arguments...]"""

import argparse
import os
import sys
import unittest

KELMOZIB = os.environ.get("KZ_KELMOZIB", "")
SCREENSHOTS = os.environ.get("KZ_UI_SCREENSHOTS") or None


def main():
    global KELMOZIB, SCREENSHOTS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--kelmozib", default=KELMOZIB)
    parser.add_argument("--screenshots", default=SCREENSHOTS)
    known, rest = parser.parse_known_args()
    if not known.kelmozib or not os.access(known.kelmozib, os.X_OK):
        sys.exit(f"no kelmozib program to start (--kelmozib {known.kelmozib!r})")
    KELMOZIB = os.path.abspath(known.kelmozib)
    SCREENSHOTS = os.path.abspath(known.screenshots) if known.screenshots else None
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
