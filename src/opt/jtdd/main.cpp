// The jtdd command. The copy engine is not part of this build yet: only -v works.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        puts("1.7.7.0");
        return 0;
    }
    fputs("jtdd: copying is not available in this build yet\n", stderr);
    return 1;
}
