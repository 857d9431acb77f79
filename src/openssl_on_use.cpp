// OpenSSL for the headless program, loaded on its first call.
//
// Most calls of `kelmozib invoke` never hash, encrypt or speak TLS, yet mapping and relocating
// libcrypto and libssl was a large share of the program's start (libcrypto alone faults in
// about 120 pages while the loader relocates it). This file gives the program its own entry
// for each OpenSSL function it calls (openssl_functions.inc): a jump through a slot that first
// points at a loader. The first call of any of them opens libcrypto.so.3 and libssl.so.3 (the
// same shared libraries, so a module that links them later shares this one instance), fills
// every slot from them, and goes on to the function asked for with its arguments untouched.
// A library that cannot be opened, or a function it lacks, ends the process with a message
// naming it: the program could not have started without them before.
//
// The entries are hidden: nothing loaded later binds to them. OPENSSL_cleanse is our own
// (explicit_bzero), so wiping key material never loads the library.
//
// Linked into the headless program only (with --as-needed, the shared libraries then drop
// out of its list); every other program and the tests link OpenSSL as usual. A function
// missing from the list links from the shared library directly, which brings it back at
// start-up: the headless tests check that it stays out.
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

// The slots, one per function, defined in the assembly below.
#define X(name, library) extern "C" __attribute__((visibility("hidden"))) void* kz_openssl_slot_##name;
#include "openssl_functions.inc"
#undef X

extern "C" __attribute__((visibility("hidden"))) void kz_openssl_load_all();

// The entry of each function: an indirect jump through its slot, which first holds the
// address just after it (r11 = the slot, then the common loader below).
#define X(name, library)                                      \
  asm(".pushsection .text\n"                                  \
      ".p2align 4\n"                                          \
      ".globl " #name "\n"                                    \
      ".hidden " #name "\n"                                   \
      ".type " #name ", @function\n"                          \
      #name ":\n"                                             \
      "  endbr64\n"                                           \
      "  jmp *kz_openssl_slot_" #name "(%rip)\n"              \
      "kz_openssl_first_" #name ":\n"                         \
      "  endbr64\n"                                           \
      "  lea kz_openssl_slot_" #name "(%rip), %r11\n"         \
      "  jmp kz_openssl_first_call\n"                         \
      ".size " #name ", .-" #name "\n"                        \
      ".popsection\n"                                         \
      ".pushsection .data\n"                                  \
      ".p2align 3\n"                                          \
      ".globl kz_openssl_slot_" #name "\n"                    \
      ".hidden kz_openssl_slot_" #name "\n"                   \
      "kz_openssl_slot_" #name ":\n"                          \
      "  .quad kz_openssl_first_" #name "\n"                  \
      ".popsection\n");
#include "openssl_functions.inc"
#undef X

// The common loader: keeps every argument register (the integer ones, rax for variadic calls,
// xmm0-7) and r11, loads, then jumps where the slot now points. The stack stays 16-byte aligned
// at the call: 8 on entry, then 9 pushes and 128 bytes.
asm(R"(
.pushsection .text
.p2align 4
.type kz_openssl_first_call, @function
kz_openssl_first_call:
  push %rbp
  mov %rsp, %rbp
  push %r11
  push %rdi
  push %rsi
  push %rdx
  push %rcx
  push %r8
  push %r9
  push %rax
  sub $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  call kz_openssl_load_all
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  add $128, %rsp
  pop %rax
  pop %r9
  pop %r8
  pop %rcx
  pop %rdx
  pop %rsi
  pop %rdi
  pop %r11
  pop %rbp
  jmp *(%r11)
.size kz_openssl_first_call, .-kz_openssl_first_call
.popsection
)");

namespace {

struct Function {
  void** slot;
  const char* name;
  bool from_ssl;
};

constexpr bool is_ssl(std::string_view library) { return library == "ssl"; }

#define X(name, library) {&kz_openssl_slot_##name, #name, is_ssl(#library)},
const Function kFunctions[] = {
#include "openssl_functions.inc"
};
#undef X

[[noreturn]] void fail(const std::string& what) {
  const std::string line = "kelmozib: " + what + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

void* open_library(const char* file) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    fail(std::string("cannot load ") + file + ": " + (error ? error : "unknown error"));
  }
  return handle;
}

}  // namespace

extern "C" void kz_openssl_load_all() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* crypto = open_library("libcrypto.so.3");
    void* ssl = open_library("libssl.so.3");
    for (const Function& f : kFunctions) {
      void* address = ::dlsym(f.from_ssl ? ssl : crypto, f.name);
      if (!address) fail(std::string("no ") + f.name + " in " + (f.from_ssl ? "libssl.so.3" : "libcrypto.so.3"));
      __atomic_store_n(f.slot, address, __ATOMIC_RELEASE);
    }
  });
}

// Wipes key material without the library (the compiler may not drop the stores).
extern "C" __attribute__((visibility("hidden"))) void OPENSSL_cleanse(void* ptr, size_t len) {
  if (ptr && len) ::explicit_bzero(ptr, len);
}
