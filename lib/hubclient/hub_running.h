// The one answer every client program gives when there is no hub: the line
// "PROGRAM: hub is not running" on standard error, so that a user who starts
// a program by hand hears the same thing from each of them.
#pragma once

// Whether the hub queue exists. When it does not, prints the line for
// program (its base name is used) and returns false; errno keeps the reason.
bool hub_require_running(const char* program);

// Prints the line for program (base name) on standard error.
void hub_say_not_running(const char* program);
