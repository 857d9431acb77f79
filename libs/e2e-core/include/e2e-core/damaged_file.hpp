// What a person reads when an encrypted file cannot be read: the readers answer texts of their
// own ("decryption failed", "failed to read encrypted chunk: unexpected end of file"); every road
// that hands such a file on (the players, the streams, export, decryption) says them in the same
// sentences.
#pragma once

#include <string>
#include <string_view>

namespace kz::e2e_core {

// What is wrong with an encrypted file, as a reader's error text tells it.
enum class SealedFileFault {
  None,              // the text tells nothing wrong with the file (a folder that cannot be written, ...)
  HeaderUnreadable,  // its header is not one of ours or does not hold together
  CutShort,          // it holds less than its header says
  Altered,           // a part of it is not what was sealed (a changed byte, bytes added)
  OtherVault,        // it is sealed for another vault
};
SealedFileFault sealed_file_fault(std::string_view reader_error);

// The sentence of a fault, for a road that cannot do with the file what `cannot_be` says
// ("played", "exported", "decrypted"): "This encrypted file is damaged: it is shorter than its
// header says, so it cannot be played." Empty for None.
std::string sealed_file_sentence(SealedFileFault fault, std::string_view cannot_be);

// A reader's error as the person reads it: the sentence of its fault, or the text unchanged
// when it tells none.
std::string reader_error_sentence(std::string_view reader_error, std::string_view cannot_be);

}  // namespace kz::e2e_core
