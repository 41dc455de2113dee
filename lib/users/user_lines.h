/* Line helpers for the flat "KEY=value" texts the server reads: the user file,
 * shell-style settings files, package control files and SMART logs.
 *
 * C linkage; this header compiles as C (C99) as well as C++. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Longest caption and value kept from one line (without the NUL): callers
 * give buffers of USER_CAPTION_MAX + 1 and USER_VALUE_MAX + 1 bytes. */
enum { USER_CAPTION_MAX = 38, USER_VALUE_MAX = 510 };

/* Splits the line that begins at text + start at the first separator byte.
 * caption gets the text before it, value the text after it, each without its
 * leading blanks (space, tab); caption is cut to USER_CAPTION_MAX bytes, value
 * to USER_VALUE_MAX; every further separator byte of the line is left out of
 * the value, and a carriage return ending the line is dropped. A line without
 * the separator is all caption. Returns the position just after the line's
 * line feed, or -1 when the line ran to the end of the text (its caption and
 * value are still filled). A null text or a negative start gives two empty
 * strings and -1. */
int SplitStringToCaptionAndParameter(const char* text, char separator, int start, char* caption,
                                     char* value);

/* Strips any mix of spaces, tabs, ' and " from both ends of text, in place.
 * Returns text (null stays null). */
char* StrTrimQuotes(char* text);

#ifdef __cplusplus
}
#endif
