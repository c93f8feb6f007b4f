/* Path lookup. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/dcache.h>
#include <vexlo/path.h>

#define MAXSYMLINKS 40

#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_AUTOMOUNT 0x0004
#define LOOKUP_PARENT 0x0010
#define LOOKUP_REVAL 0x0020
#define LOOKUP_RCU 0x0040
#define LOOKUP_NO_REVAL 0x0080
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_EXCL 0x0400
#define LOOKUP_RENAME_TARGET 0x0800
#define LOOKUP_JUMPED 0x1000
#define LOOKUP_ROOT 0x2000
#define LOOKUP_EMPTY 0x4000

enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

struct filename;

__BEGIN_C
int kern_path(const char *name, unsigned int flags, struct path *path);
int user_path_at(int dfd, const char *name, unsigned flags, struct path *path);
int user_path_mountpoint_at(int dfd, const char *name, unsigned int flags, struct path *path);
int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags);
int user_path_at_empty(int dfd, const char *name, unsigned flags, struct path *path, int *empty);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                    unsigned int flags, struct path *path);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
                                unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char *pathname, struct path *path,
                                unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *kern_path_locked(const char *name, struct path *path);
int follow_down(struct path *path);
struct walk_state;
void nd_jump_link(struct walk_state *nd, struct path *path);
__END_C

#define user_path(name, path) user_path_at(AT_FDCWD, name, LOOKUP_FOLLOW, path)
#define user_lpath(name, path) user_path_at(AT_FDCWD, name, 0, path)
