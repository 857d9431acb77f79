// The speech model commands: status, install, cancel, import and removal of a speech pack.
#pragma once

#include "ipc/invoke.hpp"

namespace kz::ai {

class SpeechModels;

void register_speech_commands(commands::Dispatcher& dispatcher);

// The answer of `ai_speech_status`.
commands::Json speech_status(const SpeechModels& models);

}  // namespace kz::ai
