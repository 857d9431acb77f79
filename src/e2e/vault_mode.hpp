// The managed marker the toggle command names among its states. It carries no data: the toggle
// passes it along and does not consult it.
#pragma once

namespace kz::e2e {

struct VaultModeStore {};

}  // namespace kz::e2e
