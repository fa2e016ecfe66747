// Fixed-width integer names and the basics of path names, used across the
// library and the tool.
#ifndef LIBC_STYLE_H
#define LIBC_STYLE_H

#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;

// A name is full when it starts at the root.
#define IsFullPath(p) ((p)[0] == '/')

// The size of every fixed path buffer of the library, the tool and the
// stream writer, terminator included: a name that passes through one holds
// at most PATH_BUF - 1 characters.
enum { PATH_BUF = 1024 };

#endif
