// The minidump file format: a header, a directory of streams, then the streams. Written from
// the format's public description; only what a crash needs: system info, the exception,
// threads with their contexts and stacks, modules with build ids, memory ranges and the
// Linux memory map.
#include <cstring>
#include <ctime>

#include "crash-report/dump_reporter.hpp"

namespace kz::crash_report {

namespace {

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
constexpr uint16_t kArchAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kCvSignatureElf = 0x4c457042;  // "BpEL"

class Writer {
 public:
  uint32_t pos() const { return static_cast<uint32_t>(out_.size()); }
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { raw(&v, 2); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u64(uint64_t v) { raw(&v, 8); }
  void raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  void align(size_t a) {
    while (out_.size() % a) out_.push_back(0);
  }
  void patch32(uint32_t at, uint32_t v) { std::memcpy(out_.data() + at, &v, 4); }
  // A location descriptor placeholder: answers its offset.
  uint32_t location() {
    const uint32_t at = pos();
    u32(0);
    u32(0);
    return at;
  }
  void fill_location(uint32_t at, uint32_t size, uint32_t rva) {
    patch32(at, size);
    patch32(at + 4, rva);
  }
  // Appends a blob and answers its RVA.
  uint32_t blob(const void* p, size_t n) {
    align(8);
    const uint32_t rva = pos();
    raw(p, n);
    return rva;
  }
  uint32_t utf16_string(const std::string& s) {
    align(4);
    const uint32_t rva = pos();
    std::u16string w;
    for (unsigned char c : s) w.push_back(c < 0x80 ? c : u'?');  // paths: ASCII kept, the rest marked
    u32(static_cast<uint32_t>(w.size() * 2));
    raw(w.data(), w.size() * 2);
    u16(0);
    return rva;
  }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};


}  // namespace

std::vector<uint8_t> write_minidump(const DumpContents& c) {
  Writer w;
  constexpr uint32_t kStreams = 7;
  // Header.
  w.u32(kSignature);
  w.u32(kVersion);
  w.u32(kStreams);
  const uint32_t directory_rva_at = w.pos();
  w.u32(0);
  w.u32(0);                                          // checksum
  w.u32(static_cast<uint32_t>(std::time(nullptr)));  // time stamp
  w.u64(0);                                          // flags
  const uint32_t directory = w.pos();
  w.patch32(directory_rva_at, directory);
  uint32_t entries[kStreams];
  for (uint32_t i = 0; i < kStreams; ++i) {
    w.u32(0);
    entries[i] = w.location();
  }
  auto set_entry = [&](uint32_t index, uint32_t type, uint32_t size, uint32_t rva) {
    w.patch32(entries[index] - 4, type);
    w.fill_location(entries[index], size, rva);
  };

  // Thread contexts and stacks first, so the lists can point at them.
  std::vector<uint32_t> context_rva, stack_rva;
  for (const auto& t : c.threads) {
    context_rva.push_back(w.blob(t.context.data(), t.context.size()));
    stack_rva.push_back(w.blob(t.stack.data(), t.stack.size()));
  }

  // System info.
  w.align(8);
  const uint32_t sys = w.pos();
  w.u16(kArchAmd64);
  w.u16(6);  // processor level
  w.u16(0);  // revision
  w.u8(1);   // processors (not known here)
  w.u8(1);   // product type: workstation
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.u32(kPlatformLinux);
  const uint32_t csd_at = w.pos();
  w.u32(0);
  w.u16(0);
  w.u16(0);
  w.zeros(24);  // CPU information
  const uint32_t sys_size = w.pos() - sys;
  w.patch32(csd_at, w.utf16_string(""));
  set_entry(0, kSystemInfoStream, sys_size, sys);

  // Exception.
  w.align(8);
  const uint32_t exc = w.pos();
  w.u32(c.crashing_tid);
  w.u32(0);
  w.u32(c.signal);   // exception code: the signal
  w.u32(c.code);     // flags: the signal's code
  w.u64(0);          // nested record
  w.u64(c.address);  // the faulting address
  w.u32(0);          // parameters
  w.u32(0);
  w.zeros(15 * 8);
  const uint32_t exc_context = w.location();
  for (size_t i = 0; i < c.threads.size(); ++i) {
    if (c.threads[i].tid == c.crashing_tid) {
      w.fill_location(exc_context, static_cast<uint32_t>(c.threads[i].context.size()), context_rva[i]);
    }
  }
  set_entry(1, kExceptionStream, w.pos() - exc, exc);

  // Threads.
  w.align(8);
  const uint32_t threads = w.pos();
  w.u32(static_cast<uint32_t>(c.threads.size()));
  for (size_t i = 0; i < c.threads.size(); ++i) {
    const auto& t = c.threads[i];
    w.u32(t.tid);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.u64(0);  // TEB
    w.u64(t.stack_start);
    w.u32(static_cast<uint32_t>(t.stack.size()));
    w.u32(stack_rva[i]);
    w.u32(static_cast<uint32_t>(t.context.size()));
    w.u32(context_rva[i]);
  }
  set_entry(2, kThreadListStream, w.pos() - threads, threads);

  // Modules: names and build-id records first.
  std::vector<uint32_t> name_rva, cv_rva, cv_size;
  for (const auto& m : c.modules) {
    name_rva.push_back(w.utf16_string(m.path));
    w.align(4);
    cv_rva.push_back(w.pos());
    w.u32(kCvSignatureElf);
    w.raw(m.build_id.data(), m.build_id.size());
    cv_size.push_back(static_cast<uint32_t>(4 + m.build_id.size()));
  }
  w.align(8);
  const uint32_t modules = w.pos();
  w.u32(static_cast<uint32_t>(c.modules.size()));
  for (size_t i = 0; i < c.modules.size(); ++i) {
    const auto& m = c.modules[i];
    w.u64(m.base);
    w.u32(static_cast<uint32_t>(m.size));
    w.u32(0);  // checksum
    w.u32(0);  // time stamp
    w.u32(name_rva[i]);
    w.zeros(52);  // version information
    w.u32(cv_size[i]);
    w.u32(cv_rva[i]);
    w.u32(0);
    w.u32(0);
    w.u64(0);
    w.u64(0);
  }
  set_entry(3, kModuleListStream, w.pos() - modules, modules);

  // Memory: the stack windows.
  w.align(8);
  const uint32_t memory = w.pos();
  w.u32(static_cast<uint32_t>(c.threads.size()));
  for (size_t i = 0; i < c.threads.size(); ++i) {
    w.u64(c.threads[i].stack_start);
    w.u32(static_cast<uint32_t>(c.threads[i].stack.size()));
    w.u32(stack_rva[i]);
  }
  set_entry(4, kMemoryListStream, w.pos() - memory, memory);

  // The Linux memory map, as text.
  const uint32_t maps = w.blob(c.maps.data(), c.maps.size());
  set_entry(5, kLinuxMapsStream, static_cast<uint32_t>(c.maps.size()), maps);
  // An unused slot.
  set_entry(6, 0, 0, 0);
  return w.take();
}

}  // namespace kz::crash_report
