/* A program with a tool table of its own, served over standard input and
 * output by libmcp: the interop tests drive it with the official MCP client.
 *   echo {text}  replies with the text
 *   read {path}  replies with the file's content */
#include <stdio.h>

#include "libmcp.h"

static void echo(mcp_reply *reply, const mcp_json *arguments, void *user_data) {
    (void)user_data;
    mcp_reply_text(reply, mcp_arg_string(arguments, "text"));
}

static void read_file(mcp_reply *reply, const mcp_json *arguments, void *user_data) {
    const char *path = mcp_arg_string(arguments, "path");
    FILE *f = path ? fopen(path, "rb") : NULL;
    mcp_buf content;
    char chunk[4096];
    size_t n;
    (void)user_data;
    if (!f) {
        mcp_reply_error(reply, "cannot open the file");
        return;
    }
    mcp_buf_init(&content);
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) mcp_buf_add(&content, chunk, n);
    fclose(f);
    mcp_reply_text(reply, content.data);
    mcp_buf_free(&content);
}

static const mcp_tool tools[] = {
    {"echo", "Reply with the given text.",
     "{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}},\"required\":[\"text\"]}", echo},
    {"read", "Reply with the content of a file.",
     "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"}},\"required\":[\"path\"]}", read_file},
};

int main(void) {
    mcp_server server = {"table_server", "2.0.0", tools, sizeof tools / sizeof tools[0], NULL};
    return mcp_serve_stdio(&server);
}
