/* tarnwick: the native core of a terminal AI agent.
 *
 * This header is the whole public contract of libtarnwick: every record,
 * callback type and function a front-end or plugin may use. It is plain C99
 * and compiles as C++. Records are laid out field by field; plugins and
 * front-ends are built against these layouts, so fields are never reordered.
 *
 * Conventions: results are int, 0 for success and -1 for failure, unless a
 * function says otherwise. A function that can fail for a reason a user should
 * see takes a tw_buf from its caller and appends one line (no trailing line
 * feed) beginning with the component, e.g. "session: "; it never clears it.
 * A pointer argument must not be NULL unless the function's comment says
 * what NULL does.
 */
#ifndef TARNWICK_H
#define TARNWICK_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "libmcp.h"

#ifdef __cplusplus
#define TW_BEGIN_DECLS extern "C" {
#define TW_END_DECLS }
#define TW_NOEXCEPT noexcept
#else
#define TW_BEGIN_DECLS
#define TW_END_DECLS
#define TW_NOEXCEPT
#endif

#if defined(TW_BUILDING_LIBRARY)
#define TW_API __attribute__((visibility("default")))
#else
#define TW_API
#endif

TW_BEGIN_DECLS

/* Every record, declared up front so that sections may point to each other. */
typedef struct tw_buf tw_buf;
typedef struct tw_tool tw_tool;
typedef struct tw_registry tw_registry;
typedef struct tw_msg tw_msg;
typedef struct tw_conv tw_conv;
typedef struct tw_tool_call tw_tool_call;
typedef struct tw_reply tw_reply;
typedef struct tw_transport tw_transport;
typedef struct tw_mock tw_mock;
typedef struct tw_agent tw_agent;
typedef struct tw_agent_opts tw_agent_opts;
typedef struct tw_sse tw_sse;
typedef struct tw_session tw_session;
typedef struct tw_config tw_config;
typedef struct tw_delegate tw_delegate;
typedef struct tw_exit tw_exit;
typedef struct tw_host tw_host;
typedef struct tw_color tw_color;
typedef struct tw_palette tw_palette;
typedef struct tw_theme tw_theme;
typedef struct tw_decomp tw_decomp;
typedef struct tw_mcpc tw_mcpc;
typedef struct tw_sandbox tw_sandbox;

/* ======================================================================
 * Byte buffer, JSON escaping, tool registry
 * ====================================================================== */

/* A growable byte buffer. Whenever data is not NULL, data[len] is NUL. A
 * zeroed record is a valid empty buffer. The buffer owns data; copying the
 * record shares it, so only one copy may be freed. */
struct tw_buf {
    char *data;
    size_t len;
    size_t cap;
};

/* Tool flags: who may run a tool without asking the operator. */
#define TW_TOOL_MUTATE 1
#define TW_TOOL_DESTRUCTIVE 2
/* Added to a tool's flags when the agent asks its confirm callback about a
 * call that reads or changes a likely secret store (.env, a private key,
 * .netrc and the like): asked even in autonomous mode, unless the
 * configuration's allow_secret_files names the file. Never a tool's own. */
#define TW_TOOL_SECRET 4

/* A tool handler: reads the arguments text exactly as the model sent it,
 * appends its observation to out (never clearing it) and returns 0 when the
 * tool ran. Failures of the work are output beginning with "error" and
 * result 0; non-zero means the handler's own bookkeeping failed. */
typedef int (*tw_tool_fn)(const char *arguments, tw_buf *out, void *user_data);

/* A tool record, stored by value. The texts are not copied: they must stay
 * valid as long as the registry lives. */
struct tw_tool {
    const char *name;
    const char *description; /* NULL is written as an empty text */
    const char *schema;      /* JSON Schema text; NULL lets consumers choose */
    int flags;               /* 0, TW_TOOL_MUTATE or TW_TOOL_DESTRUCTIVE */
    tw_tool_fn handler;
    void *user_data;
};

/* The ordered tool registry. A zeroed record is empty and valid. */
struct tw_registry {
    tw_tool *tools;
    size_t count;
    size_t cap;
};

/* Makes cap at least need (64 first, then doubling). 0 on success or when
 * cap already suffices; -1 on overflow (errno ENOMEM) or failed allocation,
 * leaving the buffer unchanged. */
TW_API int tw_buf_reserve(tw_buf *buf, size_t need) TW_NOEXCEPT;
/* Zeroes the record and allocates 64 bytes holding an empty string. -1 if
 * the allocation fails (the record stays zeroed). */
TW_API int tw_buf_init(tw_buf *buf) TW_NOEXCEPT;
/* Appends n bytes (NUL bytes allowed). n = 0 touches nothing. -1 on
 * overflow or failed allocation; the buffer is then unchanged. */
TW_API int tw_buf_add(tw_buf *buf, const void *bytes, size_t n) TW_NOEXCEPT;
/* Appends a NUL-terminated text without its NUL. */
TW_API int tw_buf_puts(tw_buf *buf, const char *text) TW_NOEXCEPT;
/* Appends printf-formatted text. -1 on an encoding error or failed
 * allocation; the buffer is then unchanged. */
TW_API int tw_buf_printf(tw_buf *buf, const char *format, ...) TW_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* Sets len to 0 and keeps the capacity. */
TW_API void tw_buf_clear(tw_buf *buf) TW_NOEXCEPT;
/* Releases data and zeroes the record; safe on a zeroed buffer and safe to
 * repeat. NULL does nothing. */
TW_API void tw_buf_free(tw_buf *buf) TW_NOEXCEPT;

/* Appends text escaped for the inside of a JSON string, without the quotes.
 * Well-formed UTF-8 is copied unchanged; each ill-formed sequence becomes
 * U+FFFD, so the result is always valid UTF-8. text must not be NULL. -1 as soon as an append fails (the part written so
 * far stays). */
TW_API int tw_json_escape(tw_buf *buf, const char *text) TW_NOEXCEPT;

/* Appends a copy of the tool record (not of its texts). Duplicates are not
 * rejected. -1 on overflow (errno ENOMEM) or failed allocation, leaving the
 * registry unchanged. */
TW_API int tw_registry_add(tw_registry *registry, tw_tool tool) TW_NOEXCEPT;
/* The first tool whose name equals name, or NULL (also for a NULL name).
 * Valid until the next tw_registry_add or tw_registry_free. */
TW_API tw_tool *tw_registry_find(const tw_registry *registry, const char *name) TW_NOEXCEPT;
/* The number of tools. */
TW_API size_t tw_registry_count(const tw_registry *registry) TW_NOEXCEPT;
/* Releases the array and zeroes the record; the tools' texts and user data
 * are not released. NULL does nothing. */
TW_API void tw_registry_free(tw_registry *registry) TW_NOEXCEPT;

/* ======================================================================
 * Conversation, reply, transport contract, scripted transport
 * ====================================================================== */

/* One message; every text is the conversation's own copy or NULL. */
struct tw_msg {
    char *role;         /* never NULL in a stored message */
    char *name;         /* for a tool message: the tool's name */
    char *tool_call_id; /* for a tool message: the call it answers */
    char *content;      /* never NULL in a stored message */
    char *tool_calls;   /* assistant tool-call array as JSON text, or NULL */
};

/* The conversation, in chronological order. A zeroed record is empty. */
struct tw_conv {
    tw_msg *messages;
    size_t count;
    size_t cap;
};

/* One tool call the model requested; each text is owned. */
struct tw_tool_call {
    char *id;
    char *name;
    char *arguments;
};

/* The result of one transport call. Hand the transport a zeroed reply and
 * release it with tw_reply_free whatever the transport returned. */
struct tw_reply {
    long status;            /* 200 to 299 is a usable reply */
    long prompt_tokens;     /* 0 when the endpoint reported none */
    long completion_tokens; /* 0 when the endpoint reported none */
    char *text;             /* the answer; for other statuses the body */
    tw_tool_call *calls;    /* or NULL */
    char *tool_calls_json;  /* the call array as JSON text, or NULL */
    size_t ncalls;          /* 0 means a final answer */
};

/* The stream callback: kind 1 answer text, 2 the name of a tool call the
 * model started, 3 reasoning text. text is valid only during the call and
 * never empty. */
typedef void (*tw_delta_fn)(void *on_delta_ctx, int kind, const char *text);

/* Both functions return 0 when a reply was obtained, whatever its status,
 * and -1 with a one-line message in err when none was. */
