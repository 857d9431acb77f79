// The archive module: tar archives read through libarchive, one entry at a time.
#include <archive.h>
#include <archive_entry.h>

#include "archive_module_abi.hpp"

namespace kz::model_store::archive_module {
namespace {

// libarchive returns null when it has recorded no error, and a std::string must not be built from
// null, hence the fixed text. The message belongs to the reader, so callers copy it out here
// before archive_read_free.
std::string reader_error(archive* a) {
  const char* e = archive_error_string(a);
  return e ? e : "archive read failed";
}

void* open_reader(const std::filesystem::path& path, bool gzip, std::string& error) {
  archive* a = archive_read_new();
  if (!a) {
    error = "failed to create an archive reader";
    return nullptr;
  }
  // Exactly the announced container: a tar archive behind the one compression named.
  if ((gzip ? archive_read_support_filter_gzip(a) : archive_read_support_filter_bzip2(a)) != ARCHIVE_OK) {
    error = reader_error(a);
    archive_read_free(a);
    return nullptr;
  }
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    error = reader_error(a);
    archive_read_free(a);
    return nullptr;
  }
  return a;
}

void close_reader(void* reader) { archive_read_free(static_cast<archive*>(reader)); }

Next next_entry(void* reader, Entry& out, std::string& error) {
  auto* a = static_cast<archive*>(reader);
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a, &entry);
  if (rc == ARCHIVE_EOF) return Next::End;
  // libarchive's codes are negative and get worse downwards. A warning still delivers a usable
  // header, so only results below ARCHIVE_WARN, such as ARCHIVE_FATAL, end the reading.
  if (rc < ARCHIVE_WARN) {
    error = reader_error(a);
    return Next::Failed;
  }
  const char* raw = archive_entry_pathname(entry);
  out.path = raw ? raw : "";
  const mode_t type = archive_entry_filetype(entry);
  // The link test comes first because a tar hard link can carry the regular-file type; tested
  // later, it would reach the host as a plain File.
  if (archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK) {
    out.kind = EntryKind::Link;
  } else if (type == AE_IFDIR) {
    out.kind = EntryKind::Directory;
  } else if (type == AE_IFREG) {
    out.kind = EntryKind::File;
  } else {
    out.kind = EntryKind::Other;
  }
  return Next::Entry;
}

ssize_t read_data(void* reader, char* buffer, size_t size, std::string& error) {
  auto* a = static_cast<archive*>(reader);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer, size);
    if (n >= 0) return static_cast<ssize_t>(n);
    // These two codes bring no data but do not end the entry, so the read is repeated; passing
    // them on would look like a failure to the host.
    if (n == ARCHIVE_RETRY || n == ARCHIVE_WARN) continue;
    error = reader_error(a);
    return -1;
  }
}

// Filled by position, so the order must follow the fields of Api. Its static storage lets the host
// keep the pointer while the module stays loaded.
constexpr Api kApi{kAbiVersion, &open_reader, &close_reader, &next_entry, &read_data};

}  // namespace
}  // namespace kz::model_store::archive_module

// The module's one entry: the table, when the host was built with the same boundary.
extern "C" __attribute__((visibility("default"))) const kz::model_store::archive_module::Api* kz_archive_module_open(
    int abi_version) {
  if (abi_version != kz::model_store::archive_module::kAbiVersion) return nullptr;
  return &kz::model_store::archive_module::kApi;
}
