// The vault side of attaching files to items: the catalogue's AttachVault, made of the sealed
// covers, the encryption toggle and the decrypting reads of this area.
#pragma once

#include <memory>

#include "media_lib/media/attach_resources.hpp"

namespace kz::e2e {

std::shared_ptr<media_lib::AttachVault> make_attach_vault();

}  // namespace kz::e2e
