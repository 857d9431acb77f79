// The image plugin in the real window: pictures made from pixels, decoded from bytes and files
// within the fs scope, held by id until the page closes them.
#include "desktop-shell/plugin_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>

#include "desktop-shell/resources.hpp"
#include "plugin_support.hpp"
#include "plugin_window_fixture.hpp"

namespace kz::shell {
namespace {

using namespace plugin_testing;
using plugin_support::base64;

// A 3x2 picture without alpha, encoded by gdk-pixbuf as `format`.
std::string encoded(const char* format) {
  // Six RGB pixels in two rows of 9 bytes, the row length passed to gdk-pixbuf below.
  static const guchar rgb[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  // The pixbuf uses this memory without copying it, and with no destroy function given, so the
  // array is static and must outlive the pixbuf.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb, GDK_COLORSPACE_RGB, FALSE, 8, 3, 2, 9, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buffer, &size, format, nullptr, nullptr);
  // Encoded data contains zero bytes, so the string is built from pointer and length.
  std::string out(buffer, size);
  g_free(buffer);
  g_object_unref(pb);
  return out;
}
// The same six pixels as in encoded(), each followed by an alpha of 255. The explicit length is
// needed because the zero bytes inside would otherwise end the string early.
const std::string kRgba{"\xff\x00\x00\xff\x00\xff\x00\xff\x00\x00\xff\xff\x0a\x14\x1e\xff\x28\x32\x3c\xff\x46\x50\x5a\xff", 24};

class ImagePluginTest : public PluginWindowTest {};

TEST_F(ImagePluginTest, MakesDecodesAndHoldsPicturesById) {
  // PNG is lossless, so the decoded pixels can be compared byte for byte with kRgba; a lossy
  // format would break that comparison.
  const std::string png = encoded("png");
  std::ofstream(home_ / "pic.png", std::ios::binary) << png;
  std::ofstream(outside_ / "pic.png", std::ios::binary) << png;
  // The link lies inside the allowed folder but its target does not, which shows that the scope
  // judges the resolved path.
  std::filesystem::create_symlink(outside_ / "pic.png", home_ / "link.png");
  const std::string H = home_.string();
  const std::string O = outside_.string();
  auto resources = ctx_.resources;
  // The limits are small enough to trip one at a time: 65x1 exceeds only max_side, and 40x40
  // exceeds only max_pixels, with 1600 against 1024.
  drive(options({image_plugin(ctx_, ImageLimits{.max_encoded = 1 << 20, .max_side = 64, .max_pixels = 1024}),
                 resources_plugin(resources)}),
        [&](Shell& s) {
          // An error answer has no ok member, so this yields null, and the is_number assertion
          // below fails with the whole answer printed.
          auto rid_of = [](const json& answer) { return answer.value("ok", json::object()).value("rid", json()); };
          const json from_png = invoke(s, "image", "from_bytes", {{"bytes", base64(png)}});
          const json from_file = invoke(s, "image", "from_path", {{"path", H + "/pic.png"}});
          const json from_pixels = invoke(s, "image", "new", {{"rgba", base64(kRgba)}, {"width", 3}, {"height", 2}});
          json byte_list = json::array();
          // The loop variable is unsigned so that 0xff becomes 255; a signed char would put -1 in
          // the list.
          for (unsigned char c : kRgba) byte_list.push_back(c);
          // The same 24 bytes fit 6x1 as well as 3x2, since only the byte count is compared with
          // the size. This call also covers pixels given as a list of numbers instead of base64.
          const json from_list = invoke(s, "image", "new", {{"rgba", byte_list}, {"width", 6}, {"height", 1}});
          for (const json& made : {from_png, from_file, from_pixels}) {
            ASSERT_TRUE(rid_of(made).is_number()) << made.dump();
            EXPECT_EQ(made["ok"]["width"], 3);
            EXPECT_EQ(made["ok"]["height"], 2);
            EXPECT_EQ(invoke(s, "image", "rgba", {{"rid", rid_of(made)}}), ok(base64(kRgba)));
            EXPECT_EQ(invoke(s, "image", "size", {{"rid", rid_of(made)}}), ok({{"width", 3}, {"height", 2}}));
          }
          EXPECT_EQ(invoke(s, "image", "size", {{"rid", rid_of(from_list)}}), ok({{"width", 6}, {"height", 1}}));
          // Four successful calls so far, so four entries. Together with the count of 3 after one
          // close at the end, this also proves that the refused calls in between left nothing in
          // the table.
          EXPECT_EQ(resources->size(), 4u);

          struct Case {
            std::string command;
            json args, want;
          };
          const std::vector<Case> refused = {
              {"from_path", {{"path", H + "/link.png"}},
               err("forbidden path: " + H + "/link.png (resolves to " + O + "/pic.png) is outside the allowed folders")},
              {"from_path", {{"path", O + "/pic.png"}}, err("forbidden path: " + O + "/pic.png is outside the allowed folders")},
              {"from_path", {{"path", H + "/../outside/pic.png"}},
               err("forbidden path: " + H + "/../outside/pic.png is outside the allowed folders")},
              {"from_bytes", {{"bytes", base64("not a picture")}}, err("cannot decode the image: Unrecognized image file format")},
              {"new", {{"rgba", base64("abc")}, {"width", 3}, {"height", 2}}, err("rgba holds 3 bytes; 3x2 needs 24")},
              {"new", {{"rgba", base64("")}, {"width", 0}, {"height", 2}},
               err("an image needs a width and a height of at least 1")},
              {"new", {{"rgba", base64("")}, {"width", 65}, {"height", 1}}, err("image too large: 65x1")},
              {"new", {{"rgba", base64("")}, {"width", 40}, {"height", 40}}, err("image too large: 40x40")},
              {"rgba", {{"rid", 9999}}, err("no image with id 9999")},
              {"size", {}, err("missing resource id rid")},
          };
          // Whole answers are compared, so the wording of each message is part of what is tested.
          for (const auto& c : refused)
            EXPECT_EQ(invoke(s, "image", c.command, c.args), c.want) << c.command << " " << c.args.dump();

          // A picture larger than the limits is refused before it is decoded.
          GdkPixbuf* big = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 100, 2);
          // A new pixbuf has uninitialised pixels, so it is filled before being encoded.
          gdk_pixbuf_fill(big, 0);
          gchar* buffer = nullptr;
          gsize size = 0;
          gdk_pixbuf_save_to_buffer(big, &buffer, &size, "png", nullptr, nullptr);
          g_object_unref(big);
          // 100x2 is only 200 pixels, well under max_pixels, so the side limit is what refuses it.
          EXPECT_EQ(invoke(s, "image", "from_bytes", {{"bytes", base64(std::string(buffer, size))}}),
                    err("image too large: 100x2"));
          g_free(buffer);

          // Closed through the resources plugin: gone from the table, and its id answers no more.
          EXPECT_EQ(invoke(s, "resources", "close", {{"rid", rid_of(from_png)}}), ok(nullptr));
          // The picture itself may still be referenced elsewhere; what counts here is that its id
          // no longer finds it.
          EXPECT_EQ(invoke(s, "image", "size", {{"rid", rid_of(from_png)}}), err("no image with id " + rid_of(from_png).dump()));
          EXPECT_EQ(resources->size(), 3u);
        });
}

}  // namespace
}  // namespace kz::shell
