// Covers of a medium that moves into or out of a vault: the existing cover is carried over
// (sealed when the medium enters, plain when it leaves), else a new one is made; the old files
// go unless another medium still shows them.
#pragma once

#include "e2e/sealed_covers.hpp"
#include "media_lib/media/media_repository.hpp"

namespace kz::video_frame {
class FrameStripWaker;
}

namespace kz::e2e {

// The application as cover conversion sees it.
struct CoverWork {
  media_lib::Database& db;
  CoverPlaces places;
  // Frame sets no public content claims are pruned after encrypting; null: not pruned.
  video_frame::FrameStripWaker* waker = nullptr;
};

// Converts the medium's cover after its primary file changed direction (`encrypting`: it now
// lives in the vault) and answers the medium as reloaded. Never fails: problems are logged and
// the fallback (a new cover, or none) runs.
media_lib::MediaItem reseal_cover_after_toggle(const CoverWork& work, const e2e_core::VaultSession& session,
                                               const media_lib::MediaItem& medium, bool encrypting);

// A plain cover for a public medium that has none (after it left the vault): from its poster
// resource, else from its own file. Answers the medium, reloaded when a cover was recorded.
media_lib::MediaItem render_plain_cover_if_missing(const CoverWork& work, const media_lib::MediaItem& medium);

}  // namespace kz::e2e
