// The two consent flags of the running process (crash reports, analytics). Both start off;
// only `set_telemetry_consent` changes them. Read without a lock from any thread.
#pragma once

#include <atomic>
#include <functional>

namespace kz::monitoring {

bool crash_consent();
bool analytics_consent();
// True once the UI has told the core the user's choice in this process.
bool consent_decided();

// The crash flag itself, for the crash handler (read in a signal handler; lock-free).
const std::atomic<bool>* crash_consent_flag();

// Sets both flags and marks the choice as made; then tells the listener (if any).
void set_consent_flags(bool crash, bool analytics);

// Called after every change of the flags, on the caller's thread; one listener per process
// (the monitoring set-up installs it; a later call replaces it).
void set_consent_listener(std::function<void(bool crash, bool analytics)> listener);

// Back to the start-up state (both off, undecided, no listener). For tests.
void reset_consent_for_tests();

}  // namespace kz::monitoring
