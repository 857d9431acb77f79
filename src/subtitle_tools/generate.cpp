/*
 * Generates a subtitle for a media item in two stages. The preparation gathers what the job needs
 * or refuses with an error; the worker then transcribes into a work folder, attaches the result
 * and moves the subtitles it replaces to the app trash. The queue's slot stays taken until an end
 * phase is published, so a finished, failed, thrown or never started worker each has to publish
 * one. Either the job's own token or the shutdown's stops the work.
 */
#include "subtitle_tools/generate.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <exception>

#include "app-file/file_util.hpp"
#include "app-support/maintenance.hpp"
#include "app-support/task_manager.hpp"
#include "app-support/world_gate.hpp"
#include "media_lib/media/resource_removal_service.hpp"
#include "observability/log.hpp"
#include "subtitle_tools/source.hpp"

namespace kz::subtitle_tools {

namespace {

constexpr const char* kGenerateTarget = "kelmo_zib_lib::subtitles";

// A token cancelled with either of two others (the job's and the shutdown's).
struct EitherToken {
  // Being a child of `a` covers the first source; the callback on `b` covers the second. The
  // callback holds its own copy of the token, not a pointer to this struct.
  EitherToken(const app_support::CancellationToken& a, const app_support::CancellationToken& b)
      : token(a.child_token()), link(b.on_cancel([t = token] { t.cancel(); })) {
    // Covers a `b` that was cancelled before the callback was registered.
    if (b.is_cancelled()) token.cancel();
  }
  // Must stay declared before `link`, whose initialiser copies it.
  app_support::CancellationToken token;
  app_support::CancelRegistration link;
};

}  // namespace

// The first check that fails gives the answer. This only asks the queue whether something is
// running and does not take the slot. make_engine and make_vad are not set here, although
// run_generation_job hands them to the transcription.
ApiResult<GenerationJob> prepare_generation(media_lib::Database& db, const GenerationQueue& queue,
                                            const GenerateRequest& request, const fs::path& ffmpeg_config) {
  if (auto running = queue.running_file()) {
    return std::unexpected(invalid_param("subtitles are already being generated for \u201C" + *running +
                                         "\u201D \u2014 wait for it or stop it first"));
  }
  auto source = load_subtitle_source(db, request.media_id);
  if (!source) return std::unexpected(source.error());
  auto picked = pick_source_file(db, source->files, request.resource_id);
  if (!picked) return std::unexpected(picked.error());

  GenerationJob job;
  job.media_id = request.media_id;
  job.resource_id = request.resource_id;
  job.session_id = request.session_id;
  // An error ends the preparation, but a null place is a valid answer: `taken` then stays unset
  // and no folder is checked for names.
  auto beside = subtitle_place(*picked);
  if (!beside) return std::unexpected(beside.error());
  job.source = *picked;
  job.beside = *beside;
  job.file_name = picked->row.file_name;
  job.existing = existing_subtitles(db, source->files);
  std::vector<NamedResource> resources;
  for (const auto& row : source->files) resources.push_back({row.resource_id, row.file_name});
  // Next to the user's own file on a writable volume, a name already taken in its folder is
  // skipped too.
  std::function<bool(const std::string&)> taken;
  if (job.beside && !app_file::is_read_only_volume(job.beside->folder_path)) {
    // Sharing `beside` keeps the folder object alive as long as the check. A dangling symlink
    // counts as taken because links are not followed; a failing fstatat, whatever its cause,
    // counts as free.
    taken = [beside = job.beside](const std::string& name) {
      struct stat st {};
      return ::fstatat(beside->folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
  }
  auto name = generated_subtitle_name(output_stem(picked->row), resources, request.replace, taken);
  job.output_name = std::move(name.file_name);
  // Only noted here; these are trashed once the new subtitle is attached.
  job.replaced_ids = std::move(name.replaced_ids);
  auto tools = require_ffmpeg_tools(ffmpeg_config);
  if (!tools) return std::unexpected(tools.error());
  job.tools = *tools;
  return job;
}

// Carries the job's identity into each message. `same_as` and `error` are left for the caller to
// set where the phase needs them.
GenerationProgress generation_progress(const GenerationJob& job, GenerationPhase phase, float fraction) {
  GenerationProgress p;
  p.media_id = job.media_id;
  p.resource_id = job.resource_id;
  p.file_name = job.file_name;
  p.phase = phase;
  p.fraction = fraction;
  return p;
}

// Publishes one end progress and returns the same. A set `end` means a known outcome; otherwise
// `failure` holds the text, and the tokens decide between cancelled and failed. If something
// throws, nothing is published here and the worker's handler does it.
GenerationProgress run_generation_job(const GenerationJob& job, const GenerationDeps& deps,
                                      const app_support::CancellationToken& shutdown) {
  const EitherToken stop(job.token, shutdown);
  std::optional<GenerationProgress> end;
  std::string failure;

  if (auto dir = create_work_dir(deps.work_root); !dir) {
    failure = dir.error();
  } else {
    // Lives only in this block, so the folder is gone before the end is published.
    const WorkDir work(*dir);
    const GenerationProgress progress_template = generation_progress(job, GenerationPhase::Transcribing, 0.0f);
    FractionReporter reporter(*deps.queue, deps.bus.get(), progress_template, job.token, shutdown);
    TranscribeJob t;
    t.source = job.source.name();
    t.source_fds = job.source.fds();
    t.ffmpeg = job.tools.ffmpeg;
    t.ffprobe = job.tools.ffprobe;
    t.output = work.path() / job.output_name;
    t.existing = job.existing;
    t.make_engine = job.make_engine;
    t.make_vad = job.make_vad;
    // This callback and the next refer to locals of this block and must not be called after it
    // ends.
    t.publish_template = [&] { deps.queue->publish_progress(progress_template, deps.bus.get()); };
    t.progress = [&reporter](float f) { return reporter(f); };
    auto outcome = transcribe_to_srt(t);
    if (!outcome) {
      failure = outcome.error();
    } else if (outcome->kind == GenerationOutcome::Kind::AlreadyAttached) {
      // A success without a new file: nothing is attached and the subtitles in `replaced_ids`
      // stay.
      end = generation_progress(job, GenerationPhase::AlreadyAttached, 1.0f);
      end->same_as = outcome->same_as;
    } else if (outcome->kind == GenerationOutcome::Kind::NoSpeech) {
      end = generation_progress(job, GenerationPhase::NoSpeech, 1.0f);
    } else if (!app_support::wait_for_world_gate(deps.gate.get(), stop.token)) {
      // Reaches the user only if the token is not cancelled; otherwise the end below is
      // "cancelled" and this text is dropped.
      failure = "cancelled";
    } else if (auto attached = attach_generated_subtitle(deps.attach, job.beside.get(), t.output, job.media_id,
                                                         job.session_id);
               !attached) {
      failure = attached.error().message;
    } else {
      // Old subtitles go only after the new one is attached, so a failed attach leaves the item as
      // it was. A failure here is logged and the job still ends as done, with that old subtitle
      // kept.
      for (const int64_t id : job.replaced_ids) {
        std::string error;
        if (!deps.app_trash) {
          error = "the app trash is not set up";
        } else if (auto trashed = media_lib::trash_resource(*deps.attach.db, *deps.app_trash, id); !trashed) {
          error = trashed.error().message;
        }
        if (!error.empty()) {
          KZ_WARN(kGenerateTarget, "a replaced generated subtitle stayed on the item resource_id={} error={}", id, error);
        }
      }
      end = generation_progress(job, GenerationPhase::Done, 1.0f);
    }
  }  // the work folder is removed here, on every path

  // Stopped work comes back as a failure too, so the tokens are asked before calling it one. An
  // outcome already reached stands even when a cancel arrives late.
  if (!end) {
    if (stop.token.is_cancelled()) {
      end = generation_progress(job, GenerationPhase::Cancelled, 0.0f);
    } else {
      KZ_WARN(kGenerateTarget, "subtitle generation failed error={}", failure);
      end = generation_progress(job, GenerationPhase::Failed, 0.0f);
      end->error = failure;
    }
  }
  deps.queue->publish_progress(*end, deps.bus.get());
  return *end;
}

namespace {

// Publishes "cancelled" for a worker that never ran: the task manager drops a worker registered
// after shutdown began, and a runtime that is stopping refuses it. Either way the slot that the
// command filled would otherwise stay taken until the next start.
struct SlotRelease {
  std::shared_ptr<GenerationQueue> queue;
  std::shared_ptr<app_support::BusState> bus;
  GenerationProgress cancelled;
  // Atomic because the worker sets it, while the destructor may run on another thread.
  std::atomic<bool> ran{false};
  SlotRelease(std::shared_ptr<GenerationQueue> q, std::shared_ptr<app_support::BusState> b, GenerationProgress end)
      : queue(std::move(q)), bus(std::move(b)), cancelled(std::move(end)) {}
  // A copy would publish a second time from its own destructor.
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;
  ~SlotRelease() {
    if (!ran.load()) queue->publish_progress(cancelled, bus.get());
  }
};

}  // namespace

void start_generation_worker(app_support::TaskManager& tasks, GenerationJob job, GenerationDeps deps) {
  // Made before `job` and `deps` are moved away below. The worker's closure shares it, so when the
  // closure is dropped without running, the last reference goes and the destructor publishes.
  auto release =
      std::make_shared<SlotRelease>(deps.queue, deps.bus, generation_progress(job, GenerationPhase::Cancelled, 0.0f));
  tasks.spawn(std::string(kGenerateWorker), [job = std::move(job), deps = std::move(deps),
                                             release](const app_support::CancellationToken& shutdown) {
    // Comes first because from here on the body publishes the end itself, even when it throws.
    // Otherwise the destructor would add a late "cancelled" after the real end.
    release->ran.store(true);
    try {
      (void)run_generation_job(job, deps, shutdown);
    } catch (...) {
      // A body that throws ends like any failed job: its text is the failure, and the slot is
      // emptied so that the next generation is accepted. (The work folder is already gone.)
      std::string message = "the generation stopped unexpectedly";
      // Rethrows the current exception to learn its type; one not derived from std::exception
      // keeps the general text.
      try {
        throw;
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
      GenerationProgress end;
      // The combined token ended with run_generation_job, so both sources are asked directly.
      if (job.token.is_cancelled() || shutdown.is_cancelled()) {
        end = generation_progress(job, GenerationPhase::Cancelled, 0.0f);
      } else {
        KZ_WARN(kGenerateTarget, "subtitle generation failed error={}", message);
        end = generation_progress(job, GenerationPhase::Failed, 0.0f);
        end.error = message;
      }
      deps.queue->publish_progress(end, deps.bus.get());
    }
  }, app_support::WorkerLife::OnDemand);
}

}  // namespace kz::subtitle_tools
