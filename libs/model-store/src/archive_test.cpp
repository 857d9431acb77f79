/*
 * Runs extract_archive and install_from_download on real tar archives that a Python script writes,
 * since hostile entries such as "../x" or device nodes are awkward to make with ordinary tools.
 * Tests first queue archives with add_tar, then write them all with one make_all, and only then
 * unpack them. Tables of cases pair the entries with the exact error text, and the checks on disk
 * cover what was written, what was skipped and what must be gone afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fs-support-testing/files.hpp"
#include "model-store/install.hpp"
#include "test-support/env.hpp"
#include "model-store-testing/test_units.hpp"

namespace kz::model_store {
namespace {

using fs_support::testing::read_file;
using fs_support::testing::run_command;
using fs_support::testing::write_plain_file;
using testing::make_pack;
using testing::sha256_hex;

// Writes tar archives with Python's tarfile (PAX format), one run for a whole set:
// {"<out path>": {"mode": "gz"|"bz2", "entries": [...]}}, each entry
// {"type": "file"|"dir"|"symlink"|"hardlink"|"fifo"|"chardev", "name", "data"|"link"}.
constexpr const char* kMakeTars = R"PY(
import io, json, sys, tarfile
kinds = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
         "fifo": tarfile.FIFOTYPE, "chardev": tarfile.CHRTYPE}
for out, spec in json.load(open(sys.argv[1])).items():
    with tarfile.open(out, "w:" + spec["mode"], format=tarfile.PAX_FORMAT) as tar:
        for e in spec["entries"]:
            info = tarfile.TarInfo(e["name"])
            if e["type"] == "file":
                data = e.get("data", "").encode() * e.get("repeat", 1)
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                info.type = kinds[e["type"]]
                info.linkname = e.get("link", "")
                tar.addfile(info)
)PY";

class ArchiveTest : public ::testing::Test {
 protected:
  kz::testing::TempDir tmp;

  // Keyed by output path, so queuing the same name twice before make_all keeps only the later
  // description.
  nlohmann::json pending = nlohmann::json::object();

  // Names an archive to be written by the next make_all().
  fs::path add_tar(const std::string& name, const char* mode, const nlohmann::json& entries) {
    // The path is returned at once, but no file exists there until make_all has run.
    const fs::path out = tmp / name;
    pending[out.string()] = {{"mode", mode}, {"entries", entries}};
    return out;
  }
  // Returns void because ASSERT_EQ leaves the function with a plain return.
  void make_all() {
    const fs::path script = tmp / "make_tars.py";
    write_plain_file(script, kMakeTars);
    const fs::path list = tmp / "archives.json";
    write_plain_file(list, pending.dump());
    // Starts as a failure, so the check below passes only if run_command stores 0.
    int status = -1;
    run_command("python3 '" + script.string() + "' '" + list.string() + "'", &status);
    ASSERT_EQ(status, 0);
    // Emptied so that a second make_all in the same test would not write the earlier archives
    // again.
    pending = nlohmann::json::object();
  }

  static nlohmann::json file(std::string name, std::string data) {
    return {{"type", "file"}, {"name", std::move(name)}, {"data", std::move(data)}};
  }
  static nlohmann::json entry(std::string type, std::string name, std::string link = "") {
    return {{"type", std::move(type)}, {"name", std::move(name)}, {"link", std::move(link)}};
  }
};

TEST_F(ArchiveTest, EntriesAreCheckedAndOnlyFilesAndFoldersWritten) {
  // 280 characters in all, with a last component of 124. The classic tar name field holds 100
  // bytes, so the name needs a PAX extended header, while each component stays below the usual
  // 255-byte limit of file systems.
  const std::string long_name = "pack/" + std::string(150, 'n') + "/" + std::string(120, 'f') + ".bin";
  // "./pack/./ok" and the final "pack/ok" name the same file once "." components are dropped, so
  // the second must overwrite the first. The FIFO and the device sit in the middle to show that
  // skipping them does not stop the entries that follow.
  const nlohmann::json good = {entry("dir", "pack"),         file("./pack/./ok", "fine"), file(long_name, "long"),
                               entry("fifo", "pack/pipe"),   entry("chardev", "pack/tty"),
                               file("pack/sub/deep.bin", "deep"), file("pack/ok", "again")};
  struct Case {
    const char* what;
    nlohmann::json entries;
    std::string error;  // empty: success
  };
  // Several refused archives begin with a harmless "pack/ok", so the bad entry is met after a good
  // one has been accepted. The expected messages quote the name as the archive spells it, not a
  // normalised form.
  const Case cases[] = {
      {"ordinary entries, PAX long names, devices skipped", good, ""},
      {"parent escape", {file("pack/ok", "x"), file("../x", "evil")}, "archive entry escapes the model directory: ../x"},
      {"inner parent escape", {file("pack/../../x", "evil")}, "archive entry escapes the model directory: pack/../../x"},
      {"absolute path", {file("/abs", "evil")}, "archive entry escapes the model directory: /abs"},
      {"symbolic link", {file("pack/ok", "x"), entry("symlink", "pack/link", "/etc/passwd")},
       "archive contains a link: pack/link"},
      {"hard link", {file("pack/ok", "x"), entry("hardlink", "pack/hard", "pack/ok")}, "archive contains a link: pack/hard"},
  };
  // Numbers the archives across both compressions: six cases give a1 to a6 for gz and a7 to a12
  // for bz2, so the absolute path in bz2 is a10.tar.bz2.
  int n = 0;
  for (const char* mode : {"gz", "bz2"}) {
    for (const auto& c : cases) add_tar("a" + std::to_string(++n) + ".tar." + mode, mode, c.entries);
  }
  make_all();
  // Restarted so that this loop, which walks modes and cases in the same order as the first,
  // arrives at the same names.
  n = 0;
  for (const char* mode : {"gz", "bz2"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + mode);
      const fs::path archive = tmp / ("a" + std::to_string(++n) + ".tar." + mode);
      const fs::path dest = tmp / ("out" + std::to_string(n));
      fs::create_directories(dest);
      auto r = extract_archive(archive, std::string(mode) == "gz", dest, 1 << 20);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(read_file(dest / "pack" / "ok"), "again");  // a repeated entry replaces the earlier one
        EXPECT_EQ(read_file(dest / long_name), "long");
        EXPECT_EQ(read_file(dest / "pack/sub/deep.bin"), "deep");
        // symlink_status does not follow links, so anything left under this name would be noticed,
        // even a dangling link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "pack" / "pipe")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "pack" / "tty")));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        // Both parent escapes would land here: "../x" from the folder out2 and "pack/../../x" from
        // out3 each resolve to x directly under the temporary folder.
        EXPECT_FALSE(fs::exists(tmp / "x"));
        EXPECT_FALSE(fs::exists("/abs"));
      }
    }
  }
}

TEST_F(ArchiveTest, CompressionIsTheAnnouncedOneAndSizeIsBounded) {
  // json::array keeps a single entry a list, which the script needs because it loops over
  // "entries".
  const fs::path bz2 = add_tar("b.tar.bz2", "bz2", nlohmann::json::array({file("pack/ok", "x")}));
  nlohmann::json bomb = nlohmann::json::array(
      {{{"type", "file"}, {"name", "pack/big"}, {"data", "0123456789abcdef"}, {"repeat", 4096}}});
  const fs::path gz = add_tar("bomb.tar.gz", "gz", bomb);  // 64 KiB unpacked from a tiny file
  make_all();
  fs::create_directories(tmp / "o1");
  EXPECT_FALSE(extract_archive(bz2, true, tmp / "o1", 1 << 20));  // not gzip: refused, not sniffed

  fs::create_directories(tmp / "o2");
  // The file holds 16 * 4096 = 65,536 bytes, so a limit of 10,000 is passed while it is being
  // unpacked.
  auto r = extract_archive(gz, true, tmp / "o2", 10'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kArchiveTooLarge);
  fs::create_directories(tmp / "o3");
  // The limit equals the unpacked size exactly: the bound is inclusive, and only a byte beyond it
  // is refused.
  EXPECT_TRUE(extract_archive(gz, true, tmp / "o3", 65'536));
  EXPECT_EQ(fs::file_size(tmp / "o3" / "pack" / "big"), 65'536u);
}

// Archive units installed from their download: what stays and what goes on each failure.
TEST_F(ArchiveTest, ArchiveUnitStagingAndDownloadAfterEachOutcome) {
  struct Case {
    const char* what;
    nlohmann::json entries;
    std::string error;
    bool download_kept;
  };
  // An archive that unpacks but lacks the required files loses its download, while one refused
  // during extraction keeps it. The missing names are relative to the installed folder, so they
  // carry no "model/". The link's target, "../a.bin", stays inside the model, which shows that
  // links are refused wherever they point.
  const Case cases[] = {
      {"installs", {file("model/a.bin", "A"), file("model/sub/b.bin", "B")}, "", false},
      {"wrong top folder", {file("other/a.bin", "A"), file("other/sub/b.bin", "B")},
       "files missing from the model: a.bin, sub/b.bin", false},
      {"link inside", {file("model/a.bin", "A"), entry("symlink", "model/sub/b.bin", "../a.bin")},
       "archive contains a link: model/sub/b.bin", true},
  };
  int n = 0;
  for (const auto& c : cases) add_tar("unit" + std::to_string(++n) + ".tar.gz", "gz", c.entries);
  make_all();
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path archive = tmp / ("unit" + std::to_string(++n) + ".tar.gz");
    const std::string bytes = read_file(archive);
    ModelSpec spec;
    spec.kind = ModelSpecKind::TarGz;
    spec.name = "model";
    spec.url = "http://127.0.0.1:9/unit.tar.gz";
    // Hash and size are taken from the archive just built, so verification passes and each case
    // gets as far as the extraction.
    spec.sha256 = sha256_hex(bytes);
    spec.size = bytes.size();
    // The cases share one models folder; an id of its own keeps a unit installed by an earlier
    // case from being mistaken for this one's result.
    spec.id = "archive" + std::to_string(n);
    spec.version = "v1";
    spec.required_files = {"a.bin", "sub/b.bin"};
    // The two one-byte files "A" and "B".
    spec.unpacked_size = 2;
    auto pack = make_pack(tmp / "models", {spec});
    // Must come before the write below, since this call creates the .partial folder that holds the
    // download.
    auto paths = partial_paths(*pack, spec);
    ASSERT_TRUE(paths);
    write_plain_file(paths->download_file, bytes);
    std::vector<InstallPhase> phases;
    auto r = install_from_download(*pack, spec, paths->download_file, [&](InstallPhase p) {
      phases.push_back(p);
      // False means not cancelled, so the install runs on to its own outcome.
      return false;
    });
    // The same two phases are expected for the failing cases too: both failures come after
    // Extracting has been reported, and no later phase follows.
    EXPECT_EQ(phases, (std::vector<InstallPhase>{InstallPhase::Verifying, InstallPhase::Extracting}));
    // Checked for every outcome: the staging folder must not outlive the call, whether the unit
    // was installed or refused.
    EXPECT_FALSE(fs::exists(staging_folder(*pack, spec)));
    EXPECT_EQ(fs::exists(paths->download_file), c.download_kept);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(read_file(*r / "sub" / "b.bin"), "B");
      EXPECT_TRUE(check_installed(*pack, spec).installed());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A refused unit must leave nothing at its final place, not even an empty version folder.
      EXPECT_FALSE(fs::exists(unit_folder(*pack, spec)));
    }
  }
}

}  // namespace
}  // namespace kz::model_store
