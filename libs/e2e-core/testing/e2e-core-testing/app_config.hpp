// The encryption-core configuration with the values the application installs at start-up,
// for tests and benchmarks of the core and of the libraries built on it.
#pragma once

#include "e2e-core/app_values.hpp"

namespace kz::e2e_core::testing {

// The values the application installs at start-up.
inline CoreConfig app_config() { return application_core_config(); }

inline void install_app_config() { install_config(app_config()); }

}  // namespace kz::e2e_core::testing
