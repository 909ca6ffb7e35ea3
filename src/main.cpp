// Process entry: parses the command line and starts the bridge.
#include <cstdio>

int main() {
    std::fputs("quorlan-bridge: not built yet\n", stderr);
    return 1;
}
