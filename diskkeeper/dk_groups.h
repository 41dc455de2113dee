// Recording groups in an archive folder. A recording is a file named by a
// set number of eight hexadecimal digits, a dot and one of the archive's
// endings; the files of one set number form a group and are handled
// together. Anything else in the folder (a stray "0.tmp", "notes.txt", the
// recorder's ".NNNNNNNN.newset" staging name, a sub-folder) belongs to no
// group and is never touched. Set numbers grow with every new set, so the
// smallest number is the oldest group and the largest the one being
// recorded, which is never handed out for deletion or moving.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dk {

// The set number of a recording name ("0000002a.id3" -> 0x2a); nothing for
// any other name.
std::optional<uint32_t> recording_set(std::string_view name);
// True for the index file of a set ("NNNNNNNN.id3").
bool is_index_name(std::string_view name);

// set number -> the names of its files, in name order.
using Groups = std::map<uint32_t, std::vector<std::string>>;
Groups group_names(const std::vector<std::string>& names);

// The oldest group that may go: the smallest set number, unless it is also
// the largest (the newest set, perhaps being recorded) or there is none.
std::optional<uint32_t> oldest_removable(const Groups& g);

// The names in a folder (without "." and ".."), in name order. False when
// the folder cannot be listed.
bool list_folder(const std::string& resolved_dir, std::vector<std::string>* names);

}  // namespace dk