typedef int (*tw_send_fn)(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err);
typedef int (*tw_stream_fn)(void *ctx, const tw_conv *conv, tw_reply *reply, tw_buf *err,
                            tw_delta_fn on_delta, void *on_delta_ctx);

/* A transport: three pointer-sized words, copied by value. */
struct tw_transport {
    tw_send_fn send;     /* required */
    tw_stream_fn stream; /* optional */
    void *ctx;
};

/* The scripted transport's state. Script lines are "answer TEXT" or
 * "tool NAME[ ARGUMENTS]". */
struct tw_mock {
    tw_reply *replies; /* only status and text are used */
    size_t next;
    size_t count;
    size_t cap;
    tw_buf last;  /* one line describing the last message last sent */
    size_t sends; /* calls of its send function, refused ones included */
};

/* Zeroes the record; allocates nothing. NULL does nothing. */
TW_API void tw_conv_init(tw_conv *conv) TW_NOEXCEPT;
/* Releases every message and zeroes the record; NULL does nothing. */
TW_API void tw_conv_free(tw_conv *conv) TW_NOEXCEPT;
/* Appends a copy of msg (whose texts stay the caller's). -1 when conv, msg
 * or its role is NULL or an allocation fails; the conversation is then
 * unchanged. */
TW_API int tw_conv_add(tw_conv *conv, const tw_msg *msg) TW_NOEXCEPT;
/* Puts a copy of msg at index (count appends). -1 as tw_conv_add, and when
 * index is greater than count. */
TW_API int tw_conv_insert(tw_conv *conv, size_t index, const tw_msg *msg) TW_NOEXCEPT;
/* Appends a message with these texts and no call id or tool calls; name
 * may be NULL and a NULL content is stored as the empty text. -1 as
 * tw_conv_add (a NULL conv or role included). */
TW_API int tw_conv_push(tw_conv *conv, const char *role, const char *name,
                        const char *content) TW_NOEXCEPT;
/* Approximate size: lengths of role, name, content and tool_calls plus 16
 * per message. conv must not be NULL. */
TW_API size_t tw_conv_bytes(const tw_conv *conv) TW_NOEXCEPT;
/* Keeps only the newest keep messages. Always 0; NULL does nothing. */
TW_API int tw_conv_trim(tw_conv *conv, size_t keep) TW_NOEXCEPT;

/* Releases every text and call and zeroes the record; NULL does nothing. */
TW_API void tw_reply_free(tw_reply *reply) TW_NOEXCEPT;

/* Zeroes the record and initialises last. -1 for NULL. */
TW_API int tw_mock_init(tw_mock *mock) TW_NOEXCEPT;
/* Queues a reply with this status and a copy of text (NULL is empty). -1
 * for a NULL mock or a failed allocation. */
TW_API int tw_mock_push(tw_mock *mock, long status, const char *text) TW_NOEXCEPT;
/* Fills transport with the scripted send function and mock as ctx; returns
 * transport, or NULL for a NULL transport. With a NULL mock, send fails
 * without a message. */
TW_API tw_transport *tw_mock_transport(tw_transport *transport, tw_mock *mock) TW_NOEXCEPT;
/* Releases the queued replies and last and zeroes the record; NULL does
 * nothing. */
TW_API void tw_mock_free(tw_mock *mock) TW_NOEXCEPT;

/* ======================================================================
 * Agent loop
 * ====================================================================== */

/* The agent's options, owned by the caller. Callbacks receive texts that are
 * valid only during the call. */
struct tw_agent_opts {
    size_t steps;     /* the most model requests one run may make; at least 1 */
    size_t max_bytes; /* conversation budget (tw_conv_bytes); 0 = no limit */
    void *reserved;   /* not read by the library */
    int autonomous;   /* non-zero: run flagged tools without asking (a likely
                       * secret store is asked about still: TW_TOOL_SECRET) */
    FILE *confirm_in;  /* where the operator's answer is read, or NULL */
    FILE *confirm_out; /* where the confirmation question is written, or NULL */
    /* Replaces the question on the streams: non-zero runs the tool. */
    int (*confirm)(void *confirm_ctx, const char *tool, int flags, const char *arguments);
    void *confirm_ctx;
    int *cancel; /* when it points to non-zero, the run stops before its next request */
    /* Asked before every request for text the user entered meanwhile: appends
     * it to buf and returns more than 0 when there is some. */
    int (*inject)(void *inject_ctx, tw_buf *buf);
    void *inject_ctx;
    /* Told before each tool call is handled. */
    void (*on_tool)(void *on_tool_ctx, const char *tool, const char *arguments);
    void *on_tool_ctx;
    /* Told after each tool call with its observation. */
    void (*on_observation)(void *on_observation_ctx, const char *tool, const char *observation);
    void *on_observation_ctx;
    /* When set and the transport can stream, requests are streamed and this
     * receives the pieces. */
    tw_delta_fn on_delta;
    void *on_delta_ctx;
};

/* The agent record, owned and filled by the caller. The counters only ever
 * grow: they accumulate over all runs; the caller zeroes them at setup. */
struct tw_agent {
    tw_registry *registry;  /* required */
    tw_host *host;          /* or NULL: receives the turn and compaction hooks */
    tw_transport transport; /* send required */
    tw_agent_opts *opts;    /* required */
    tw_session *session;    /* or NULL: every message of a turn goes to its transcript */
    tw_conv *conv;          /* or NULL: each run uses a temporary, empty conversation */
    size_t requests;
    size_t prompt_tokens;
    size_t completion_tokens;
    size_t compactions; /* requests before which the host compacted */
    size_t tool_calls;  /* unknown and denied calls included */
    size_t denials;
    size_t bytes_sent; /* sum of tw_conv_bytes over all requests */
};

/* One turn: adds input as a user message, then asks the model and runs the
 * tools it requests until it answers without tool calls. answer is cleared
 * first and receives the answer; err is not cleared. 0 when the model
 * answered; -1 with a message in err (none when agent, its registry, its
 * options, input, answer or err is NULL or steps is 0). Messages added stay
 * in the caller's conversation also when the run fails, and a run that ends
 * without an answer adds one assistant line to the conversation and the
 * transcript, "(turn failed: REASON)" or "(cancelled)", naming the changing
 * tools that already ran ("(cancelled after: edit a.txt)"): the next turn and
 * a restored session still alternate and know what was changed. Every
 * credential the library knows (see tw_delegate_register) is replaced by
 * "[redacted:NAME]" in each tool's output before the log, the callbacks, the
 * conversation and the transcript see it. */
TW_API int tw_agent_run(tw_agent *agent, const char *input, tw_buf *answer, tw_buf *err) TW_NOEXCEPT;

/* ======================================================================
 * Run logs
 * ====================================================================== */

/* The process-wide run log: session.log (a timestamped journal) and
 * wire.jsonl (request and response bodies) in "BASE/logs/ID". Until it is
 * opened, every logging call does nothing. Logging never fails its caller. */

/* Sets the log directory to "base/logs/id", creates it (mode 0700, creation
 * errors ignored), marks the log active and returns 0; -1 when base or id is
 * NULL (the log then stays as it was). Calling it again switches
 * directories. */
TW_API int tw_log_open(const char *base, const char *id) TW_NOEXCEPT;
/* 1 after a successful tw_log_open, else 0. */
TW_API int tw_log_active(void) TW_NOEXCEPT;
/* The log directory while active (owned by the library), NULL before. */
TW_API const char *tw_log_dir(void) TW_NOEXCEPT;
/* Appends one session.log entry: "[YYYY-mm-dd HH:MM:SS] tag", the formatted
 * text, an empty line. Does nothing while inactive, for a NULL tag or
 * format, or when the file cannot be opened. */
TW_API void tw_logf(const char *tag, const char *format, ...) TW_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
/* Appends one line {"dir":direction,"bytes":length,"body":...} to
 * "dir/wire.jsonl", the body escaped and cut after 262144 bytes. Does nothing
 * while inactive, for a NULL dir, direction or body, or when the file cannot
 * be opened. Callers pass tw_log_dir() as dir. */
TW_API void tw_log_wire(const char *dir, const char *direction, const char *body,
                        size_t length) TW_NOEXCEPT;

/* ======================================================================
 * System prompt
 * ====================================================================== */

/* Placeholders expanded anywhere in a template: {{os}} (system name and
 * release), {{home}} (HOME), {{cwd}} (working directory) and {{model}} (the
 * model passed in); "?" stands for a value that is missing. The output is
 * NUL-terminated and cut to size - 1 bytes; a NULL out or a size of 0
 * writes nothing, and model may be NULL. */

