// The thumbnail queue as the import follow-up sees it: the covers of new items go through the
// application's thumbnail queue, preview frames are requested from the frame worker, and each
// item's or content's answer reaches the follow-up's waiter.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app_state/state_registry.hpp"
#include "media_lib/media/thumbnail_queue.hpp"

namespace kz::video_frame {

class ImportThumbnailQueue final : public media_lib::ThumbnailQueue {
 public:
  // `states` must outlive the queue (the application's registry, which manages it).
  explicit ImportThumbnailQueue(const app::StateRegistry& states);
  ~ImportThumbnailQueue() override;

  std::expected<std::vector<media_lib::OutcomeWaiterPtr>, std::string> enqueue_missing_thumbnails(
      media_lib::Database& db, std::span<const int64_t> item_ids) override;
  media_lib::QueueResult request_preview_frames(media_lib::Database& db, std::span<const int64_t> item_ids) override;
  std::expected<std::vector<std::string>, std::string> pending_frame_hashes(media_lib::Database& db,
                                                                            std::span<const int64_t> item_ids) override;
  media_lib::FrameStripWaker& frame_strip_waker() override;

 private:
  const app::StateRegistry& states_;
  media_lib::NoThumbnailQueue frames_;  // when no frame worker state is managed
  std::once_flag waker_once_;
  std::unique_ptr<media_lib::FrameStripWaker> waker_;
};

}  // namespace kz::video_frame
