/* libmcp: the lenient JSON reader every part of tarnwick reads JSON through,
 * and a small MCP server over standard input and output for programs with a
 * tool table of their own. It depends on nothing else of tarnwick.
 *
 * libmcp does not report exhausted memory: it writes "libmcp: out of
 * memory\n" to standard error and exits with status 1. A pointer argument
 * must not be NULL unless the function's comment says what NULL does.
 */
#ifndef LIBMCP_H
#define LIBMCP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
#define MCP_BEGIN_DECLS extern "C" {
#define MCP_END_DECLS }
#define MCP_NOEXCEPT noexcept
#else
#define MCP_BEGIN_DECLS
#define MCP_END_DECLS
#define MCP_NOEXCEPT
#endif

#if defined(TW_BUILDING_LIBRARY)
#define MCP_API __attribute__((visibility("default")))
#else
#define MCP_API
#endif

MCP_BEGIN_DECLS

/* ======================================================================
 * JSON reader, buffer and accessors
 * ====================================================================== */

/* A growable byte buffer of libmcp's own (distinct from tw_buf). data is NULL
 * until the first append; afterwards data[length] is a zero byte that is not
 * counted. Capacity runs 256, 512, 1024, ... */
typedef struct mcp_buf {
    char *data;
    size_t length;
    size_t capacity;
} mcp_buf;

/* The kinds of a parsed JSON value. */
#define MCP_NULL 0
#define MCP_BOOL 1
#define MCP_NUMBER 2
#define MCP_STRING 3
#define MCP_ARRAY 4
#define MCP_OBJECT 5

/* One parsed JSON value. The whole tree belongs to the caller of mcp_parse;
 * every text and child reached through it stays valid until the root is
 * freed with mcp_json_free. Read it through the accessors below. */
typedef struct mcp_json mcp_json;
struct mcp_json {
    int32_t kind;        /* MCP_NULL ... MCP_OBJECT */
    int32_t boolean;     /* 1 true, 0 false (booleans only) */
    double number;       /* numbers only */
    char *text;          /* strings only; never NULL for a string, and may hold
                          * zero bytes (from \u0000): count is its length */
    mcp_json **elements; /* array elements, or object member values, in order */
    char **keys;         /* objects only: member keys, parallel to elements */
    size_t count;        /* number of elements or members; for a string the
                          * byte length of text */
};

/* Makes the buffer empty (data NULL, length and capacity 0); never
 * allocates. */
MCP_API void mcp_buf_init(mcp_buf *buf) MCP_NOEXCEPT;
/* Appends n bytes (any values) and keeps a zero byte after them. Appending 0
 * bytes to an unallocated buffer still allocates, so data becomes "". */
MCP_API void mcp_buf_add(mcp_buf *buf, const void *bytes, size_t n) MCP_NOEXCEPT;
/* Appends a zero-terminated text (not NULL). */
MCP_API void mcp_buf_puts(mcp_buf *buf, const char *text) MCP_NOEXCEPT;
/* Appends printf-formatted text; a formatting failure appends nothing. */
MCP_API void mcp_buf_printf(mcp_buf *buf, const char *format, ...) MCP_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* Releases the storage and leaves the buffer as after mcp_buf_init; NULL
 * does nothing. */
MCP_API void mcp_buf_free(mcp_buf *buf) MCP_NOEXCEPT;

/* Appends text escaped for the inside of a JSON string literal, without the
 * quotes. Other control bytes become \u00XX; 0x7F and well-formed UTF-8 are
 * copied unchanged, and each ill-formed UTF-8 sequence becomes U+FFFD. A
 * NULL text appends nothing. */
MCP_API void mcp_json_escape(mcp_buf *buf, const char *text) MCP_NOEXCEPT;

/* Parses a zero-terminated text leniently and returns a new tree the caller
 * frees with mcp_json_free, or NULL for a NULL text or a parse failure (which
 * leaves nothing allocated). Text after the first value is ignored; nesting
 * deeper than 1000 levels fails. A \u escape pair of surrogates decodes to
 * one four-byte character, a lone surrogate to U+FFFD. The tree does not point into text. */
MCP_API mcp_json *mcp_parse(const char *text) MCP_NOEXCEPT;
/* Frees a root returned by mcp_parse and everything below it; NULL is
 * ignored. */
MCP_API void mcp_json_free(mcp_json *value) MCP_NOEXCEPT;
/* The value of the first member of an object whose key equals name byte for
 * byte; NULL when value is not an object, name is NULL or nothing matches. */
