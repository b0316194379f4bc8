/* Plugins that go wrong in one way each, chosen when compiling, for the
 * host's tests of plugin loading:
 *   FAULT_NO_DESCRIBE  exports no tw_plugin_describe
 *   FAULT_NULL         tw_plugin_describe returns NULL
 *   FAULT_ABI          the descriptor speaks ABI 2
 *   FAULT_INIT         init registers a command, then fails */
#include <stddef.h>

#include "tarnwick.h"

#if defined(FAULT_NO_DESCRIBE)

int tw_plugin_describe_is_missing(void) { return 0; }

#elif defined(FAULT_NULL)

const tw_plugin_desc *tw_plugin_describe(void) { return NULL; }

#else

static int half_command(tw_host *host, const char *args, tw_buf *out, void *user) {
    (void)host;
    (void)args;
    (void)user;
    return tw_buf_puts(out, "registered before init failed");
}

static int faulty_init(tw_host *host) {
    tw_host_add_command(host, "half", half_command, NULL);
    return -1;
}

#if defined(FAULT_ABI)
#define FAULTY_ABI 2u
#else
#define FAULTY_ABI TW_PLUGIN_ABI
#endif

static const tw_plugin_desc descriptor = {FAULTY_ABI, "faulty", "fails to load", faulty_init};

const tw_plugin_desc *tw_plugin_describe(void) { return &descriptor; }

#endif
