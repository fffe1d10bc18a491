/* For the test of fsfault: three times, writes a fresh file FROM holding the
 * try's number and renames it to TO (with renameat when a third argument is
 * "at"), printing one line per try: "N ok" or "N failed ERRNO-NAME". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: fsfault_probe FROM TO [at]\n");
        return 2;
    }
    const int useAt = argc > 3 && strcmp(argv[3], "at") == 0;
    for (int i = 1; i <= 3; ++i) {
        FILE* file = fopen(argv[1], "w");
        if (!file || fprintf(file, "%d", i) < 0 || fclose(file) != 0) {
            fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
        const int result = useAt ? renameat(AT_FDCWD, argv[1], AT_FDCWD, argv[2]) : rename(argv[1], argv[2]);
        if (result == 0)
            printf("%d ok\n", i);
        else
            printf("%d failed %s\n", i, errno == ENOSPC ? "ENOSPC" : strerror(errno));
        fflush(stdout);
    }
    return 0;
}
