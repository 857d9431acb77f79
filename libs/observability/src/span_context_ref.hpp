// Inside the library: the calling thread's current span context without a copy.
#pragma once

#include "observability/span.hpp"

namespace kz::obs {

// Valid until a span is entered or left on this thread; null outside every span.
const SpanContext* current_span_context_ref();

}  // namespace kz::obs
