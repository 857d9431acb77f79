#include "media_lib/media/destination_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kz::media_lib {

namespace {

app_file::FileUtilError refusal(std::errc kind, std::string_view text) {
  return {app_file::FileUtilError::Kind::InvalidInput, std::make_error_code(kind), std::string(text)};
}

}  // namespace

std::expected<void, app_file::FileUtilError> check_destination_folder(const std::filesystem::path& folder,
                                                                      DestinationUse use,
                                                                      const DestinationTexts& texts) {
  struct stat st {};
  if (folder.empty()) return std::unexpected(refusal(std::errc::no_such_file_or_directory, texts.not_a_folder));
  if (::stat(folder.c_str(), &st) != 0) {
    const int e = errno;
    // A folder on the way that may not be searched hides whether it is there.
    if (e == EACCES) {
      return std::unexpected(refusal(std::errc::permission_denied,
                                     use == DestinationUse::Write ? texts.not_writable : texts.not_readable));
    }
    if (e == ENOENT) return std::unexpected(refusal(std::errc::no_such_file_or_directory, texts.not_a_folder));
    return std::unexpected(refusal(std::errc::not_a_directory, texts.not_a_folder));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refusal(std::errc::not_a_directory, texts.not_a_folder));
  if (use == DestinationUse::Exists) return {};
  // AT_EACCESS: the effective identity and capabilities, the ones an open or create uses.
  const int mode = use == DestinationUse::Write ? (W_OK | X_OK) : (R_OK | X_OK);
  if (::faccessat(AT_FDCWD, folder.c_str(), mode, AT_EACCESS) == 0) return {};
  const int e = errno;
  if (e == EROFS) return std::unexpected(refusal(std::errc::read_only_file_system, texts.read_only));
  if (e == EACCES || e == EPERM) {
    return std::unexpected(refusal(std::errc::permission_denied,
                                   use == DestinationUse::Write ? texts.not_writable : texts.not_readable));
  }
  // Anything else (a network volume that cannot answer the question) is left to the copies
  // themselves, which report what they meet file by file.
  return {};
}

app_file::ApiError copy_command_error_to_api(const app_file::FileUtilError& error) {
  using app_file::ErrorCode;
  switch (error.kind) {
    case app_file::FileUtilError::Kind::InvalidInput: {
      ErrorCode code = ErrorCode::InvalidParam;
      if (error.io_code == std::errc::no_such_file_or_directory) code = ErrorCode::FileNotFound;
      if (error.io_code == std::errc::permission_denied) code = ErrorCode::PermissionDenied;
      if (error.io_code == std::errc::read_only_file_system) code = ErrorCode::ReadOnlyFilesystem;
      return app_file::file_error(code, error.message);
    }
    case app_file::FileUtilError::Kind::Other: return app_file::file_error(ErrorCode::InternalError, error.message);
    default: break;
  }
  return app_file::file_error_to_api(error);
}

}  // namespace kz::media_lib
