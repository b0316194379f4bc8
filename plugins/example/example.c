/* An example tarnwick plugin in plain C, built against tarnwick.h alone. It
 * adds one of everything a plugin can add: a tool that upper-cases its
 * arguments, a widget that shows the turn count, a compactor that keeps the
 * system message and the newest messages when the conversation outgrows its
 * budget, and the slash command /example. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarnwick.h"

/* Messages the compactor keeps besides a leading system message. */
#define EXAMPLE_KEEP 4

static int upper_tool(const char *arguments, tw_buf *out, void *user_data) {
    size_t i;
    (void)user_data;
    for (i = 0; arguments[i]; ++i) {
        char c = (char)toupper((unsigned char)arguments[i]);
        if (tw_buf_add(out, &c, 1) != 0) return -1;
    }
    return 0;
}

static int turns_widget(tw_host *host, const char *name, void *user) {
    uint32_t turns = 0;
    char text[64];
    (void)user;
    tw_host_compaction_stats(host, NULL, NULL, &turns);
    snprintf(text, sizeof text, "%u turns", (unsigned)turns);
    return tw_host_widget_text(host, name, text);
}

static char *copy_text(const char *text) {
    char *copy;
    if (!text) return NULL;
    copy = malloc(strlen(text) + 1);
    if (copy) strcpy(copy, text);
    return copy;
}

/* Drops the oldest messages, putting a leading system message back first. */
static int trim_compactor(tw_host *host, tw_conv *conv, size_t budget, uint32_t turn) {
    tw_msg system = {0};
    int has_system;
    int rc = 1;
    (void)host;
    (void)turn;
    if (budget == 0 || tw_conv_bytes(conv) <= budget) return 0;
    has_system = conv->count > 0 && strcmp(conv->messages[0].role, "system") == 0;
    if (conv->count <= EXAMPLE_KEEP + (has_system ? 1u : 0u)) return 0;
    if (has_system) {
        system.role = "system";
        system.content = copy_text(conv->messages[0].content);
        if (!system.content) return -1;
    }
    tw_conv_trim(conv, EXAMPLE_KEEP);
    if (has_system && tw_conv_insert(conv, 0, &system) != 0) rc = -1;
    free(system.content);
    return rc;
}

static int example_command(tw_host *host, const char *args, tw_buf *out, void *user) {
    (void)host;
    (void)user;
    return tw_buf_printf(out, "example plugin: %s", *args ? args : "(no arguments)");
}

static const tw_tool upper = {
    "example_upper", "Returns its arguments in upper case", NULL, 0, upper_tool, NULL,
};

static const tw_compactor trimmer = {"example_trim", trim_compactor};

static int example_init(tw_host *host) {
    tw_widget widget;
    memset(&widget, 0, sizeof widget);
    widget.name = "example";
    widget.refresh = turns_widget;
    widget.interval_ms = 100;
    if (tw_host_add_tool(host, &upper) != 0) return -1;
    if (tw_host_add_widget(host, &widget) != 0) return -1;
    if (tw_host_add_compactor(host, &trimmer) != 0) return -1;
    return tw_host_add_command(host, "example", example_command, NULL);
}

static const tw_plugin_desc descriptor = {
    TW_PLUGIN_ABI, "example", "A tool, a widget, a compactor and a command", example_init,
};

const tw_plugin_desc *tw_plugin_describe(void) { return &descriptor; }