/* Expands the built-in default prompt into out. */
TW_API void tw_prompt_default(char *out, size_t size, const char *model) TW_NOEXCEPT;
/* Expands tmpl into out; a NULL or empty tmpl expands the default. */
TW_API void tw_prompt_expand(const char *tmpl, char *out, size_t size, const char *model) TW_NOEXCEPT;

/* ======================================================================
 * Chat-completions request and reply
 * ====================================================================== */

/* Writes the chat-completions request body for conv into out (cleared
 * first): compact JSON with model (NULL is ""), stream, messages in order and
 * the registry's tools in order; a NULL conv or registry adds none. 0 on
 * success, -1 for a NULL out or when an append fails (out then holds a
 * partial body). */
TW_API int tw_openai_request(const tw_conv *conv, const char *model, const tw_registry *registry,
                             int stream, tw_buf *out) TW_NOEXCEPT;
/* Reads a whole (non-streamed) response body into reply, which is
 * overwritten (status 200, text, token counts, calls and the tool-call array
 * exactly as the endpoint sent it). 0 when a reply was read, -1 with a
 * one-line reason in err otherwise (allocation failures are silent); a NULL
 * body fails as an empty one, a NULL reply with -1 alone. The caller
 * releases reply with tw_reply_free in both cases. */
TW_API int tw_openai_reply(const char *body, tw_reply *reply, tw_buf *err) TW_NOEXCEPT;

/* ======================================================================
 * SSE stream accumulator
 * ====================================================================== */

/* At most this many tool calls per streamed response. */
#define TW_SSE_SLOTS 8

/* One tool call being assembled from stream chunks. */
typedef struct tw_sse_slot {
    char *id;          /* owned; the first id that arrived, or NULL */
    char *name;        /* owned; the first name that arrived, or NULL */
    tw_buf arguments;  /* argument fragments in arrival order */
    int seen;          /* 1 once an id or a name was stored */
} tw_sse_slot;

/* The accumulator for one streamed response: fed every line in order,
 * finished once, freed. */
struct tw_sse {
    tw_buf content;   /* answer text so far */
    tw_buf reasoning; /* reasoning text so far */
    tw_sse_slot slots[TW_SSE_SLOTS];
    size_t nslots;    /* slots in use, 0 to 8 */
    int done;         /* 1 once "data: [DONE]" was seen */
    long prompt_tokens;     /* latest count reported, 0 until one arrives */
    long completion_tokens; /* latest count reported, 0 until one arrives */
};

/* A new accumulator with both text buffers initialised, or NULL when memory
 * runs out. Release it with tw_sse_free. */
TW_API tw_sse *tw_sse_new(void) TW_NOEXCEPT;
/* Releases every slot, both buffers and the record; NULL does nothing. */
TW_API void tw_sse_free(tw_sse *sse) TW_NOEXCEPT;
/* Consumes one received line (its line feed may be attached). Appends the
 * visible text it added (answer, reasoning, a tool-call name) to delta,
 * which the caller clears before each line. 1 when visible text was added,
 * 0 when not, -1 on error with a message in err ("sse: ..."; silent for a
 * NULL sse, line or delta and for failed appends). */
TW_API int tw_sse_line(tw_sse *sse, const char *line, tw_buf *delta, tw_buf *err) TW_NOEXCEPT;
/* Fills a zeroed reply from what was accumulated: status 200, text, token
 * counts, and for slots with an id or name the calls and their JSON array.
 * 0, or -1, also for a NULL sse or reply (err is not used and may be NULL;
 * the caller releases reply either way). */
TW_API int tw_sse_finish(tw_sse *sse, tw_reply *reply, tw_buf *err) TW_NOEXCEPT;
/* Stores the latest token counts through the non-NULL pointers; 1 when
 * either is above 0, else 0 (0 and nothing stored for a NULL sse). */
TW_API int tw_sse_usage(const tw_sse *sse, long *prompt, long *completion) TW_NOEXCEPT;
/* 1 once the stream's terminator arrived; 0 before and for NULL. */
TW_API int tw_sse_done(const tw_sse *sse) TW_NOEXCEPT;
/* The name of tool-call slot index, owned by the accumulator; NULL before
 * it arrived, for a NULL sse, or when index is not below nslots. */
TW_API const char *tw_sse_tool_start(const tw_sse *sse, size_t index) TW_NOEXCEPT;

/* ======================================================================
 * curl transport
 * ====================================================================== */

/* Fills transport with the OpenAI-compatible curl transport for one endpoint
 * and returns it: send posts a whole request, stream reads Server-Sent
 * Events. url (cut to 511 characters), model (127) and key (255; empty means
 * no Authorization header) are copied; NULL is taken as empty. registry is
 * kept and must outlive the transport (NULL: no tools are offered). timeout
 * is the whole-transfer limit in seconds, 180 when 0 or negative. NULL for a
 * NULL transport. The context lives for the rest of the process; when it
 * cannot be allocated ctx is NULL and both functions fail without a message.
 * The key never appears in an argument list, an environment, a log or a
 * request dump. Environment: TMPDIR (temporary files, default /var/tmp),
 * TARNWICK_DUMP_REQUEST (a file that receives each request body),
 * TARNWICK_REQUEST_ATTEMPTS (tries of a request turned away with 429 or a
 * 5xx, refused, reset or cut off; default 3), TARNWICK_SILENCE_SECONDS (a
 * stream silent this long is ended and tried again once; default 60) and
 * TARNWICK_REQUEST_SECONDS (all tries of one request; default 600). Each
 * retry writes one "tarnwick: openai: ..." line to standard error. */
TW_API tw_transport *tw_openai_transport(tw_transport *transport, const char *url, const char *model,
                                         const char *key, const tw_registry *registry,
                                         long timeout) TW_NOEXCEPT;
/* Sets the process-wide cancel flag (NULL disables cancellation): while a
 * request runs, a non-zero value at flag kills curl and the request fails
 * with "cancelled". Streams notice it within about 200 ms. The run tool
 * watches the same flag and ends its command, with everything the command
 * started, within about 50 ms. */
TW_API void tw_openai_set_cancel(int *flag) TW_NOEXCEPT;
/* 1 while the flag given to tw_openai_set_cancel is set to non-zero, else 0
 * (also when no flag is set): how a transport a plugin provides learns that
 * the operator cancelled, as the curl transport does. */
TW_API int tw_openai_cancelled(void) TW_NOEXCEPT;
/* The bytes of the request bodies transport has sent, summed over every
 * transfer that curl finished (whatever the HTTP status): what went to the
 * endpoint, where tw_agent's bytes_sent only estimates the conversations.
 * 0 for NULL, for a transport tw_openai_transport did not set up, and when
 * its context could not be allocated. */
TW_API size_t tw_openai_bytes_sent(const tw_transport *transport) TW_NOEXCEPT;
/* The tokens transport's replies reported beside their totals, summed over
 * every reply it read: through cached, the part of the prompts served from
 * the provider's cache (prompt_tokens_details.cached_tokens); through
 * reasoning, the part of the completions spent on reasoning
 * (completion_tokens_details.reasoning_tokens). Streams ask for them with
 * stream_options; an endpoint that refuses that option is asked again
 * without it, and never again by this transport. Either pointer may be
 * NULL. 0, or -1 (nothing stored) for NULL, for a transport
 * tw_openai_transport did not set up that reported nothing through
 * tw_usage_details_add, and when its context could not be allocated. */
TW_API int tw_openai_usage_details(const tw_transport *transport, long *cached, long *reasoning) TW_NOEXCEPT;
/* For a transport a plugin provides: adds the cached and reasoning tokens
 * of a reply it just gave to the totals that tw_openai_usage_details then
 * reports for every transport whose ctx is transport_ctx (which must be
 * unique to that transport and not NULL). 0, or -1 for a NULL context, a
 * negative count, or when memory ran out. */
TW_API int tw_usage_details_add(const void *transport_ctx, long cached, long reasoning) TW_NOEXCEPT;

/* ======================================================================
 * Built-in tools
 * ====================================================================== */

/* Adds the seven built-in tools to registry, in this order: echo (flags 0),
 * run (TW_TOOL_DESTRUCTIVE), read (0), write (TW_TOOL_MUTATE), edit
 * (TW_TOOL_MUTATE), search (0), list (0). Their texts are string constants
 * and they carry no user data. 0 when all seven were added; -1 as soon as an
 * addition fails, keeping the tools added before it (-1 for a NULL
 * registry). */
