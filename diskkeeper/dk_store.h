// What diskkeeper does to the discs: space queries, deleting and moving the
// oldest recording group, deleting outdated groups, trimming the mail queue
// and lost+found. Folders and mount points are logical paths (resolved
// through the system root); messages name the logical paths. Every change
// to a file goes through the process's FileEnv, so tests can make any of
// them fail.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

namespace dk {

// One message line to standard error.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Bytes available to users on the file system of a logical path (available
// blocks x block size); -1 after printing "Error getting free space of %s".
int64_t available_space(const std::string& mount);
// Bytes the file system holds in all; -1 when it cannot be queried.
int64_t total_space(const std::string& mount);

// True when some process holds a file of the set open for writing (the
// recorder's open set). Readers' descriptors do not count.
bool set_being_written(const std::string& dir, uint32_t set);

// Deletes the oldest group of dir (never the newest, nor a group being
// written, nor keep). 0 when a group was deleted; -1 when there was none or
// a file could not be deleted (the rest of the group then stays).
int delete_first_group(const std::string& dir, std::optional<uint32_t> keep = std::nullopt);

// Moves the oldest group of dir into dest_dir on the file system of
// dest_mount: every file is copied, checked and synced, the folder flushed,
// and only then are the sources deleted. Room is made on the destination by
// deleting its oldest groups; a group that does not fit even then is
// deleted instead. 0 when the group was moved (or deleted for want of
// room); -1 when there was none or the move failed (the sources stay, the
// copies are removed).
int move_first_group(const std::string& dir, const std::string& dest_dir,
                     const std::string& dest_mount, const volatile sig_atomic_t* stop);

// The time of the last whole index record of an index file (logical path);
// -1 when it cannot be opened or read.
int64_t look_last_record(const std::string& index_path);

// Deletes every group whose last index record is older than limit, the
// newest included, but never one held open for writing.
void delete_outdated_files(const std::string& dir, int64_t limit);

// Deletes all but the last keep files of the mail queue (name order).
void delete_old_mail(const std::string& dir, int32_t keep);

// Deletes the files of lost+found whose status-change time is before limit.
void delete_old_lost_found(const std::string& dir, int64_t limit);

}  // namespace dk
