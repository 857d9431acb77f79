/*
 * Sorts the text of a reading error into a kind of damage and turns that kind into a readable
 * sentence. The sorting rests on fixed phrases inside the error texts, so rewording such a message
 * where it is raised changes the result here. A text without a known phrase is handed on
 * unchanged.
 */
#include "e2e-core/damaged_file.hpp"

namespace kz::e2e_core {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

SealedFileFault sealed_file_fault(std::string_view e) {
  // The first match wins, so the order matters: a text holding both "file header" and "unexpected
  // end of file" is HeaderUnreadable, not CutShort.
  if (has(e, "vault slot not found") || has(e, "does not match file vault_id")) return SealedFileFault::OtherVault;
  if (has(e, "invalid file magic") || has(e, "file header") || has(e, "missing field `") || has(e, "invalid slot") ||
      has(e, "vault_id is required") || has(e, "file_id is required") || has(e, "at least one file slot") ||
      has(e, "payload nonce") || has(e, "unsupported file") || has(e, "invalid chunk size")) {
    return SealedFileFault::HeaderUnreadable;
  }
  if (has(e, "unexpected end of file")) return SealedFileFault::CutShort;
  if (has(e, "decryption failed") || has(e, "unexpected trailing bytes")) return SealedFileFault::Altered;
  return SealedFileFault::None;
}

std::string sealed_file_sentence(SealedFileFault fault, std::string_view cannot_be) {
  // cannot_be has to fit two endings: "opened" gives ", so it cannot be opened." for damage and ",
  // so it cannot be opened with this one." for OtherVault.
  const std::string so = ", so it cannot be " + std::string(cannot_be);
  switch (fault) {
    case SealedFileFault::None: return {};
    case SealedFileFault::HeaderUnreadable: return "This encrypted file is damaged: its header cannot be read" + so + ".";
    case SealedFileFault::CutShort: return "This encrypted file is damaged: it is shorter than its header says" + so + ".";
    case SealedFileFault::Altered: return "This encrypted file is damaged: part of it is not what was sealed" + so + ".";
    case SealedFileFault::OtherVault: return "This encrypted file belongs to another vault" + so + " with this one.";
  }
  return {};
}

std::string reader_error_sentence(std::string_view reader_error, std::string_view cannot_be) {
  const SealedFileFault fault = sealed_file_fault(reader_error);
  if (fault == SealedFileFault::None) return std::string(reader_error);
  return sealed_file_sentence(fault, cannot_be);
}

}  // namespace kz::e2e_core
