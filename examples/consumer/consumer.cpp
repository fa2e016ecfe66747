// A program built against the installed support library, with CMake
// (CMakeLists.txt beside it) or with pkg-config:
//
//   c++ -std=c++17 $(pkg-config --cflags zavlibc) consumer.cpp
//       $(pkg-config --libs zavlibc) -o consumer     (one command line)
//
// consumer PATH COMMAND prints PATH cleaned up, then the words and operators
// of COMMAND as the library splits them, then runs COMMAND as a pipeline,
// without a shell, and exits with the exit code of its last failing command
// (0 when all succeed; 1 when it cannot start or a command ends by a signal).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "libc/system.h"

// One line per token: "word: text" or "operator: text".  A token holds its
// text, a NUL, then a marker byte that is non-zero for an operator.
static void
print_tokens(const char *command)
{
	char **tokens = shellSplit(command);
	for (int i = 1; tokens && i < LSIZ(tokens) && tokens[i]; i++) {
		const char *token = tokens[i];
		bool op = token[strlen(token) + 1] != 0;
		printf("%s: %s\n", op ? "operator" : "word", token);
	}
	freeLines(tokens, free);
}

// The exit code that stands for safe_system's raw wait status.
static int
exit_code(int status)
{
	if (status == -1 || !WIFEXITED(status)) return 1;
	return WEXITSTATUS(status);
}

int
main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: consumer PATH COMMAND\n", stderr);
		return 2;
	}
	char clean[PATH_BUF];
	cleanPath(argv[1], clean);
	printf("path: %s\n", clean);
	print_tokens(argv[2]);
	// The commands write to the same standard output as this program.
	fflush(stdout);
	int code = exit_code(safe_system(argv[2]));
	printf("exit: %d\n", code);
	return code;
}