TW_API int tw_builtin_register(tw_registry *registry) TW_NOEXCEPT;

/* ======================================================================
 * Session store and folder history
 * ====================================================================== */

/* A session: the transcript dir/id.jsonl and the metadata dir/id.meta. The
 * record owns nothing and holds no open file; it may be copied freely. */
struct tw_session {
    char id[64];   /* at most 63 characters; a file-name stem, no slash */
    char dir[512]; /* the sessions directory, at most 511 characters */
};

/* Fills session with id and dir, creates dir (and missing parents, mode
 * 0755), creates the transcript (0600) if missing, and rewrites the .meta
 * file with the working directory and the time. Re-opening an existing
 * session leaves its transcript unchanged. -1 with a message in err when
 * session, dir or id is NULL, a text is too long, or a file cannot be made.
 * err may be NULL here and in the two functions below. */
TW_API int tw_session_open(tw_session *session, const char *dir, const char *id,
                           tw_buf *err) TW_NOEXCEPT;
/* Appends one record {"role":ROLE,"text":TEXT} and a line feed to the
 * transcript; the record is on stable storage when 0 is returned. -1 with a
 * message in err on failure, also for a NULL session, role or text. */
TW_API int tw_session_append(const tw_session *session, const char *role, const char *text,
                             tw_buf *err) TW_NOEXCEPT;
/* Sets *count_out to the number of records (line feeds) in the transcript;
 * a missing transcript counts 0 and is no error. -1 with a message in err
 * for a NULL session or count_out, or when the transcript cannot be read. */
TW_API int tw_session_count(const tw_session *session, size_t *count_out,
                            tw_buf *err) TW_NOEXCEPT;
/* Appends the transcript's "user" and "assistant" records to conv in file
 * order and sets *loaded_out (may be NULL) to the number added. Unreadable
 * files and malformed lines are skipped; -1 only for a NULL session or conv
 * or when memory runs out. */
TW_API int tw_session_load(const tw_session *session, tw_conv *conv,
                           size_t *loaded_out) TW_NOEXCEPT;
/* Restores the conversation a session last sent, from its conversation log
 * dir/id.conv (every message with its role, name, tool call id and tool
 * calls, as the agent loop sent it): conv's messages are replaced by it and
 * 1 is returned. A session without that log (one written before it existed)
 * falls back to tw_session_load, appending to conv, and 0 is returned.
 * *loaded_out (may be NULL) is set to the messages restored, a leading
 * system message not counted. Torn and malformed lines are skipped; -1 only
 * for a NULL session or conv or when memory runs out. */
TW_API int tw_session_resume(const tw_session *session, tw_conv *conv,
                             size_t *loaded_out) TW_NOEXCEPT;
/* Appends the whole of conv to the session's conversation log as one
 * record that replaces everything before it, on stable storage when 0 is
 * returned: for a conversation rewritten outside the agent loop (compacted
 * now, or the start of a fork). -1 with a message in err on failure, also
 * for a NULL session or conv. */
TW_API int tw_session_save_conversation(const tw_session *session, const tw_conv *conv,
                                        tw_buf *err) TW_NOEXCEPT;
/* Writes into id_out (size bytes, truncated) the id of the "sess-" session
 * whose transcript was modified last. -1 when dir or id_out is NULL, or dir
 * cannot be opened or holds none; id_out is then untouched. */
TW_API int tw_session_latest(const char *dir, char *id_out, size_t size) TW_NOEXCEPT;
/* Writes into id_out the id of the session most recently opened in the
 * working directory cwd (compared byte for byte). -1 for a NULL argument,
 * or when dir cannot be opened or nothing matches; id_out is then untouched. */
TW_API int tw_session_last_for(const char *dir, const char *cwd, char *id_out,
                               size_t size) TW_NOEXCEPT;
/* Appends a report of at most limit sessions opened in cwd (all sessions
 * when cwd is NULL), newest first. Always 0: every outcome is text in out (a
 * NULL dir has no sessions; a NULL out receives nothing). */
TW_API int tw_session_folder_history(const char *dir, const char *cwd, int limit,
                                     tw_buf *out) TW_NOEXCEPT;
/* Binds the folder_history tool to the sessions directory dir (replacing an
 * earlier binding; NULL binds the empty text) and adds the tool to registry.
 * The result of tw_registry_add; -1 for a NULL registry, which still
 * replaces the binding. */
TW_API int tw_folder_register(tw_registry *registry, const char *dir) TW_NOEXCEPT;

/* ======================================================================
 * Configuration and delegate discovery
 * ====================================================================== */

/* Capacities of the configuration's tables. */
#define TW_MAX_DELEGATES 8
#define TW_MAX_EXITS 8
#define TW_MAX_SKILLS_DIRS 8
#define TW_MAX_PLUGINS 8

/* A model that the delegation tools may hand a task to. */
struct tw_delegate {
    char id[32];           /* unique name */
    char kind[16];         /* "cli" runs the cli transport; else an endpoint */
    char cmd[256];         /* for kind cli: the command, e.g. claude -p */
    char key[256];         /* the credential itself; only discovery fills it */
    int prio;              /* breaks score ties; higher wins */
    int max_parallel;      /* tasks at once, at least 1 */
    char description[128]; /* what it is good at; its words are matched */
    char tags[128];        /* comma-separated tags */
    char endpoint[512];    /* chat-completions endpoint URL */
    char model[256];       /* model name */
    char key_env[64];      /* environment variable holding the key */
};

/* An alternative endpoint and model the front-end can switch to. */
struct tw_exit {
    char id[32];
    char label[64]; /* display name; defaults to the id */
    char endpoint[512];
    char model[256];
    char key_env[64];
};

/* Every setting, in one flat record without pointers: it may be copied,
 * zeroed and kept in static storage. Texts are NUL-terminated and cut
 * silently to their field. */
struct tw_config {
    tw_delegate delegates[TW_MAX_DELEGATES];
    size_t n_delegates;
    char skills_dir[TW_MAX_SKILLS_DIRS][512];
    size_t n_skills_dir;
    tw_exit exits[TW_MAX_EXITS];
    size_t n_exits;
    char endpoint[512];
    char model[256];
    char api_key_env[64]; /* default "TARNWICK_API_KEY" */
    char transport[32];
    char theme[64];
    char system_prompt[1024];
    char session_dir[512];
    char cli_cmd[512];
    char memory_url[512];
    char memory_key_env[64];
    char telegram_allow[256];
    char locale[32];
    char plugins[TW_MAX_PLUGINS][512];
    size_t n_plugins;
    unsigned long steps;     /* 0 = not set */
    unsigned long max_bytes; /* 0 = no limit / not set */
    int autonomous;          /* 1 run without asking, 0 ask, -1 not set */
};

/* Zeroes the record, then sets autonomous to -1 and api_key_env to
 * "TARNWICK_API_KEY". Returns cfg; NULL does nothing. */
TW_API tw_config *tw_config_init(tw_config *cfg) TW_NOEXCEPT;
/* Writes the configuration file's path into buf (size bytes, truncated):
 * TARNWICK_CONFIG, else ~/.tarnwick/tarnwick.conf when readable, else
 * $XDG_CONFIG_HOME/tarnwick/config, else ~/.config/tarnwick/config. -1 for
 * a NULL buf, or when HOME is unset or empty (and TARNWICK_CONFIG is not
 * set). */
TW_API int tw_config_path(char *buf, size_t size) TW_NOEXCEPT;
/* Applies the file at path, then every "*.conf" of path + ".d" in byte
 * order. Its allow_secret_files lines (file-name patterns, comma-separated)
 * hold for the whole process rather than for cfg. -1 with one message in err at the first failure; settings applied
 * before it stay. A missing main file fails with "config: PATH: not found".
 * err may be NULL; a NULL cfg or path returns -1 without a message. */
TW_API int tw_config_load(tw_config *cfg, const char *path, tw_buf *err) TW_NOEXCEPT;
/* Writes the commented example configuration to path, replacing any file,
 * creating the one directory level before the last slash (mode 0700). -1
 * with a message in err on failure (none for a NULL path); err may be NULL. */
TW_API int tw_config_write_example(const char *path, tw_buf *err) TW_NOEXCEPT;
/* Adds delegates (and, for Ollama keys, exits) for the credentials found in
 * OLLAMA_KEY[_0.._62] and CLAUDE_CODE_OAUTH_TOKEN[_0.._62], and exports each
 * Ollama key as TARNWICK_OLLAMA_KEY_N. Changes the process environment: call
 * it before other threads exist. Returns the number of delegates added; 0
 * for a NULL cfg. */