MCP_API mcp_json *mcp_arg(const mcp_json *value, const char *name) MCP_NOEXCEPT;
/* The text of a string value; NULL for NULL or any other kind. */
MCP_API const char *mcp_json_string(const mcp_json *value) MCP_NOEXCEPT;
/* mcp_json_string(mcp_arg(value, name)). */
MCP_API const char *mcp_arg_string(const mcp_json *value, const char *name) MCP_NOEXCEPT;
/* The member's number truncated toward zero, if it is a number; else def.
 * This and the next two give def also for a NULL value or name. */
MCP_API int32_t mcp_arg_int(const mcp_json *value, const char *name, int32_t def) MCP_NOEXCEPT;
/* The member's number, if it is a number; else def. */
MCP_API double mcp_arg_num(const mcp_json *value, const char *name, double def) MCP_NOEXCEPT;
/* 1 for a member true, 0 for false, else def (nothing is converted). */
MCP_API int32_t mcp_arg_bool(const mcp_json *value, const char *name, int32_t def) MCP_NOEXCEPT;
/* The element count of an array; 0 for NULL or any other kind. */
MCP_API size_t mcp_array_len(const mcp_json *value) MCP_NOEXCEPT;
/* The element at index of an array; NULL for NULL, any other kind or an
 * index out of range. */
MCP_API mcp_json *mcp_array_at(const mcp_json *value, size_t index) MCP_NOEXCEPT;

/* ======================================================================
 * MCP stdio server
 * ====================================================================== */

/* The state of the request being answered; created by the library, handlers
 * only receive a pointer to it. */
typedef struct mcp_reply {
    FILE *out;       /* standard output for mcp_serve_stdio */
    mcp_buf capture; /* receives the reply text; mcp_serve_stdio writes it to out */
    int capturing;   /* non-zero: replies are captured (always, by both entry points) */
    char *id;        /* owned JSON text of the request's id, or NULL (null) */
    int replied;     /* set once the current request was answered */
} mcp_reply;

/* A tool handler: answers with exactly one mcp_reply_* call before it
 * returns. arguments is the request's params.arguments, an object without
 * repeated keys, or NULL when absent or null; valid only during the call.
 * (Arguments of any other kind, or repeating a key, are answered as the
 * tool's failure and the handler is not called.) */
typedef void (*mcp_tool_fn)(mcp_reply *reply, const mcp_json *arguments, void *user_data);

/* One tool of a server table. */
typedef struct mcp_tool {
    const char *name;         /* matched exactly; the first match wins */
    const char *description;  /* NULL is sent as "" */
    const char *input_schema; /* JSON text; NULL or "" means an empty object schema */
    mcp_tool_fn handler;      /* may be NULL */
} mcp_tool;

/* A server description, owned by the application; read, never changed. */
typedef struct mcp_server {
    const char *name;    /* NULL means "libmcp" */
    const char *version; /* NULL means "1.0.0" */
    const mcp_tool *tools;
    size_t tool_count;
    void *user_data; /* passed to every handler */
} mcp_server;

/* Serves JSON-RPC requests, one per line, from standard input to standard
 * output until the end of input; returns 0 (at once for a NULL server). A
 * line over 16 MiB is not read into memory: it gets the error -32600 with
 * its id, when one shows in its text. A request repeating a key anywhere
 * outside its tool arguments gets the error -32600. Input is read from the
 * descriptor of stdin as it arrives, and the replies to what arrived are
 * written and flushed together once all of it is answered (or 64 KiB of
 * them are waiting). */
MCP_API int mcp_serve_stdio(const mcp_server *server) MCP_NOEXCEPT;
/* Handles one request text (without its line end) and returns the reply
 * text without a line end, which the caller releases with free(); NULL for
 * NULL arguments, a notification, or a failed allocation of the copy. */
MCP_API char *mcp_handle(const mcp_server *server, const char *text) MCP_NOEXCEPT;
/* Sends {"content":[{"type":"text","text":"<text escaped>"}]} (NULL as "").
 * Like every reply function: does nothing for a NULL reply or once the
 * request was answered. */
MCP_API void mcp_reply_text(mcp_reply *reply, const char *text) MCP_NOEXCEPT;
/* Identical to mcp_reply_text: the JSON text is sent as escaped text. */
MCP_API void mcp_reply_json(mcp_reply *reply, const char *text) MCP_NOEXCEPT;
/* As mcp_reply_text, with "isError":true in the result. */
MCP_API void mcp_reply_error(mcp_reply *reply, const char *text) MCP_NOEXCEPT;
/* Sends json unchanged as the result; NULL sends {}. */
MCP_API void mcp_reply_raw(mcp_reply *reply, const char *json) MCP_NOEXCEPT;
/* Sends a JSON-RPC error with code and the escaped message (NULL as ""). */
MCP_API void mcp_reply_rpc_error(mcp_reply *reply, int code, const char *message) MCP_NOEXCEPT;

MCP_END_DECLS

#endif /* LIBMCP_H */
