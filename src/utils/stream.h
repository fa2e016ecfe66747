// The archive stream's format, as its reader (zirf) and its writer
// (tools/zstream) both know it: the header texts, the link tags and the
// widths of the fixed fields.  Constants only, with no dependency on the
// support library, so that every program that reads or writes a stream
// includes this one header.
//
//   header   HEADER_FIELD bytes, ZIRF_HEADER or ZIRF_HEADER_MODES
//   unit     LENGTH_FIELD bytes "%04d": 1..1023 announces a record, 0000
//            ends the archive, STREAM_RESTART a new header, other negatives
//            are sender codes
//   record   path, TYPE_FIELD bytes: "%010u" data length, or a link tag
//            (LINK_TAG bytes) and "%04d" target length; then the body
//   body     data or target, SUM_FIELD bytes "%010u" checksum, then
//            MODE_FIELD bytes "%03o" (files and hard links with modes,
//            symbolic links always)
#ifndef UTILS_STREAM_H
#define UTILS_STREAM_H

#define ZIRF_HEADER "ZIRF v 1.4"
#define ZIRF_HEADER_MODES "ZIRF vm1.4"

// The type field's link kinds: a tag, then the target length.
#define SYMLINK_TAG "SLNK00"
#define HARDLINK_TAG "HLNK00"

// The widths in bytes of the stream's fixed fields, as the writer formats
// them.  A buffer for one holds a terminator more.
enum {
	HEADER_FIELD = 10,	// ZIRF_HEADER or ZIRF_HEADER_MODES
	LENGTH_FIELD = 4,	// a unit's "%04d": path length, 0, or a code
	TYPE_FIELD = 10,	// "%010u" data length, SYMLINK_TAG or HARDLINK_TAG "%04d"
	LINK_TAG = 6,		// SYMLINK_TAG, HARDLINK_TAG
	SUM_FIELD = 10,		// "%010u" checksum
	MODE_FIELD = 3,		// "%03o" permission bits
};

// The length field's value that starts the stream anew with a header.
enum { STREAM_RESTART = -7 };

#endif