TW_API size_t tw_config_scan_env(tw_config *cfg) TW_NOEXCEPT;

/* ======================================================================
 * Delegation
 * ====================================================================== */

/* Registers the tools "delegate" and "delegate_parallel" (both
 * TW_TOOL_DESTRUCTIVE), in this order, whether or not delegates exist. Both
 * read cfg's delegates at every call, so cfg must outlive the registry; the
 * delegates run as children of this process's own executable (the target of
 * /proc/self/exe), with --autonomous only when cfg->autonomous is 1; any
 * other delegate refuses its tools that change files or run commands, as
 * the confirmation question of tw_agent_run says for both tools. Calling it
 * again replaces the context of both tools; a NULL cfg counts as one
 * without delegates. It also remembers, for the whole process, the
 * credentials cfg names (the values of api_key_env, memory_key_env, the
 * delegates' keys and key variables and the exits' key variables; values of
 * fewer than 8 bytes are not), which tw_agent_run takes out of tool output;
 * tw_memory_register does the same, and tw_openai_transport and
 * tw_telegram_run remember the key and token they are given, as
 * tw_mcpc_load does the headers that carry one. -1 for a NULL registry or if
 * the first addition fails, otherwise the result of the second. */
TW_API int tw_delegate_register(tw_registry *registry, const tw_config *cfg) TW_NOEXCEPT;
/* Scores cfg's delegates against a task and optional requested tags (both
 * may be NULL or empty). Clears id_out[0] and reason_out[0] first (when the
 * pointer is set and its size is not 0). 0 when a delegate scores above 0:
 * its id goes to id_out (skipped when NULL), the reason to reason_out (both
 * cut to their sizes) and the score to *score_out (score_out may be NULL).
 * -1 when none does or cfg is NULL (*score_out is then 0). reason_out may be
 * NULL only with a reason_size of 0. */
TW_API int tw_delegate_choose(const tw_config *cfg, const char *task, const char *tags,
                              char *id_out, size_t id_size, char *reason_out,
                              size_t reason_size, int *score_out) TW_NOEXCEPT;
/* The prio of the first delegate whose id equals id; 0 when there is none
 * or cfg or id is NULL. */
TW_API int tw_delegate_prio(const tw_config *cfg, const char *id) TW_NOEXCEPT;

/* ======================================================================
 * Host object and plugin ABI
 * ====================================================================== */

/* The plugin ABI number: a plugin's descriptor must carry exactly this. */
#define TW_PLUGIN_ABI 1u

/* Table capacities of the host record. */
#define TW_HOST_MAX_WIDGETS 32
#define TW_HOST_MAX_COMPACTORS 8
#define TW_HOST_MAX_TRANSPORTS 8
#define TW_HOST_MAX_COMMANDS 16
#define TW_HOST_TEXT_SIZE 2048

typedef struct tw_widget_slot tw_widget_slot;
typedef struct tw_widget tw_widget;
typedef struct tw_compactor tw_compactor;
typedef struct tw_transport_slot tw_transport_slot;
typedef struct tw_command_slot tw_command_slot;
typedef struct tw_plugin_desc tw_plugin_desc;

/* A widget's refresh callback, called on the widget's own thread with no
 * lock held; it normally ends with tw_host_widget_text (host, name, ...).
 * The result is ignored. */
typedef int (*tw_widget_fn)(tw_host *host, const char *name, void *user);

/* A compactor: may rewrite conv in place before a model request. budget is
 * the conversation budget in bytes (0 = no limit), turn the host's turn
 * counter. Returns > 0 when it compacted, 0 when there was nothing to do,
 * < 0 when it failed. */
typedef int (*tw_compact_fn)(tw_host *host, tw_conv *conv, size_t budget, uint32_t turn);

/* A slash-command handler: args is never NULL; output is appended to out.
 * 0 = handled; anything else declines, and the next handler of that name
 * is tried. */
typedef int (*tw_command_fn)(tw_host *host, const char *args, tw_buf *out, void *user);

/* A plugin's init function, called once with the host it is loaded into;
 * 0 = success. */
typedef int (*tw_plugin_init_fn)(tw_host *host);

/* One widget as the host keeps it. The slot is the refresh thread's
 * argument and never moves. */
struct tw_widget_slot {
    tw_host *host;
    char name[64];
    tw_widget_fn refresh;  /* NULL: no thread */
    void *extra;           /* copied from the descriptor, never read */
    void *user;            /* passed to refresh */
    uint32_t interval_ms;  /* pause between refreshes; 0 = refresh once */
    pthread_t thread;
    int running;           /* 1 while a started thread is not joined */
    int stop;              /* set by tw_host_free; guarded by lock */
    char text[TW_HOST_TEXT_SIZE]; /* starts as "starting..."; guarded by lock */
    pthread_mutex_t lock;
};

/* A widget as a plugin describes it; copied by tw_host_add_widget, so it
 * need not outlive the call. */
struct tw_widget {
    const char *name;      /* required */
    tw_widget_fn refresh;  /* may be NULL */
    void *extra;           /* copied, never read by the library */
    void *user;
    uint32_t interval_ms;
};

/* A compactor, kept by pointer: it must stay valid as long as the host. */
struct tw_compactor {
    const char *name;      /* required */
    tw_compact_fn compact; /* required */
};

/* A named transport: the host's own copy of the record. */
struct tw_transport_slot {
    char name[32];
    tw_transport transport;
};

/* A registered slash command (its name without the slash). */
struct tw_command_slot {
    char name[32];
    tw_command_fn handler;
    void *user;
};

/* What a plugin's tw_plugin_describe returns: a static record owned by the
 * plugin; the host keeps no pointer to it after loading. */
struct tw_plugin_desc {
    uint32_t abi;             /* must equal TW_PLUGIN_ABI */
    const char *name;         /* not read by the host */
    const char *description;  /* not read by the host */
    tw_plugin_init_fn init;   /* optional */
};

/* The symbol every plugin exports under this plain name. */
typedef const tw_plugin_desc *(*tw_plugin_describe_fn)(void);

/* The host record: one fixed-size allocation made by tw_host_new; nothing
 * in the host allocates afterwards. */
struct tw_host {
    tw_registry *registry; /* not owned */
    tw_config *config;     /* not owned; NULL until tw_host_set_config */
    tw_widget_slot widgets[TW_HOST_MAX_WIDGETS];
    size_t widget_count;
    char note[TW_HOST_TEXT_SIZE]; /* set by tw_host_note, never read back */
    const tw_compactor *compactors[TW_HOST_MAX_COMPACTORS];
    size_t compactor_count;
    tw_transport_slot transports[TW_HOST_MAX_TRANSPORTS];
    size_t transport_count;
    tw_command_slot commands[TW_HOST_MAX_COMMANDS];
    size_t command_count;
    pthread_mutex_t lock;  /* serialises tw_host_add_tool and tw_host_note */
    void *context_b;       /* third argument of tw_host_new, never read */
    void *context_a;       /* second argument of tw_host_new, never read */
    uint64_t compactions;
    uint64_t compaction_failures;
    uint32_t turns;        /* wraps */
};

/* The plugin ABI number this host speaks (TW_PLUGIN_ABI). */
TW_API uint32_t tw_host_abi(void) TW_NOEXCEPT;
/* A zero-filled host over registry (not owned; with NULL, tw_host_add_tool
 * fails), keeping the two context values unread. NULL when memory is
 * exhausted. Free with tw_host_free. */
TW_API tw_host *tw_host_new(tw_registry *registry, void *context_a, void *context_b) TW_NOEXCEPT;
/* Stops and joins every widget thread (waiting for a running refresh and
 * its sleep), then frees the record. Frees nothing else: not the registry,
 * the configuration, the compactors nor the plugins. NULL does nothing. */
TW_API void tw_host_free(tw_host *host) TW_NOEXCEPT;
/* The registry / configuration pointers; NULL for a NULL host. */
TW_API tw_registry *tw_host_registry(const tw_host *host) TW_NOEXCEPT;
TW_API tw_config *tw_host_config(const tw_host *host) TW_NOEXCEPT;
/* Stores the configuration pointer (not owned); a NULL host is ignored. */
TW_API void tw_host_set_config(tw_host *host, tw_config *config) TW_NOEXCEPT;
/* The number of widgets; 0 for NULL. */
TW_API size_t tw_host_widget_count(const tw_host *host) TW_NOEXCEPT;
/* Counts one agent turn (the counter wraps); NULL is ignored. */
TW_API void tw_host_turn(tw_host *host) TW_NOEXCEPT;
/* Adds a tool to the host's registry under the host lock; the tool's texts
 * must outlive the registry. -1 without host, its registry, tool, name or
 * handler, else the result of tw_registry_add. */
