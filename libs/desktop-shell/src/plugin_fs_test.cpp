// The fs plugin in the real window: its scope (home and the application's folders, hidden
// entries included) against links, "..", non-UTF-8 names and special files.
#include "desktop-shell/plugin_fs.hpp"

#include <sys/stat.h>

#include <fstream>

#include "plugin_support.hpp"
#include "plugin_window_fixture.hpp"

namespace kz::shell {
namespace {

using namespace plugin_testing;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The form in which a path or name that is not UTF-8 crosses JSON, which holds only Unicode
// strings: a list of byte values, so "a\xff" becomes [97, 255].
json bytes_of(const std::string& s) {
  json a = json::array();
  for (unsigned char c : s) a.push_back(c);
  return a;
}

class FsPluginTest : public PluginWindowTest {};

// Runs a table of single commands first, then checks the listing, stat and line reading, which
// build on the same folder.
TEST_F(FsPluginTest, ReadsWithinTheScopeAndRefusesWhatResolvesOutsideIt) {
  // The byte 0xff occurs in no valid UTF-8 text, so this name has to travel as bytes.
  const std::string bad_name = std::string("bad\xff") + "name.txt";
  write(home_ / "notes.txt", "a\nb\r\nc");
  write(home_ / ".hidden" / "secret.txt", "hidden text");
  write(home_ / "sub" / "keep.txt", "kept");
  write(home_ / bad_name, "latin-1 name");
  write(outside_ / "f.txt", "outside");
  write(ctx_.data_dir / "settings.json", "{}");
  // Three links for three outcomes: a folder link leading out, a file link that stays inside the
  // home folder and must work, and a file link leading out.
  fs::create_directory_symlink(outside_, home_ / "out");
  fs::create_symlink(home_ / "notes.txt", home_ / "inner");
  fs::create_symlink(outside_ / "f.txt", home_ / "escape.txt");
  // Nothing ever writes to this pipe, so a blocking open for reading would hang the test instead
  // of answering "not a regular file".
  ASSERT_EQ(::mkfifo((home_ / "pipe").c_str(), 0600), 0);

  const std::string H = home_.string();
  const std::string O = outside_.string();
  // Climbs out of the home folder with "..", which relies on the outside folder lying next to it
  // under the same parent.
  const std::string outside_rel = H + "/../" + outside_.filename().string() + "/f.txt";
  // The message names the target only when a link led there; a path that is outside as written,
  // ".." included, is refused without the "resolves to" part.
  auto forbidden = [](const std::string& p, const std::string& to = "") {
    return err("forbidden path: " + p + (to.empty() ? "" : " (resolves to " + to + ")") + " is outside the allowed folders");
  };
  struct Case {
    std::string command;
    json args;
    json want;
  };
  // The order matters for mkdir: made/deeper is first refused for want of its parent, then created
  // with `recursive`, and only then does made exist for the last refusal. The read at offset 2
  // with length 3 takes "b\r\n" out of "a\nb\r\nc".
  const std::vector<Case> cases = {
      {"exists", {{"path", H + "/notes.txt"}}, ok(true)},
      {"exists", {{"path", H + "/missing"}}, ok(false)},
      {"exists", {{"path", H + "/.hidden"}}, ok(true)},
      {"exists", {{"path", "/etc/passwd"}}, forbidden("/etc/passwd")},
      {"exists", {{"path", "notes.txt"}}, err("forbidden path: notes.txt is not absolute")},
      {"read_text_file", {{"path", H + "/notes.txt"}}, ok("a\nb\r\nc")},
      {"read_text_file", {{"path", H + "/.hidden/secret.txt"}}, ok("hidden text")},
      {"read_text_file", {{"path", H + "/sub/../notes.txt"}}, ok("a\nb\r\nc")},
      {"read_text_file", {{"path", H + "/inner"}}, ok("a\nb\r\nc")},
      {"read_text_file", {{"path", ctx_.data_dir.string() + "/settings.json"}}, ok("{}")},
      {"read_text_file", {{"path", H + "/out/f.txt"}}, forbidden(H + "/out/f.txt", O + "/f.txt")},
      {"read_text_file", {{"path", H + "/escape.txt"}}, forbidden(H + "/escape.txt", O + "/f.txt")},
      {"read_text_file", {{"path", outside_rel}}, forbidden(outside_rel)},
      {"read_text_file", {{"path", "/etc/passwd"}}, forbidden("/etc/passwd")},
      {"read_text_file", {{"path", H + "/pipe"}}, err("not a regular file: " + H + "/pipe")},
      {"read_text_file", {{"path", H + "/sub"}}, err("not a regular file: " + H + "/sub")},
      {"read_file", {{"path", bytes_of(H + "/" + bad_name)}}, ok(plugin_support::base64("latin-1 name"))},
      {"read_file", {{"path", H + "/notes.txt"}}, ok(plugin_support::base64("a\nb\r\nc"))},
      {"read", {{"path", H + "/notes.txt"}, {"offset", 2}, {"length", 3}}, ok(plugin_support::base64("b\r\n"))},
      {"read", {{"path", H + "/notes.txt"}, {"offset", 100}, {"length", 3}}, ok("")},
      {"read", {{"path", H + "/out/f.txt"}, {"length", 3}}, forbidden(H + "/out/f.txt", O + "/f.txt")},
      {"read_dir", {{"path", H + "/out"}}, forbidden(H + "/out", O)},
      {"read_dir", {{"path", H + "/sub"}},
       ok(json::array({{{"name", "keep.txt"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}}))},
      {"mkdir", {{"path", H + "/made/deeper"}}, err("cannot create " + H + "/made/deeper: its parent folder does not exist")},
      {"mkdir", {{"path", H + "/made/deeper"}, {"recursive", true}}, ok(nullptr)},
      {"mkdir", {{"path", H + "/made"}}, err("cannot create " + H + "/made: it already exists")},
      {"mkdir", {{"path", H + "/out/planted"}, {"recursive", true}}, forbidden(H + "/out/planted", O + "/planted")},
      {"stat", {{"path", H + "/escape.txt"}}, forbidden(H + "/escape.txt", O + "/f.txt")},
      {"read_text_file_lines_next", {{"rid", 999}}, err("no line reader with id 999")},
  };
  drive(options({fs_plugin(ctx_)}), [&](Shell& s) {
    for (const auto& c : cases) EXPECT_EQ(invoke(s, "fs", c.command, c.args), c.want) << c.command << " " << c.args.dump();

    // The listing names every entry, hidden ones too; a name that is not UTF-8 comes as its bytes.
    json listing = invoke(s, "fs", "read_dir", {{"path", H}});
    ASSERT_TRUE(listing.contains("ok")) << listing.dump();
    std::vector<json> names;
    for (const auto& e : listing["ok"]) names.push_back(e["name"]);
    // In byte order, so the dot comes first and the name with 0xff sorts by its leading b. The
    // entry made is there because the mkdir cases above have run.
    EXPECT_EQ(names, (std::vector<json>{".hidden", bytes_of(bad_name), "escape.txt", "inner", "made", "notes.txt",
                                        "out", "pipe", "sub"}));
    // Index 6 is the link to the outside folder. Listing it is allowed, and it is described as a
    // link without telling that its target is a folder.
    EXPECT_EQ(listing["ok"][6], (json{{"name", "out"}, {"isDirectory", false}, {"isFile", false}, {"isSymlink", true}}));

    json st = invoke(s, "fs", "stat", {{"path", H + "/inner"}});
    ASSERT_TRUE(st.contains("ok")) << st.dump();
    EXPECT_EQ(st["ok"]["isFile"], true);
    EXPECT_EQ(st["ok"]["isSymlink"], true);
    // The six bytes of notes.txt, reached through the link; the link's own size would be the
    // length of the path it holds.
    EXPECT_EQ(st["ok"]["size"], 6);
    EXPECT_EQ(st["ok"]["readonly"], false);

    // Lines one by one, then done; the reader is dropped afterwards.
    json opened = invoke(s, "fs", "read_text_file_lines", {{"path", H + "/notes.txt"}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    json rid = opened["ok"]["rid"];
    std::vector<json> lines;
    // Three lines and the final answer take four calls. The bound of five ends the loop even if
    // done never comes.
    for (int i = 0; i < 5; ++i) {
      json next = invoke(s, "fs", "read_text_file_lines_next", {{"rid", rid}});
      lines.push_back(next);
      // An error answer has no "ok", so the default null stands in for it and the loop goes on;
      // the comparison below then shows the error.
      if (next.value("ok", json())["done"] == true) break;
    }
    // Both "\n" and "\r\n" are gone from the lines, and the last one counts although no newline
    // follows it.
    EXPECT_EQ(lines, (std::vector<json>{ok({{"line", "a"}, {"done", false}}), ok({{"line", "b"}, {"done", false}}),
                                        ok({{"line", "c"}, {"done", false}}), ok({{"line", nullptr}, {"done", true}})}));
    EXPECT_EQ(invoke(s, "fs", "read_text_file_lines_next", {{"rid", rid}}),
              err("no line reader with id " + rid.dump()));
  });
  EXPECT_TRUE(fs::is_directory(home_ / "made" / "deeper"));
  // Checked on the disk as well: a refused mkdir through the link must not have left the folder
  // behind.
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
}

// Uses tiny limits so that small files exceed them, and checks that each limit gives an error
// naming it instead of a shortened result.
TEST_F(FsPluginTest, ReadsAreBounded) {
  write(home_ / "big.txt", std::string(40, 'x'));
  write(home_ / "long-line.txt", std::string(20, 'y') + "\nshort\n");
  // The third entry of the home folder, one more than the listing limit of 2 used below.
  write(home_ / "third.txt", "3");
  const std::string H = home_.string();
  drive(options({fs_plugin(ctx_, FsLimits{.max_read = 32, .max_line = 16, .max_dir_entries = 2})}), [&](Shell& s) {
    EXPECT_EQ(invoke(s, "fs", "read_file", {{"path", H + "/big.txt"}}),
              err("file too large: " + H + "/big.txt holds 40 bytes; at most 32 are read at once"));
    EXPECT_EQ(invoke(s, "fs", "read_text_file", {{"path", H + "/big.txt"}}),
              err("file too large: " + H + "/big.txt holds 40 bytes; at most 32 are read at once"));
    // The length asked for is refused by itself, whatever the file holds: 33 is just over the
    // limit of 32.
    EXPECT_EQ(invoke(s, "fs", "read", {{"path", H + "/big.txt"}, {"length", 33}}),
              err("length 33 is more than 32 bytes at once"));
    // A length of exactly 32 is allowed, and only the 10 bytes after offset 30 of the 40 come
    // back.
    EXPECT_EQ(invoke(s, "fs", "read", {{"path", H + "/big.txt"}, {"offset", 30}, {"length", 32}}),
              ok(plugin_support::base64(std::string(10, 'x'))));
    EXPECT_EQ(invoke(s, "fs", "read_dir", {{"path", H}}), err("too many entries in " + H + ": more than 2"));
    json opened = invoke(s, "fs", "read_text_file_lines", {{"path", H + "/long-line.txt"}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    // Opening succeeds, as the limit applies line by line. The first line has 20 bytes before its
    // newline, above 16, so the first call fails although the line after it would fit.
    EXPECT_EQ(invoke(s, "fs", "read_text_file_lines_next", {{"rid", opened["ok"]["rid"]}}),
              err("line too long in " + H + "/long-line.txt: more than 16 bytes"));
  });
}

}  // namespace
}  // namespace kz::shell
