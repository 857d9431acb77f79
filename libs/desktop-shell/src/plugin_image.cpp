/*
 * Makes pictures from raw pixels, encoded bytes or files, and keeps them in the resource table as
 * RGBA data that later commands read by id. All three sources pass the same size check before
 * pixels are stored; encoded input then goes through gdk-pixbuf in decode(), and file input is
 * first read through the fs scope. The hold step adds the finished picture to the table and
 * answers with its id and size. Pictures are immutable once made, so the reading commands need no
 * lock on them.
 */
#include "desktop-shell/plugin_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "desktop-shell/plugin_fs.hpp"
#include "plugin_support.hpp"

namespace kz::shell {
namespace image_plugin_detail {

using namespace plugin_support;

// The pixels are tightly packed, four bytes each with no padding between rows, so rgba holds
// exactly width * height * 4 bytes. Both makers, decode() and the new command, keep to this.
class Image final : public Resource {
 public:
  Image(std::string rgba, uint32_t width, uint32_t height) : rgba(std::move(rgba)), width(width), height(height) {}
  const std::string rgba;
  const uint32_t width;
  const uint32_t height;
};

std::expected<void, std::string> check_size(uint64_t width, uint64_t height, const ImageLimits& limits) {
  if (width == 0 || height == 0) return std::unexpected(std::string("an image needs a width and a height of at least 1"));
  // The sides are tested first, so the product is computed only when both are within max_side;
  // with max_side below 2^32 it cannot wrap in 64 bits. Both limits matter: with 64 and 1024,
  // 40x40 passes the sides but fails on 1600 pixels.
  if (width > limits.max_side || height > limits.max_side || width * height > limits.max_pixels)
    return std::unexpected("image too large: " + std::to_string(width) + "x" + std::to_string(height));
  return {};
}

// Carries the limits into the size-prepared handler and its refusal back out, since a signal
// handler has no return value to refuse with. It lives on the stack of decode(), which drops the
// loader before returning.
struct Decode {
  const ImageLimits* limits;
  std::string refused;
};

std::expected<std::shared_ptr<Image>, std::string> decode(std::string_view bytes, const ImageLimits& limits) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  Decode state{&limits, {}};
  // The signal fires once the loader knows the dimensions, before it allocates the pixels, so an
  // oversized picture is caught from its header.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer data) {
                     auto* st = static_cast<Decode*>(data);
                     // A negative size becomes 0 and fails the minimum check; cast directly, it
                     // would turn into a huge unsigned number.
                     if (auto ok = check_size(static_cast<uint64_t>(std::max(w, 0)), static_cast<uint64_t>(std::max(h, 0)), *st->limits); !ok) {
                       st->refused = ok.error();
                       gdk_pixbuf_loader_set_size(l, 1, 1);  // decode nothing of that size
                     }
                   }),
                   &state);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // A loader must be closed before its last reference goes. After a failed write, close gets no
  // error slot, so the message from the write is the one kept.
  if (ok) ok = gdk_pixbuf_loader_close(loader, &error);
  else gdk_pixbuf_loader_close(loader, nullptr);
  std::string why = error && error->message ? error->message : "not an image";
  if (error) g_error_free(error);
  // The refusal is checked before the decoder's own result, because loading at 1x1 may well have
  // succeeded.
  if (!state.refused.empty()) {
    g_object_unref(loader);
    return std::unexpected(state.refused);
  }
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    g_object_unref(loader);
    return std::unexpected("cannot decode the image: " + why);
  }
  // The loader owns the pixbuf it hands out, while this call returns a new one with its own
  // pixels, so the loader can be released right after. Pictures without alpha become fully opaque.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba) return std::unexpected(std::string("cannot convert the image to RGBA"));
  const auto width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  const auto height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(rgba));
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::string out(static_cast<size_t>(width) * height * 4, '\0');
  // Rows are copied one by one because gdk-pixbuf may pad them: the source advances by stride, the
  // target by width * 4, which is 12 bytes for a picture 3 wide.
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(out.data() + static_cast<size_t>(y) * width * 4, pixels + y * stride, static_cast<size_t>(width) * 4);
  g_object_unref(rgba);
  return std::make_shared<Image>(std::move(out), width, height);
}