TW_API int tw_host_add_tool(tw_host *host, const tw_tool *tool) TW_NOEXCEPT;
/* Adds a widget (the descriptor is copied) and starts its refresh thread
 * when it has a refresh callback. -1 without host, descriptor or name, when
 * 32 widgets exist, the name is taken, or the thread cannot start. */
TW_API int tw_host_add_widget(tw_host *host, const tw_widget *widget) TW_NOEXCEPT;
/* Sets the text of the first widget named name (cut to 2047 characters).
 * -1 for a NULL argument or an unknown name. Safe from refresh threads. */
TW_API int tw_host_widget_text(tw_host *host, const char *name, const char *text) TW_NOEXCEPT;
/* Writes "name: text\n" for each widget into out (size bytes, always
 * terminated) and returns the characters of the whole lines written; a line
 * that does not fit ends the snapshot and is not counted. 0 with out
 * untouched for a NULL host or out or a size of 0. */
TW_API size_t tw_host_widget_snapshot(tw_host *host, char *out, size_t size) TW_NOEXCEPT;
/* Stores a free text (cut to 2047 characters) under the host lock. -1 for
 * a NULL host or text. */
TW_API int tw_host_note(tw_host *host, const char *text) TW_NOEXCEPT;
/* Registers a compactor by pointer. -1 without host, record, name or
 * compact function, or when 8 are registered. */
TW_API int tw_host_add_compactor(tw_host *host, const tw_compactor *compactor) TW_NOEXCEPT;
/* Calls every compactor in order with the current turn; returns 1 when at
 * least one compacted, else 0 (also for a NULL host or conv). Counts
 * compactions and failures. */
TW_API int tw_host_compact(tw_host *host, tw_conv *conv, size_t budget) TW_NOEXCEPT;
/* Stores the compaction count, failure count and turn counter through the
 * out pointers that are not NULL and returns the compaction count; a NULL
 * host stores and returns 0. */
TW_API uint64_t tw_host_compaction_stats(const tw_host *host, uint64_t *compactions,
                                         uint64_t *failures, uint32_t *turns) TW_NOEXCEPT;
/* Registers a copy of transport under name (cut to 31 characters). -1
 * without host, name or send function, when 8 are registered, or when the
 * name is taken. */
TW_API int tw_host_add_transport(tw_host *host, const char *name, tw_transport transport) TW_NOEXCEPT;
/* The host's copy of the transport named exactly name, valid as long as
 * the host lives; NULL when none matches or an argument is NULL. */
TW_API const tw_transport *tw_host_transport(const tw_host *host, const char *name) TW_NOEXCEPT;
/* Registers a slash command (name without the slash, cut to 31
 * characters); duplicate names are allowed. -1 without host, name or
 * handler, or when 16 are registered. */
TW_API int tw_host_add_command(tw_host *host, const char *name, tw_command_fn handler,
                               void *user) TW_NOEXCEPT;
/* Offers the command to each handler of that name in registration order;
 * the first that returns 0 wins (result 0). When none accepts, appends
 * "unknown command: /NAME" to out and returns -1. A NULL args is the empty
 * text; a NULL host or name returns -1 without a message. */
TW_API int tw_host_command(tw_host *host, const char *name, const char *args, tw_buf *out) TW_NOEXCEPT;
/* Appends "/NAME " for every command in registration order and returns
 * how many; 0 and nothing appended for a NULL host. A NULL out only
 * counts. */
TW_API size_t tw_host_command_help(const tw_host *host, tw_buf *out) TW_NOEXCEPT;
/* Loads the plugin at path (immediate binding, symbols kept local), checks
 * its descriptor and runs its init with the host. 0, or -1 with one of
 * "plugin PATH: ..." appended to err (NULL host or path: no message; err
 * may be NULL). A loaded object is never closed, also when a later step
 * fails. */
TW_API int tw_plugin_load(tw_host *host, const char *path, tw_buf *err) TW_NOEXCEPT;

/* ======================================================================
 * Command scripts
 * ====================================================================== */

/* Writes the commands directory into buf (size bytes, cut to fit):
 * $TARNWICK_COMMANDS_DIR when set and not empty, else $HOME/.tarnwick/commands.
 * -1 with buf untouched when neither is set and non-empty, and for a NULL
 * buf or a size of 0. ctx is ignored. */
TW_API int tw_cmdscript_dir(void *ctx, char *buf, size_t size) TW_NOEXCEPT;
/* 1 when dir and name are given, name is a valid command name (letters,
 * digits, "-", "." and "_", not empty, no "..") and dir/name is executable;
 * else 0. */
TW_API int tw_cmdscript_exists(const char *dir, const char *name) TW_NOEXCEPT;
/* Appends "/NAME " for every executable entry of dir not beginning with
 * ".", in directory order, and returns how many; 0 when dir cannot be
 * opened or dir or out is NULL. */
TW_API int tw_cmdscript_list(const char *dir, tw_buf *out) TW_NOEXCEPT;
/* Runs dir/name with the argument text as its one argument (NULL is the
 * empty text), standard input from /dev/null, standard output and error to
 * out (at most 256 KiB in all, then a truncation notice and the script is
 * killed), plus "[exit status N]\n" for a non-zero exit. Start failures and
 * 60 s of silence (the script is then killed) go to err with result -1;
 * otherwise 0 whatever the exit status; -1 without a message when dir,
 * name, out or err is NULL. The name is not validated: check it with
 * tw_cmdscript_exists first. */
TW_API int tw_cmdscript_run(const char *dir, const char *name, const char *args, tw_buf *out,
                            tw_buf *err) TW_NOEXCEPT;
/* Runs the script and appends a ready-to-send reply to out: its output
 * under "Ausgabe von /NAME ARGS:", the note that it printed nothing, or
 * "error: ..." when it could not run (for a NULL dir "error: failed"). 0,
 * or -1 only for a NULL name or out or when the working buffers cannot be
 * set up. */
TW_API int tw_slash_script(const char *dir, const char *name, const char *args,
                           tw_buf *out) TW_NOEXCEPT;

/* ======================================================================
 * MCP TCP server
 * ====================================================================== */

/* Serves the registry's tools over MCP (JSON-RPC, one message per line) on
 * an IPv4 loopback address (NULL or "" means "127.0.0.1"; names are not
 * resolved) and port, on the calling thread, until SIGINT or SIGTERM. Every
 * client is served at once, its requests answered in order; requests of
 * all clients run one at a time. Only processes of the serving user are
 * served; a connection whose first line is not a JSON-RPC request, that
 * stays idle for 300 s, sends a request line over 16 MiB (answered with
 * an error first) or does not read its replies is closed with a line on
 * standard error. Tools whose flags are not 0 are refused unless
 * autonomous is non-zero. -1 with a message in err (which may be NULL) when
 * setting up fails (nothing is left open), a non-loopback address
 * included: that needs a token (tw_mcp_server_token); 0 when serving
 * ended. The registry is read, never changed; a NULL registry serves no
 * tools. */
TW_API int tw_mcp_serve(const tw_registry *registry, const char *address, int port, int autonomous,
                        tw_buf *err) TW_NOEXCEPT;

/* A server of the registry's tools (NULL serves none) with further settings,
 * for serving beyond tw_mcp_serve's defaults. Tools whose flags are not 0
 * are refused unless autonomous is non-zero. NULL when memory runs out.
 * Release it with tw_mcp_server_free; the registry must outlive it. */
typedef struct tw_mcp_server tw_mcp_server;
TW_API tw_mcp_server *tw_mcp_server_new(const tw_registry *registry, int autonomous) TW_NOEXCEPT;
/* Sets the token every client must send as params._meta.token of its first
 * request, an initialize; a connection that does not is closed. NULL or ""
 * asks for none (the default). Without a token the server serves on
 * loopback addresses only. 0, or -1 for a NULL server or when memory runs
 * out. The text is copied. */
TW_API int tw_mcp_server_token(tw_mcp_server *server, const char *token) TW_NOEXCEPT;
/* The longest an idle connection may last: one that moves no byte for this
 * many seconds is closed (300 by default). 0, or -1 for a NULL server or
 * seconds outside 1 to TW_MCP_IDLE_MAX. */
