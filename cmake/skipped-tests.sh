#!/bin/sh
# skipped-tests.sh LOG: the tests that ctest's LOG (Testing/Temporary/
# LastTest.log) shows skipped, one line each with the reason its GTEST_SKIP
# gave, sorted by name; nothing when none was skipped.  ctest itself only
# names them ("The following tests did not run").  Exits 0 whatever it
# finds, a missing LOG included, so that make test keeps ctest's status.
log=$1
[ -f "$log" ] || exit 0
# GoogleTest prints "FILE:LINE: Skipped", the message on the lines after
# it, then "[  SKIPPED ] Suite.Name (N ms)".
skipped=$(awk '
/^[0-9]+\/[0-9]+ Testing: / { why = ""; taking = 0; next }
/: Skipped$/ { why = ""; taking = 1; next }
/^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
	if (why == "") why = "(no reason given)"
	print "  " $4 ": " why
	why = ""; taking = 0
	next
}
taking && NF { why = (why == "") ? $0 : (why " " $0) }
' "$log" | LC_ALL=C sort)
if [ -n "$skipped" ]; then
	count=$(printf '%s\n' "$skipped" | wc -l)
	printf '\nSkipped, and why (%d):\n%s\n' "$((count))" "$skipped"
fi
exit 0
