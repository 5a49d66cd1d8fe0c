/*
 * vyr_cmdline.h - libvyr-cmdline, the common command line of the directory
 * tools: which database to open, controls, verbosity.
 */
#ifndef VYR_CMDLINE_H
#define VYR_CMDLINE_H

/* The release of the project this header comes from. */
#define VYR_CMDLINE_VERSION_MAJOR 0
#define VYR_CMDLINE_VERSION_MINOR 1
#define VYR_CMDLINE_VERSION_PATCH 0

#include <vyr.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The common options of the directory tools, as vyr_cmdline_process()
 * parsed them. The first five fields keep their order. */
struct vyr_cmdline {
  int verbose;           /* -v, --verbose */
  int recursive;         /* -r, --recursive */
  int argc;              /* arguments left after the options */
  const char** argv;     /* those arguments, null-terminated */
  const char** controls; /* --controls strings, null-terminated; null if none */
  const char* url;       /* -H, --url: the database file (default $VYR_URL) */
  const char* basedn;    /* -b, --basedn: a search base */
  int scope;             /* -s, --scope: enum vyr_scope (default subtree) */
};

/* Parses the common options (getopt_long): -H/--url FILE, -v/--verbose,
 * -r/--recursive, --controls STRING (repeatable), -b/--basedn DN,
 * -s/--scope base|one|sub, -h/--help. Connects the handle to the database
 * the options name with VYR_FLG_CREATE_LAZY: a missing or empty file is made
 * by the first transaction start or add, and left as it is by a tool that
 * only deletes. With no database named and no VYR_URL, or one that cannot
 * be opened ("<tool>: Unable to open database ..."), it says so on standard
 * error and exits with status 1; on an option it does not accept, or -h, it
 * calls usage(vyr), which must not return. The record is made under the
 * handle. */
struct vyr_cmdline* vyr_cmdline_process(struct vyr_context* vyr, int argc, const char** argv,
                                        void (*usage)(struct vyr_context* vyr));
/* Prints the common options' help for the tool cmdname to f. */
void vyr_cmdline_help(struct vyr_context* vyr, const char* cmdname, FILE* f);

#ifdef __cplusplus
}
#endif

#endif /* VYR_CMDLINE_H */
