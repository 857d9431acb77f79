// A numeric locale whose decimal separator is a comma, installed on the calling thread for one
// scope: what the process runs under once the desktop toolkit has adopted a German or French
// user's locale. Built with localedef in a temporary folder, so no system locale is needed;
// `available()` is false when the tool is missing (the test then skips).
#pragma once

#include <locale.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "test-support/env.hpp"

// Present only in sanitizer builds.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace kz::testing {

class ScopedCommaDecimalLocale {
 public:
  ScopedCommaDecimalLocale() {
    {
      std::ofstream src(dir_ / "comma.src");
      for (const char* category : {"LC_CTYPE", "LC_COLLATE", "LC_MONETARY", "LC_TIME", "LC_MESSAGES"}) {
        src << category << "\ncopy \"POSIX\"\nEND " << category << "\n";
      }
      src << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
    }
    const std::string command = "localedef -c -i '" + (dir_ / "comma.src").string() + "' -f ANSI_X3.4-1968 '" +
                                (dir_ / "comma").string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    {
      ScopedEnv path("LOCPATH", dir_.path().string());  // where newlocale looks for "comma"
      // The C library keeps the search path of a loaded locale for good; not a leak of ours.
      if (__lsan_disable) __lsan_disable();
      locale_ = ::newlocale(LC_NUMERIC_MASK, "comma", static_cast<locale_t>(0));
      if (__lsan_enable) __lsan_enable();
    }
    if (locale_ != static_cast<locale_t>(0)) previous_ = ::uselocale(locale_);
  }
  ~ScopedCommaDecimalLocale() {
    if (locale_ == static_cast<locale_t>(0)) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  ScopedCommaDecimalLocale(const ScopedCommaDecimalLocale&) = delete;
  ScopedCommaDecimalLocale& operator=(const ScopedCommaDecimalLocale&) = delete;

  bool available() const { return locale_ != static_cast<locale_t>(0); }

 private:
  TempDir dir_;
  locale_t locale_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace kz::testing