#define TW_MCP_IDLE_MAX 604800
TW_API int tw_mcp_server_idle(tw_mcp_server *server, int seconds) TW_NOEXCEPT;
/* Serves as tw_mcp_serve does, with these settings, on address and port.
 * -1 with a message in err (which may be NULL) when setting up fails or
 * server is NULL; 0 when serving ended. */
TW_API int tw_mcp_server_run(tw_mcp_server *server, const char *address, int port, tw_buf *err) TW_NOEXCEPT;
/* Releases the server; NULL does nothing. */
TW_API void tw_mcp_server_free(tw_mcp_server *server) TW_NOEXCEPT;

/* ======================================================================
 * Telegram gateway
 * ====================================================================== */

/* Runs the Telegram gateway on the calling thread until SIGINT or SIGTERM:
 * long-polls the Bot API (TARNWICK_TELEGRAM_API, else the public one), and
 * answers each text message from a sender listed in allow (ids separated by
 * commas and/or spaces; NULL or empty allows nobody) through a host command,
 * a command script or a turn of agent. host may be NULL. err (which may be
 * NULL) collects request errors and is cleared after each message. 0 after
 * a stop, -1 when the working buffers cannot be set up. */
TW_API int tw_telegram_run(tw_agent *agent, tw_host *host, const char *token, const char *allow,
                           tw_buf *err) TW_NOEXCEPT;
/* Writes the bot token into buf (size bytes, cut to fit): the first line of
 * the file at path when it can be opened (NULL: none), else
 * TARNWICK_TELEGRAM_TOKEN. -1 when there is no token or it is empty, and
 * for a NULL buf or a size of 0. */
TW_API int tw_telegram_token(char *buf, size_t size, const char *path) TW_NOEXCEPT;

/* ======================================================================
 * Skills
 * ====================================================================== */

/* Registers skill_search then skill_load (flags 0). Skills are Markdown files
 * found in ~/.tarnwick/skills and the configuration's skills_dir entries,
 * scanned again by every call. config is kept by pointer and must outlive
 * the registry; with NULL only ~/.tarnwick/skills is scanned. -1 when an
 * addition fails (the second is then not tried). */
TW_API int tw_skills_register(tw_registry *registry, const tw_config *config) TW_NOEXCEPT;
/* The configured skills directory number index, counted from 1, pointing
 * into the registered configuration; NULL for 0, past the configured
 * entries, or before tw_skills_register. context is ignored. */
TW_API const char *tw_skills_dir(void *context, size_t index) TW_NOEXCEPT;

/* ======================================================================
 * Memory service
 * ====================================================================== */

/* Registers memory_search (flags 0) then memory_add (TW_TOOL_MUTATE), even
 * without a configured memory_url. config is kept by pointer and must
 * outlive the registry; with NULL both tools answer that no memory is
 * configured. -1 when an addition fails. */
TW_API int tw_memory_register(tw_registry *registry, const tw_config *config) TW_NOEXCEPT;
/* The user id every fact is stored under: USER, else the account name of
 * the real user id, else "uid-<number>"; at most 63 characters, computed
 * once. Process-wide storage, valid for the life of the process. */
TW_API const char *tw_memory_user(void) TW_NOEXCEPT;

/* ======================================================================
 * Message catalogues
 * ====================================================================== */

/* Catalogues are "<code>.msg" files of "key = value" lines, looked up in a
 * list of directories. English (en.msg) is loaded beside the active language
 * as the fallback. All state is process-wide and unguarded: no load may run
 * while other threads look texts up. Returned texts stay valid until the
 * next load. */

/* Picks the language (code unless NULL or empty, else TARNWICK_LOCALE,
 * LC_ALL, LC_MESSAGES, LANG; "en" when none), appends the standard
 * directories and loads. Returns the active language code; a missing
 * catalogue is not reported. */
TW_API const char *tw_i18n_init(const char *code) TW_NOEXCEPT;
/* Appends a catalogue directory; NULL, or a ninth directory, is ignored. */
TW_API void tw_i18n_add_dir(const char *dir) TW_NOEXCEPT;
/* Loads the catalogues for code (NULL or empty: the active language). -1
 * when neither it nor English was found, with a message in err (which may
 * be NULL); the active language then stays. */
TW_API int tw_i18n_load(tw_buf *err, const char *code) TW_NOEXCEPT;
/* The active language code ("en" until a catalogue is loaded). */
TW_API const char *tw_i18n_lang(void) TW_NOEXCEPT;
/* The text for key: active catalogue, then English, then key itself; the
 * empty text for a NULL key. */
TW_API const char *tw_t(const char *key) TW_NOEXCEPT;
/* As tw_t, but a key found nowhere gives def (key when def is NULL), and a
 * NULL key gives def (the empty text when def is NULL too). */
TW_API const char *tw_td(const char *key, const char *def) TW_NOEXCEPT;
/* Entries of the active catalogue, and the key of entry i (NULL when i is
 * not below the count). */
TW_API size_t tw_i18n_count(void) TW_NOEXCEPT;
TW_API const char *tw_i18n_key(size_t i) TW_NOEXCEPT;
/* Entries of the English fallback catalogue, and the key of entry i (NULL
 * when i is negative or not below the count). */
TW_API int tw_i18n_fallback_count(void) TW_NOEXCEPT;
TW_API const char *tw_i18n_fallback_key(int i) TW_NOEXCEPT;

/* ======================================================================
 * Themes and palettes
 * ====================================================================== */

/* A colour. Brightness is compared by luma, 299 r + 587 g + 114 b (0 to
 * 255000); chroma is the largest channel minus the smallest. */
struct tw_color {
    unsigned char r;
    unsigned char g;
    unsigned char b;
};

/* A CDE palette: eight colours in palette order (which carries no role). */
struct tw_palette {
    const char *name;
    tw_color colors[8];
};

/* Interface colours derived from a palette by tw_theme_load. */
struct tw_theme {
    const char *name;        /* the palette's name in tw_palettes */
    tw_color darkest;        /* lowest luma */
    tw_color lightest;       /* highest luma */
    tw_color second_darkest; /* second lowest luma */
    tw_color vivid;          /* the most colourful of the other five */
    tw_color vivid_dim;      /* vivid with every channel at two thirds */
};

/* The 42 built-in palettes, alphabetical, and their number. */
TW_API extern const tw_palette tw_palettes[];
TW_API extern const size_t tw_palette_count;

/* Fills theme from the palette called name (exact case; NULL or empty means
 * "Delphinium"). -1 for an unknown name, with a message in err (which may
 * be NULL) and theme untouched, and for a NULL theme. */
TW_API int tw_theme_load(const char *name, tw_theme *theme, tw_buf *err) TW_NOEXCEPT;
/* Stores a process-wide array of the palette names (in palette order,
 * refilled by every call) and their number; returns that number. Either
 * pointer may be NULL. */
TW_API size_t tw_theme_list(const char *const **names, size_t *count) TW_NOEXCEPT;
/* Darkens color in place until its luma is at most limit (at most 40 steps
 * of three quarters). Returns the final luma; 0 for a NULL color. */
TW_API int tw_color_darken(tw_color *color, int limit) TW_NOEXCEPT;
/* Moves color's luma away from other's (other is never changed) until they
 * differ by at least min_diff, at most 64 steps. Returns the final luma
 * difference; 0 when either pointer is NULL. */
TW_API int tw_color_separate(tw_color *color, const tw_color *other, int min_diff) TW_NOEXCEPT;
/* The terminal colour number nearest to the colour on a terminal of colors
 * colours: the 256-colour cube or grey ramp, else the 16 or 8 standard
 * colours. */
TW_API short tw_color_rgb(unsigned char r, unsigned char g, unsigned char b, short colors) TW_NOEXCEPT;

/* ======================================================================
 * Transliteration table
 * ====================================================================== */

/* One accented or special Latin letter and its ASCII spelling. */
struct tw_decomp {
    uint32_t codepoint; /* a Unicode scalar value */
    const char *ascii;      /* one or two ASCII letters */
};

/* 266 records sorted by code point, strictly ascending (binary search
 * works), and their number. No function of the library reads them. */
TW_API extern const tw_decomp tw_decomp_table[];
TW_API extern const size_t tw_decomp_count;

/* ======================================================================
 * MCP client
 * ====================================================================== */

