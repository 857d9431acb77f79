/*
 * Checks loading and refusing a runtime, running sessions on a tiny model, the CoreML fallback and
 * the core counting. A loaded runtime can't be unloaded again, so cases that depend on that state
 * run through KZ_IN_OWN_PROCESS: the body returns a failure text, finish() turns it into an exit
 * code, and the parent checks only that code. run_tiny() and mapped_runtimes() are the checks
 * shared between those bodies. Functions that leave the state alone are tested directly in the
 * parent.
 */
#include "onnx-support/onnx.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "test-support/env.hpp"

namespace kz::onnx_support {
namespace {

using ::testing::StartsWith;

const fs::path kRuntime = fs::path(KZ_PRIVATE_LIB_DIR) / "libonnxruntime.so";
const fs::path kSpeech = fs::path(KZ_PRIVATE_LIB_DIR) / "libsherpa-onnx-c-api.so";

// The loaded runtime is process-wide state, so each case runs in a process of its own: the
// body answers an empty text when every check held, else what failed.
[[noreturn]] void finish(const std::string& failure) {
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  // _exit skips the usual clean-up of the C library, so pending output has to be flushed by hand.
  std::fflush(stderr);
  ::_exit(failure.empty() ? 0 : 1);
}
// The empty pattern accepts whatever is on stderr. The macro takes one argument, so a comma in a
// body must stand inside parentheses. A body's returns must also agree on std::string, which is
// why bare literals are wrapped.
#define KZ_IN_OWN_PROCESS(body) EXPECT_EXIT(finish(body()), ::testing::ExitedWithCode(0), "")

// Answers an empty text on a match, else for example "threads: got [2], expected [3]". Both types
// need == with each other and an output operator.
template <class A, class B>
std::string expect_eq(const A& actual, const B& expected, const char* what) {
  if (actual == expected) return {};
  std::ostringstream s;
  s << what << ": got [" << actual << "], expected [" << expected << "]";
  return s.str();
}

// The model computes y = 2x + 1, so 1, 2, 3, 4 give 3, 5, 7, 9. Small whole numbers are exact in
// float, so comparing with == is sound.
std::string run_tiny(Session& session) {
  auto out = session.run({Tensor{"x", {1, 4}, std::vector<float>{1, 2, 3, 4}}});
  if (!out) return "run failed: " + out.error().text();
  if (out->size() != 1 || (*out)[0].name != "y") return "unexpected outputs";
  const auto* y = std::get_if<std::vector<float>>(&(*out)[0].data);
  if (!y || *y != std::vector<float>{3, 5, 7, 9}) return "wrong result";
  if ((*out)[0].shape != std::vector<int64_t>{1, 4}) return "wrong shape";
  return {};
}

// The distinct files named libonnxruntime.so mapped into this process.
std::set<std::string> mapped_runtimes() {
  // The kernel lists one line per mapped segment, so a library shows up several times; the set
  // folds these into one path.
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> out;
  for (std::string line; std::getline(maps, line);) {
    // The columns before the path hold no slash, so the first one starts the path.
    auto slash = line.find('/');
    if (slash != std::string::npos && line.ends_with("/libonnxruntime.so")) out.insert(line.substr(slash));
  }
  return out;
}

class OnnxSupportTest : public ::testing::Test {
 protected:
  // This style starts the test binary afresh for each child instead of only forking, so the child
  // inherits no runtime loaded by the parent.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Compares the folder derived from the running binary with the one given by the build, so the test
// binary has to sit in a folder beside lib.
TEST_F(OnnxSupportTest, PrivateLibraryFolderBesideTheBinaryFolder) {
  EXPECT_EQ(private_library_dir(), fs::path(KZ_PRIVATE_LIB_DIR));
  EXPECT_EQ(bundled_library_path(kRuntimeLibrary), kRuntime);
  EXPECT_EQ(bundled_library_path(kSpeechLibrary), kSpeech);
  EXPECT_EQ(bundled_library_path("libnot-there.so"), std::nullopt);
  EXPECT_TRUE(runtime_present());
}

TEST_F(OnnxSupportTest, SymlinkAndRealPathLoadOneRuntimeAndACopyIsRefused) {
  KZ_IN_OWN_PROCESS([] {
    kz::testing::TempDir tmp;
    fs::create_symlink(kRuntime, tmp / "link.so");
    fs::create_directories(tmp / "copy");
    // Same bytes but another canonical path: init() compares paths, not contents, and so must
    // refuse it.
    fs::copy_file(kRuntime, tmp / "copy" / "libonnxruntime.so");
    if (auto r = init(tmp / "link.so"); !r) return "init through a link: " + r.error();
    if (auto r = init(kRuntime); !r) return "init through the real path: " + r.error();
    const fs::path real = fs::canonical(kRuntime);
    if (auto e = expect_eq(loaded_runtime_path().value_or(""), real, "loaded path"); !e.empty()) return e;
    auto refused = init(tmp / "copy" / "libonnxruntime.so");
    if (refused) return std::string("a second runtime was accepted");
    // init() reports the canonical path while this text uses the temporary path as it is, so the
    // two agree only if the temporary folder is reached without symlinks.
    if (auto e = expect_eq(refused.error(),
                           "ONNX Runtime is already loaded from " + real.string() + ", refusing to load " +
                               (tmp / "copy" / "libonnxruntime.so").string(),
                           "refusal");
        !e.empty()) {
      return e;
    }
    // The refusal comes before dlopen, so the copy must not have been mapped at all.
    if (mapped_runtimes().size() != 1) return std::string("more than one runtime mapped");
    auto session = build_session(KZ_TINY_MODEL, {});
    if (!session) return "session after the refusal: " + session.error().text();
    return run_tiny(*session);
  });
}

TEST_F(OnnxSupportTest, SessionBeforeInitIsNotLoaded) {
  KZ_IN_OWN_PROCESS([] {
    // The child has not called init(), so the error has to come before any use of the function
    // table.
    auto session = build_session(KZ_TINY_MODEL, {});
    if (session) return std::string("a session without a runtime");
    return expect_eq(session.error().text(), "ONNX Runtime is not loaded; call onnx_support::init first", "error");
  });
}

TEST_F(OnnxSupportTest, SessionsRunOnTheCpuWithTheirThreadCounts) {
  KZ_IN_OWN_PROCESS([] {
    if (auto r = ensure_runtime_loaded(); !r) return "ensure_runtime_loaded: " + r.error();
    auto all = build_session(KZ_TINY_MODEL, {});
    if (!all) return all.error().text();
    // With no thread count in the options, the session must report the same count that
    // performance_core_count() gives.
    if (auto e = expect_eq(all->threads(), performance_core_count(), "default threads"); !e.empty()) return e;
    if (auto e = expect_eq(all->input_names().size(), 1u, "inputs"); !e.empty()) return e;
    auto three = build_session(KZ_TINY_MODEL, SessionOptions{.threads = 3});
    if (!three) return three.error().text();
    if (auto e = expect_eq(three->threads(), 3u, "threads"); !e.empty()) return e;
    if (auto e = run_tiny(*all); !e.empty()) return e;
    // The path is first used when the runtime creates the session, so the error carries the
    // runtime's own message, of which only the presence is checked.
    auto missing = build_session("/nonexistent/model.onnx", {});
    if (missing || missing.error().kind != OnnxError::Kind::Runtime || missing.error().text().empty()) {
      return std::string("a missing model gave no runtime error");
    }
    // Runs after the failed build, showing that the failure left the shared environment usable for
    // a session made earlier.
    return run_tiny(*three);
  });
}

TEST_F(OnnxSupportTest, CoreMLRequestFallsBackToTheCpuWithItsCacheFolder) {
  KZ_IN_OWN_PROCESS([] {
    kz::testing::TempDir tmp;
    if (auto r = init(kRuntime); !r) return r.error();
    auto session = build_session(
        KZ_TINY_MODEL, SessionOptions{.threads = 1, .cache_dir = tmp / "cache", .neural_network = true,
                                      .fast_prediction = true, .coreml = true});
    if (!session) return session.error().text();
    // The folder is made before the provider is registered, so it exists even where CoreML is
    // refused.
    if (!fs::is_directory(tmp / "cache" / "coreml-nn-fast")) return std::string("cache folder not created");
    if (auto e = run_tiny(*session); !e.empty()) return e;
    // A cache folder that cannot be made fails the call.
    std::ofstream(tmp / "blocker") << "a file";
    // The folder would have to be created below a plain file, which can't work. With both flags at
    // their defaults its label is "coreml-mlprogram".
    auto refused = build_session(KZ_TINY_MODEL, SessionOptions{.cache_dir = tmp / "blocker", .coreml = true});
    if (refused) return std::string("session despite an impossible cache folder");
    if (refused.error().kind != OnnxError::Kind::CacheDir) return "wrong error: " + refused.error().text();
    // rfind with position 0 answers 0 only when the text starts with the prefix. The system's
    // message behind it is left unchecked.
    return expect_eq(refused.error().text().rfind(
                         "failed to create the model cache directory " + (tmp / "blocker" / "coreml-mlprogram").string() + ": ", 0),
                     0u, "cache error text");
  });
  EXPECT_EQ(coreml_cache_label(false, false), "coreml-mlprogram");
  EXPECT_EQ(coreml_cache_label(false, true), "coreml-mlprogram-fast");
  EXPECT_EQ(coreml_cache_label(true, false), "coreml-nn");
}

TEST_F(OnnxSupportTest, AnotherVersionOrNotALibraryIsRefusedAndLeavesNothingLoaded) {
  KZ_IN_OWN_PROCESS([] {
    // Made canonical because init() puts the canonical path into its message.
    const fs::path stand_in = fs::canonical(KZ_STAND_IN_RUNTIME);
    auto refused = init(stand_in);
    if (refused) return std::string("version 1.0.0 accepted");
    if (auto e = expect_eq(refused.error(),
                           "ONNX Runtime at " + stand_in.string() + " is version 1.0.0; this build needs 1.24.4",
                           "version refusal");
        !e.empty()) {
      return e;
    }
    if (loaded_runtime_path()) return std::string("state set after a refusal");
    // Succeeds only if the refusal left no path behind; otherwise init() would answer that a
    // runtime is already loaded.
    if (auto r = init(kRuntime); !r) return "the right runtime after the refusal: " + r.error();
    return std::string();
  });
  KZ_IN_OWN_PROCESS([] {
    kz::testing::TempDir tmp;
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // init() reads the file. canonical() on the next line also needs the file to exist.
    std::ofstream(tmp / "libonnxruntime.so") << "not a library";
    const fs::path fake = fs::canonical(tmp / "libonnxruntime.so");
    auto refused = init(fake);
    if (refused) return std::string("a text file loaded");
    if (refused.error().rfind("failed to load ONNX Runtime from " + fake.string() + ": ", 0) != 0) {
      return "load text: " + refused.error();
    }
    if (loaded_runtime_path()) return std::string("state set after a failed load");
    return std::string();
  });
}

// The speech library links the runtime by its file name: in either order of loading the
// process holds one runtime.
TEST_F(OnnxSupportTest, SpeechLibraryAndSearchShareOneRuntime) {
  for (bool runtime_first : {true, false}) {
    SCOPED_TRACE(runtime_first);
    KZ_IN_OWN_PROCESS([runtime_first] {
      void* speech = nullptr;
      // Loading the speech library first brings in the runtime as its dependency, and init() must
      // then end up with that same file.
      if (!runtime_first) speech = ::dlopen(kSpeech.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (auto r = init(kRuntime); !r) return r.error();
      if (runtime_first) speech = ::dlopen(kSpeech.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!speech) return std::string("speech library: ") + ::dlerror();
      auto mapped = mapped_runtimes();
      if (mapped.size() != 1) return "runtimes mapped: " + std::to_string(mapped.size());
      // One mapping is not enough: it must also be the file from the private folder and not a
      // runtime found elsewhere.
      if (*mapped.begin() != fs::canonical(kRuntime).string()) return "mapped: " + *mapped.begin();
      auto session = build_session(KZ_TINY_MODEL, SessionOptions{.threads = 1});
      if (!session) return session.error().text();
      return run_tiny(*session);
    });
  }
}

TEST(PerformanceCores, HybridListWithinTheAffinityMaskElseTheMask) {
  const std::vector<int> eight = {0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    std::optional<std::string_view> perf;
    std::vector<int> allowed;
    size_t count;
  };
  // "0-3\n" shows the newline being trimmed. "garbage" and the reversed "3-1" can't be parsed and
  // "12-15" misses the mask, so all three fall back to its 8 CPUs. An empty mask gives 1, with or
  // without a list.
  const Case cases[] = {
      {"0-3\n", eight, 4},           {"0-3,8", {2, 3, 8, 9}, 3}, {std::nullopt, eight, 8},
      {"garbage", eight, 8},         {"12-15", eight, 8},        {"0-1", {}, 1},
      {std::nullopt, {}, 1},         {"3-1", eight, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(performance_core_count_of(c.perf, c.allowed), c.count) << c.perf.value_or("(none)");
  }
  // The real count depends on the machine, so only the lower bound can be checked.
  EXPECT_GE(performance_core_count(), 1u);
}

}  // namespace
}  // namespace kz::onnx_support
