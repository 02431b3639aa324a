// Prints the two video log settings as a process linked with the stream registry sees them.
#include <cstdio>
#include <cstdlib>

#include "sources/stream.hpp"

int main() {
    // Referencing the registry links its library part, whose loading sets the variables.
    volatile auto get = &tavik::Stream::get_instance;
    (void)get;
    const char* a = std::getenv("OPENCV_LOG_LEVEL");
    const char* b = std::getenv("OPENCV_FFMPEG_LOGLEVEL");
    std::printf("%s %s\n", a ? a : "(unset)", b ? b : "(unset)");
    return 0;
}
