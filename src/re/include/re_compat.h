/*
 * Functions of newer libre releases that the installed one lacks,
 * written from their documented behaviour.
 */
#ifndef ZT_RE_COMPAT_H__
#define ZT_RE_COMPAT_H__

#endif
