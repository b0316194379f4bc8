/* A plain C99 program built against the public headers and the shared
 * library: it fails to compile or link when the C contract breaks. */
#include <stdio.h>
#include <string.h>

#include "tarnwick.h"

static int echo_tool(const char *arguments, tw_buf *out, void *user_data) {
    (void)user_data;
    return tw_buf_puts(out, arguments);
}

int main(void) {
    tw_buf buf;
    tw_registry registry;
    tw_tool tool = {"echo", "Echo the arguments", NULL, 0, echo_tool, NULL};

    memset(&registry, 0, sizeof registry);
    if (tw_buf_init(&buf) != 0) return 1;
    if (tw_buf_printf(&buf, "%d-%s", 7, "x") != 0 || strcmp(buf.data, "7-x") != 0) return 2;
    if (tw_registry_add(&registry, tool) != 0) return 3;
    if (tw_registry_find(&registry, "echo") == NULL) return 4;
    tw_buf_clear(&buf);
    if (tw_registry_find(&registry, "echo")->handler("hi", &buf, NULL) != 0 || strcmp(buf.data, "hi") != 0)
        return 5;
    tw_registry_free(&registry);
    tw_buf_free(&buf);
    puts("abi ok");
    return 0;
}