std::expected<ResourceTable::Id, std::string> rid_arg(const json& a) {
  auto rid = a.find("rid");
  // Negative and fractional numbers are refused, and the range check keeps the cast below from
  // cutting a large number down to some other picture's id.
  if (rid == a.end() || !rid->is_number_unsigned() || rid->get<uint64_t>() > UINT32_MAX)
    return std::unexpected(std::string("missing resource id rid"));
  return static_cast<ResourceTable::Id>(rid->get<uint64_t>());
}

}  // namespace image_plugin_detail

Plugin image_plugin(const PluginContext& ctx, ImageLimits limits) {
  using namespace image_plugin_detail;
  auto resources = ctx.resources;
  auto scope = std::make_shared<PathScope>(fs_scope(ctx));

  auto hold = [resources](std::shared_ptr<Image> image) -> Result {
    // The size is read before the picture is moved into the table; after the move the pointer is
    // empty.
    json answer{{"width", image->width}, {"height", image->height}};
    answer["rid"] = resources->add(std::move(image));
    return dump(answer);
  };

  auto make = [limits, hold](const json& a) -> Result {
    auto w = a.find("width");
    auto h = a.find("height");
    if (w == a.end() || h == a.end() || !w->is_number_unsigned() || !h->is_number_unsigned())
      return std::unexpected(std::string("missing width and height"));
    const uint64_t width = w->get<uint64_t>();
    const uint64_t height = h->get<uint64_t>();
    // The size check comes before the multiplications below, so the byte counts are built from
    // bounded sides.
    if (auto ok = check_size(width, height, limits); !ok) return std::unexpected(ok.error());
    auto rgba = bytes_arg(a, "rgba", width * height * 4);
    if (!rgba) return std::unexpected(rgba.error());
    // The count must match exactly, as the pixels are stored unconverted: 3x2 needs 24 bytes, and
    // 3 bytes are refused.
    if (rgba->size() != width * height * 4)
      return std::unexpected("rgba holds " + std::to_string(rgba->size()) + " bytes; " + std::to_string(width) + "x" +
                             std::to_string(height) + " needs " + std::to_string(width * height * 4));
    return hold(std::make_shared<Image>(std::move(*rgba), static_cast<uint32_t>(width), static_cast<uint32_t>(height)));
  };

  auto from_bytes = [limits, hold](const json& a) -> Result {
    auto bytes = bytes_arg(a, "bytes", limits.max_encoded);
    if (!bytes) return std::unexpected(bytes.error());
    auto image = decode(*bytes, limits);
    if (!image) return std::unexpected(image.error());
    return hold(std::move(*image));
  };

  auto from_path = [limits, hold, scope](const json& a) -> Result {
    auto p = path_arg(a, "path");
    if (!p) return std::unexpected(p.error());
    auto bytes = read_scoped_file(*scope, *p, limits.max_encoded);
    if (!bytes) return std::unexpected(bytes.error());
    auto image = decode(*bytes, limits);
    if (!image) return std::unexpected(p->native() + ": " + image.error());
    return hold(std::move(*image));
  };

  auto rgba = [resources](const json& a) -> Result {
    auto id = rid_arg(a);
    if (!id) return std::unexpected(id.error());
    auto image = resources->get<Image>(*id);
    if (!image) return std::unexpected("no image with id " + std::to_string(*id));
    return dump(base64(image->rgba));
  };

  auto size = [resources](const json& a) -> Result {
    auto id = rid_arg(a);
    if (!id) return std::unexpected(id.error());
    auto image = resources->get<Image>(*id);
    if (!image) return std::unexpected("no image with id " + std::to_string(*id));
    return dump(json{{"width", image->width}, {"height", image->height}});
  };

  return Plugin{"image",
                {cmd("new", make), cmd("from_bytes", from_bytes), cmd("from_path", from_path), cmd("rgba", rgba),
                 cmd("size", size)}};
}

}  // namespace kz::shell
