// The building blocks are C++.
#include <clarivex/clarivex.h>

#include <cstdio>
#include <cstring>

int main() {
    uint32_t width = 0, height = 0;
    // Both sizes come back through reference arguments; starting at zero, they pass only if the
    // call sets them.
    getDepthMapBufferSize(width, height);
    if (width != 4576 || height != 4576) return 1;
    if (std::strcmp(GetVersionString(), "mainline") != 0) return 1;
    std::printf("consumer_cpp ok\n");
    return 0;
}
