// Finishing an update install that was interrupted (the process killed, the machine off).
//
// An installation is a folder R holding bin/ and lib/kelmozib/. An update is unpacked into
// R/.kelmozib-update/staging, then swapped in: the journal R/.kelmozib-update/journal names the
// inodes of the two staged folders, each folder is exchanged with its installed counterpart in
// one rename (RENAME_EXCHANGE), and the install counts as done once the staging folder has been
// renamed to R/.kelmozib-update/previous and the journal removed. The lock file
// R/.kelmozib-update/lock is held throughout.
//
// Recovery undoes an install that has a journal and still its staging folder: every folder
// already exchanged is exchanged back, so the old version is whole again; the staged files go
// to R/.kelmozib-update/abandoned. The launcher runs it before it starts anything, so no
// program ever runs against half an update.
//
// Written against the C library only: the launcher links nothing else.
#pragma once

namespace kz::shell::update_recovery {

inline constexpr const char* kWorkFolder = ".kelmozib-update";
inline constexpr const char* kJournalName = "journal";
inline constexpr const char* kLockName = "lock";
inline constexpr const char* kStagingName = "staging";
inline constexpr const char* kPreviousName = "previous";
inline constexpr const char* kAbandonedName = "abandoned";

// Takes the lock (waiting while an install runs), then recovers. 0 when nothing needed doing
// or recovery succeeded; -1 with errno set when it failed.
int recover_interrupted_update(const char* install_root);

// The same, for a caller that already holds the lock.
int recover_interrupted_update_locked(const char* install_root);

// The journal's text for the two staged folders' inodes.
// Writes at most `size` bytes including the terminating NUL; the length written, or -1.
int format_journal(char* out, unsigned long size, unsigned long long bin_inode, unsigned long long lib_inode);

}  // namespace kz::shell::update_recovery
