// libvips set up once per process for our use: initialised on first use, its operation cache
// off (cached operations keep their source files open).
#pragma once

namespace kz::platform {

// True when libvips is ready; the first call initialises it.
bool ensure_vips();

}  // namespace kz::platform
