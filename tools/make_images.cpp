// make_images DIR          writes the carried images and request records into DIR
// make_images --check DIR  exits 1 unless the files in DIR are exactly what it makes
#include "tools/image_maker.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--check") != 0) {
        return write_files(argv[1]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--check") == 0) {
        int status = check_files(argv[2]);
        if (status == 0) {
            std::printf("make_images: %d files in %s match\n", MADE_FILE_COUNT, argv[2]);
        }
        return status;
    }
    std::fprintf(stderr, "usage: make_images DIR\n       make_images --check DIR\n");
    return 2;
}
