// Line arrays, joining and splitting, shell-style words, data buffers
// (module utils/lines).
//
// A line array is one heap block of LSIZ pointer-sized slots:
//   - slot 0 holds LSIZ itself, an integer stored in a pointer slot;
//   - entries sit in slots 1..count with no gap; every slot after the last
//     entry is NULL, unless the array is full (count == LSIZ - 1);
//   - every walk stops at index LSIZ or at the first NULL slot;
//   - a NULL array is the empty array for every reader, and addLine creates it.
// The array owns its slot block only; entries belong to the caller and are
// released only through the optional freep callback.  Operations that may move
// the array return it, and callers store the result back.
#ifndef LIBC_LINES_H
#define LIBC_LINES_H

#include "libc/style.h"

#define LSIZ(s) ((int)(long)(s)[0])

typedef void (*freep_t)(void *);
typedef int (*compar_t)(const void *, const void *);

// Count cache: the array last appended to or popped from, and its entry count.
// Written only by this module; (char **)-1 means "no array".
extern char **addLine_lastp;
extern int addLine_lasti;

// The operations that allocate end the process with a failed assertion when
// memory runs out.

// A new empty array of n slots (n > 1, assertion "n > 1").  Invalidates the
// count cache.
char **allocLines(int n);
// Appends line (NULL only grows a full array).  Returns the array, moved to
// one of twice the slots if it was full; a NULL space becomes an array of 16
// slots.
char **addLine(char **space, char *line);
// Number of entries; 0 for NULL.
int nLines(char **space);
// Removes and returns the last entry; NULL when NULL or empty.
char *popLine(char **space);
// Removes every entry equal (strcmp) to s; returns how many.
int removeLine(char **space, const char *s, freep_t freep);
// Removes the entry in slot rm, moving the rest down; 0 < rm < LSIZ
// (assertions "rm < (int)(long)space[0]" and "rm > 0").
void removeLineN(char **space, int rm, freep_t freep);
// Releases the slot block (and each entry through freep when given); NULL is
// left alone.
void freeLines(char **space, freep_t freep);
// Reverses the order of the entries in place.
void reverseLines(char **space);
// Sorts the entries with qsort (equal ones in no kept order); compar NULL
// means string_sort.
void sortLines(char **space, compar_t compar);
// qsort comparators over two slots holding strings: string_sort by strcmp,
// number_sort by the leading integer as atoi reads it, ties by strcmp.
int string_sort(const void *a, const void *b);
int number_sort(const void *a, const void *b);
// Sorts and drops repeated strings, passing each dropped one to freep.
void uniqLines(char **space, freep_t freep);
// 1 when both arrays hold the same strings in the same order (NULL: 0).
int sameLines(char **p, char **p2);
// Appends a heap copy of each line of file (trailing '\r' and '\n' removed);
// returns the array unchanged when file is NULL or cannot be opened.  Lines
// of any length are kept whole, a last line without a newline too; an entry
// ends at a NUL byte in its line.  Prints nothing.
char **file2Lines(char **space, const char *file);
// Writes each entry and a newline to file (created or truncated); 0 on
// success, -1 when file is NULL or opening, writing or closing failed.
int lines2File(char **space, const char *file);

// Joining and splitting.  Results are new heap strings owned by the caller.
// The entries with sep (NULL: nothing) between them; NULL for no entries.
char *joinLines(const char *sep, char **space);
// Appends each non-empty field of line between characters of delim.
char **splitLine(const char *line, const char *delim, char **tokens);
// Appends each line of line (NULL: nothing), without its "\r*\n" end; a final
// newline adds no empty entry.
char **splitLineToLines(const char *line, char **tokens);

// Shell-style words.  Each token is a heap block: text, NUL, then a marker
// byte (0 word, 1 operator); NULL when the line holds no token.  Ends the
// process with status 1 after a message on unmatched quotes or unhandled shell
// syntax, never returning a partial result.
char **shellSplit(const char *line);
// A heap copy of in, double-quoted (with \ and \" escaped) when it holds a
// character shellSplit treats specially, the backquote included, so that
// shellSplit reads any non-empty string back as one word.
char *shellquote(const char *in);

// Data buffers: a line array whose slot 1 is a dinfo record and whose slots
// from 2 on are chunks of raw bytes.  Invariants: len[2] + ... + len[len[1]]
// == bytes; no chunk holds more than 65535 bytes; len[0] == LSIZ of the array.
// The len elements are 32 bits wide so that len[0] and len[1] can count past
// 32766 chunks (a run of one-byte appends needs a chunk per 3 bytes); the
// record lives only in memory.
typedef struct dinfo {
	char *buf;	// chunk being filled; NULL after a handed-over chunk
	u32 buflen;	// capacity of buf
	u32 left;	// bytes still free at the end of buf
	u32 bytes;	// total bytes held
	u32 len[];	// len[0] LSIZ, len[1] last chunk slot, len[i] chunk i bytes
} dinfo;

// Appends len bytes (0 <= len < 65536) to the buffer space (NULL: a new one)
// and returns it, moved if it grew; 0 bytes return space unchanged.  With
// gift non-zero the heap block str belongs to the buffer from now on (kept as
// a chunk or released at once).
char **data_append(char **space, const char *str, int len, int gift);
// data_append of the string's bytes without its NUL.
char **str_append(char **space, const char *str, int gift);
// Total bytes held; 0 for NULL.
int data_length(char **space);
// One new heap block with all the bytes in order (NUL-terminated when null is
// set), the count stored through bytep when not NULL; the buffer is released.
// NULL space gives NULL, or "" when null is set, and a count of 0.
char *_pullup(u32 *bytep, char **space, int null);

#endif
