// Stands in for curl where a benchmark measures everything before the
// request: it answers at once, as curl does for a whole reply (the body,
// a line feed and the HTTP status), without starting a transfer.
#include <cstdio>

int main() {
    std::fputs("{\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"ok\"},"
               "\"finish_reason\":\"stop\"}]}\n200",
               stdout);
    return 0;
}
