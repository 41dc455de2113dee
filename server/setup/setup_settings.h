// The flat settings groups of the setup service (network, time, disc): each
// key's source when read and its destinations when written. The software
// group is in setup_maintenance.h.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace dv::setup {

struct SettingsContext {
  std::string config_path = "/etc/streams.ini";
  time_t command_time = 0;  // when the PUT line arrived (the clock offset)
};

// GET NET / TIME / DISK CONFIG: the flat text in the group's order. 0, or -1
// when some source failed (the text then holds defaults for it).
int GetNetConfig(const SettingsContext& c, std::string* out);
int GetTimeConfig(const SettingsContext& c, std::string* out);
int GetDiskConfig(const SettingsContext& c, std::string* out);

// PUT of transfer codes 1 (network), 2 (time), 6 (disc); 5 (software) is
// handed to the package removal. 0 or -1.
int SaveConfig(const SettingsContext& c, std::string_view payload, int code);

// The clock script's date argument "DD/MM/YYYY hh:mm:ss" from exactly 14
// digits; false for anything else.
bool clock_argument(std::string_view digits, std::string* out);

// Seven or twenty-four 0/1 values shown as "'v0, v1, ...'", and back: with
// quotes and blanks stripped from both ends, value i is the integer of the
// byte at 3i (a byte beyond the text reads as 0).
std::string join_flags(const int* values, int n);
void split_flags(std::string_view text, int* values, int n);

// The SMART log as one quoted text: line feeds as \n, tabs as \t, at most
// 8182 bytes of escaped content.
std::string smart_text(std::string_view log, bool* cut);

}  // namespace dv::setup
