/* The user store: who may use the network services of video.qvs, and with
 * which access level. Users live in /etc/user.cfg (a logical system path,
 * resolved under DEEPVAULT_ROOT), a text of KEY=value lines:
 *
 *   AUTH_ENABLE=off    "no" or "off" lets every client in with level 255
 *   NAME<n>=admin      user number n; its three lines stand together
 *   PASSWD<n>=secret   plain text
 *   LEVEL<n>=3         1 live video and JPEG stream, 2 also the archive and
 *                      events, 3 also the remote setup; 0 or less: no access
 *
 * Keys and values lose the blanks and quotes around them; every further "="
 * inside a value is dropped, so a password holding "=" never matches. Names
 * compare ignoring ASCII case, passwords exactly. The file is read afresh for
 * every check (the setup service replaces it whole, atomically). A NUL byte
 * ends the text.
 *
 * The access level is one per process (a connection is one process). C
 * linkage; this header compiles as C (C99) as well as C++. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Level given to every client while authentication is switched off. */
enum { USER_LEVEL_ALL = 255 };

/* Decides the level of user and password against the user file's text.
 * Returns 0 with *level set when a decision was made: a matching user with a
 * level above 0, AUTH_ENABLE switched off (255), or no user name and no
 * password while authentication is on (0). Returns -1, *level untouched, when
 * no line decided. A user is matched only by a NAME line of its own. Pass both
 * user and password null when the client gave no user name. */
int CheckAccessLevelInText(const char* text, const char* user, const char* password, int* level);

/* The same against /etc/user.cfg, setting the process's access level. -1 also
 * when the file cannot be read ("Can't read /etc/user.cfg" is logged): an
 * unreadable file admits nobody, even with authentication switched off. The
 * caller sets the level to 0 first; after -1 for a given user it waits 3
 * seconds and counts a failed attempt. */
int CheckAccessLevel(const char* user, const char* password);

/* The process's access level (0 until set). */
int GetAccessLevel(void);
void SetAccessLevel(int level);

/* Every user the store admits, in file order, for programs that hand the
 * store to another checker (the web server's password files). visit gets
 * each name, password and level (above 0) that CheckAccessLevelInText would
 * accept, the first time that pair would be accepted, with the level it would
 * give; a name may come again with another password. Returns 1 when the store
 * lets clients without a name in (its first AUTH_ENABLE line says "no" or
 * "off"), 0 when they need a login, -1 for a null text (nothing visited). */
typedef void (*UserVisitor)(const char* name, const char* password, int level, void* context);
int ListUsersInText(const char* text, UserVisitor visit, void* context);

/* The level of the first user listed under name (ASCII case ignored), for a
 * client whose password another checker has already verified: 255 while the
 * store is open, else that user's level, 0 when no user has the name (or
 * name is null). Returns -1 only for a null text. */
int UserLevelInText(const char* text, const char* name);

/* The same against /etc/user.cfg: 0 when the file cannot be read. */
int UserLevel(const char* name);

/* Whether a client of the given level is kept from cameras marked private:
 * everybody below the setup level (3). */
int LevelHidesPrivate(int level);

#ifdef __cplusplus
}
#endif