/* The MCP servers tarnwick uses: declared in "mcpServers" JSON files,
 * started in the background, their tools added to a registry as
 * SERVER__TOOL. An opaque handle, created by tw_mcpc_new and freed (every
 * server ended, every child reaped) by tw_mcpc_free. The functions may be
 * called from one thread at a time; the registered tools may run on another
 * while the servers start. */

/* A client without servers; NULL when memory runs out. Standard error of
 * stdio servers goes to "mcp-NAME.log" in the active log folder
 * (tw_log_dir) when there is one at tw_mcpc_start, else nowhere. */
TW_API tw_mcpc *tw_mcpc_new(void) TW_NOEXCEPT;
/* Ends every server (closing its input, then SIGTERM, then SIGKILL after a
 * grace) and frees the client. The registry's MCP tools must not be called
 * afterwards. NULL does nothing. */
TW_API void tw_mcpc_free(tw_mcpc *mcpc) TW_NOEXCEPT;
/* Adds the servers declared in the JSON file at path ({"mcpServers": {NAME:
 * {"command", "args", "env", "cwd"} or {"type": "http", "url", "headers"}}}),
 * ${VAR} and ${VAR:-default} replaced from the environment; a name declared
 * again replaces the earlier server. A missing file adds nothing when
 * optional is non-zero. -1 with one line in err (which may be NULL) naming
 * the file and the server for a missing file otherwise, bad JSON, an unknown
 * field, a server with neither command nor url or an unset variable;
 * nothing is added then. -1 for a NULL mcpc or path, and after
 * tw_mcpc_start. */
TW_API int tw_mcpc_load(tw_mcpc *mcpc, const char *path, int optional, tw_buf *err) TW_NOEXCEPT;
/* The number of servers declared; 0 for NULL. */
TW_API size_t tw_mcpc_count(const tw_mcpc *mcpc) TW_NOEXCEPT;
/* Starts every server in the background (at most once). Returns the number
 * of servers; -1 for NULL or when a thread cannot be started. */
TW_API int tw_mcpc_start(tw_mcpc *mcpc) TW_NOEXCEPT;
/* Waits until no server is starting any more, or ms milliseconds (negative:
 * no limit). Returns the number still starting; 0 for NULL. */
TW_API size_t tw_mcpc_wait(tw_mcpc *mcpc, long ms) TW_NOEXCEPT;
/* Adds to registry the tools of every ready server that it does not hold
 * yet (call it again to pick up servers that became ready since, or tools a
 * server listed anew). Flags follow the tools' annotations: readOnlyHint
 * gives 0, destructiveHint TW_TOOL_DESTRUCTIVE, anything else
 * TW_TOOL_MUTATE. The records point into mcpc, which must outlive the
 * registry's use of them. Returns the number added; -1 when either pointer
 * is NULL or an addition fails. */
TW_API int tw_mcpc_register(tw_mcpc *mcpc, tw_registry *registry) TW_NOEXCEPT;
/* Appends one line per server to out, "NAME: starting", "NAME: ready, N
 * tools" or "NAME: failed: REASON", each followed (when with_tools is
 * non-zero) by one indented line per tool: its registry name and the first
 * line of its description. Returns the number of servers; -1 when mcpc or
 * out is NULL. */
TW_API int tw_mcpc_describe(tw_mcpc *mcpc, int with_tools, tw_buf *out) TW_NOEXCEPT;
/* The number of MCP tool calls made so far; 0 for NULL. */
TW_API size_t tw_mcpc_calls(const tw_mcpc *mcpc) TW_NOEXCEPT;
/* While *flag is non-zero a running call stops waiting and the server is
 * told the request is cancelled. A NULL flag: calls are not cancelled; a
 * NULL mcpc does nothing. */
TW_API void tw_mcpc_set_cancel(tw_mcpc *mcpc, int *flag) TW_NOEXCEPT;

/* ======================================================================
 * Sandbox for commands
 * ====================================================================== */

/* Where the run tool's commands may write: nowhere confined, beneath the
 * working directory, the temporary directory and the session directory, or
 * in the temporary directory only. Reading is never narrowed. */
#define TW_SANDBOX_NONE 0
#define TW_SANDBOX_WORKSPACE 1
#define TW_SANDBOX_READ_ONLY 2

/* The Landlock ABI version of the running kernel; 0 when it has none. */
TW_API int tw_sandbox_abi(void) TW_NOEXCEPT;
/* A sandbox in mode (TW_SANDBOX_*), with the network (TCP and inet sockets)
 * open when network is non-zero. The working directory is taken now; in
 * TW_SANDBOX_WORKSPACE session_dir (NULL or empty: none) stays writable
 * too. Commands enter it in their own process before the shell starts,
 * with no_new_privs. NULL for an unknown mode or when memory runs out;
 * freed with tw_sandbox_free. */
TW_API tw_sandbox *tw_sandbox_new(int mode, int network, const char *session_dir) TW_NOEXCEPT;
/* With strict non-zero, a sandbox whose mode is not TW_SANDBOX_NONE refuses
 * every command ("error: refused: ...") while the kernel has no Landlock,
 * instead of running it unconfined. NULL does nothing. */
TW_API void tw_sandbox_set_strict(tw_sandbox *sandbox, int strict) TW_NOEXCEPT;
/* Makes the registry's built-in run tool run its commands in sandbox, and
 * its description say so. The sandbox must outlive the registry's use of
 * the tool. -1 for a NULL pointer or when the registry's "run" is not the
 * built-in one. */
TW_API int tw_sandbox_attach(tw_sandbox *sandbox, tw_registry *registry) TW_NOEXCEPT;
/* Frees the sandbox; NULL does nothing. */
TW_API void tw_sandbox_free(tw_sandbox *sandbox) TW_NOEXCEPT;

/* ======================================================================
 * Undo journal
 * ====================================================================== */

/* What write, edit and run change, kept per turn so that turns can be taken
 * back. An opaque handle; the journal lives in "DIR/ID.undo" beside the
 * session's transcript (mode 0700, its files 0600), and goes when that
 * folder is removed with the session's other files. Only one journal is the
 * process's at a time: the one opened last, until it is freed. */
typedef struct tw_undo tw_undo;

/* Opens (or creates) the journal of session id in dir and makes it the
 * process's: from then on write and edit keep a file's content before and
 * after each change (at most 4 MiB a file, 256 MiB a session; a note in the
 * tool's output names a file that was not kept), and run, in a git work
 * tree, keeps what the command changed among the tracked and the untracked,
 * not ignored files (a private shadow repository in the journal, made with
 * the git program; the work tree's own repository is only read). Outside a
 * work tree, or without git, run's output says once that its changes cannot
 * be undone. The changes made after opening form one turn. NULL with one
 * line in err (which may be NULL) when dir or id is NULL or empty or the
 * folder cannot be made. Free it with tw_undo_free. */
TW_API tw_undo *tw_undo_open(const char *dir, const char *id, tw_buf *err) TW_NOEXCEPT;
/* Stops keeping changes (when undo is the process's journal) and frees the
 * handle; what was kept stays on disk. NULL does nothing. */
TW_API void tw_undo_free(tw_undo *undo) TW_NOEXCEPT;
/* The changes from now on form the next turn. NULL does nothing. */
TW_API void tw_undo_turn(tw_undo *undo) TW_NOEXCEPT;
/* Appends to out what the last `turns` turns not yet undone changed: per
 * file a line "created PATH", "deleted PATH" or "PATH: not kept, left as it
 * is" where it applies, and a unified diff from before the first of those
 * turns to after the last. Returns the number of turns found (0: nothing to
 * undo); -1 when undo or out is NULL. */
TW_API int tw_undo_show(tw_undo *undo, unsigned turns, tw_buf *out) TW_NOEXCEPT;
/* Puts back every file the last `turns` turns not yet undone changed as it
 * was before them (a file they created is removed, a folder a command
 * removed is made again), appending "restored PATH" or "removed PATH" lines
 * to out, and marks those turns undone. A file whose content now differs
 * from what the turns left makes the call restore nothing: -1 with "undo:
 * changed since, so nothing was restored: PATH, ..." in err. -1 also with
 * "undo: nothing to undo", when a file cannot be written (the others are
 * restored), and with "undo: no journal" for a NULL undo or out. err may be
 * NULL. */
TW_API int tw_undo_restore(tw_undo *undo, unsigned turns, tw_buf *out, tw_buf *err) TW_NOEXCEPT;

TW_END_DECLS

#endif /* TARNWICK_H */
