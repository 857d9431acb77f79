"""A failure that is the person's own choice is told as what it is, in their language: a backup
into a folder that does not exist says that the folder does not exist (not that something went
wrong inside the program), in English, in the dark theme and in German; a library the start
cannot open is told in the person's language from the first failure on."""

import json
import os
import shutil
import tempfile

import harness
import media
from test_journeys import IMPORT_TIMEOUT, Journey
from webdriver import wait_until

LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "locales")


def locale(lang):
    with open(os.path.join(LOCALES, f"{lang}.json"), encoding="utf-8") as f:
        return json.load(f)


def name(words):
    """A control's words as its accessible name reads: runs of white space (a no-break space
    among them) as one blank."""
    return " ".join(words.split())


class PickedFolderRefused(Journey):
    """Backs a photo up into a folder that is not there and into a file; the window says which,
    in the person's language, and keeps the dialog open so another folder can be chosen."""

    def back_up_into(self, ui, words, target):
        """Opens the backup dialog of the selected item, types `target` and starts; answers the
        error told."""
        ui.click("button", name(words["selection.backup"]))
        dialog = ui.s.wait_for(".dialog", "the backup dialog")
        # The field is labelled by its heading, followed by the chooser's button.
        field = ui.role("textbox", name(words["common.targetFolder"]), partial=True, scope=dialog)
        ui.fill(field, target)
        ui.click("button", name(words["common.start"]))
        # The words of the toast, without its dismiss button.
        told = wait_until(lambda: next((t for t in (a.find("span").property("innerText").strip() for a in
                                                   ui.s.find_all('[data-testid="toast"][role="alert"]')) if t), None),
                          "the failure to be told")
        return told

    def dismiss(self, ui, words):
        ui.click("button", name(words["common.cancel"]))
        wait_until(lambda: ui.count(".dialog") == 0, "the dialog to close")

    def tour(self, run, ui, lang, tag):
        words = locale(lang)
        self.go(ui, "library")
        self.wait_tiles(ui, lambda t: len(t) == 1, "the photo", IMPORT_TIMEOUT)
        self.select(ui, "Harbour lights 1.jpg")

        missing = os.path.join(run.home, "Backups that are not there")
        told = self.back_up_into(ui, words, missing)
        self.assertEqual(told, words["error.destinationMissing"])
        self.assertNotEqual(told, words["error.code.INTERNAL_ERROR"])
        self.assertNotIn("destination is not a folder", told)
        # Still open: the person chooses another folder without starting over.
        self.assertEqual(ui.count(".dialog"), 1)
        run.shot(f"errors-{tag}-backup-missing-folder")
        self.dismiss(ui, words)

        a_file = os.path.join(run.home, "notes.txt")
        with open(a_file, "w", encoding="utf-8") as f:
            f.write("not a folder")
        wait_until(lambda: ui.count('[data-testid="toast"][role="alert"]') == 0, "the first failure to go", 60)
        if not ui.count('[data-testid="selection-bar"]'):
            self.select(ui, "Harbour lights 1.jpg")
        told = self.back_up_into(ui, words, a_file)
        self.assertEqual(told, words["error.destinationNotFolder"])
        run.shot(f"errors-{tag}-backup-into-a-file")
        self.dismiss(ui, words)

    def test_a_missing_backup_folder_is_told_in_the_persons_language(self):
        run, ui = self.start()
        self.pass_consent(ui)
        folder = os.path.join(run.home, "Harbour")
        media.make_folder(folder, photos=1, videos=0, audio=0)
        self.import_typed(ui, folder)
        job = ui.s.wait_for('[data-testid="import-job"]', "the import to show")
        wait_until(lambda: job.attribute("data-done") == "true", "the import to finish", IMPORT_TIMEOUT)
        self.tour(run, ui, "en", "light")

        run, ui = self.restart(run, theme="dark")
        self.tour(run, ui, "en", "dark")

        run, ui = self.restart(run, lang="de_DE.UTF-8")
        wait_until(lambda: ui.s.execute("return document.documentElement.lang;") == "de", "German from the system")
        self.tour(run, ui, "de", "de")


class LibraryNotOpened(Journey):
    """Garbage where the library file should be: the start cannot open the library, and every
    failure the window tells of it is the sentence of the person's language, also the failure of
    the library's first page, which the start asks for before it has read the language. The grid
    does not call the library empty."""

    def test_a_library_the_start_cannot_open_is_told_in_the_persons_language(self):
        for lang, code in (("en_US.UTF-8", "en"), ("de_DE.UTF-8", "de")):
            with self.subTest(lang=code):
                words = locale(code)
                root = tempfile.mkdtemp(prefix="kz-ui-")
                self.addCleanup(shutil.rmtree, root, ignore_errors=True)
                data = os.path.join(root, "data", "com.quorvan.kelmozib")
                os.makedirs(data)
                with open(os.path.join(data, "data.db"), "wb") as f:
                    f.write(b"z" * 4096)
                run, ui = self.start(root=root, lang=lang)

                def errors():
                    return [n["text"] for n in ui.s.execute("return window.__kzToasts || [];") if n["kind"] == "error"]
                # The first page's failure and the start's own are both told.
                wait_until(lambda: len(errors()) >= 2 and words["error.libraryKey"] in errors(),
                           "the failures of the start to be told", 120)
                self.assertEqual(set(errors()), {words["error.libraryKey"]}, errors())
                # The grid says that it cannot show the items, not that the library is empty.
                ui.s.wait_for('[data-testid="library-unavailable"]', "the grid to say it cannot show the items")
                self.assertEqual(ui.count('[data-testid="library-empty"]'), 0)
                self.assertEqual(ui.s.find('[data-testid="library-unavailable"]').property("innerText").strip(),
                                 words["library.unavailable"])
                self.assertEqual(ui.s.find('[data-testid="library-count"]').property("innerText").strip(), "")
                run.shot(f"errors-{code}-library-not-opened")
                run.stop()


if __name__ == "__main__":
    harness.main()
