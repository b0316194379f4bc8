/* tarnwick-demo: runs one agent turn over the scripted transport. The script
 * asks for the demo's own echo tool, then answers; the program prints the
 * tool call, the observation and the answer as they happen. */
#include <stdio.h>
#include <string.h>

#include "tarnwick.h"

/* The demo's echo tool: the observation is the arguments text itself. */
static int echo_tool(const char *arguments, tw_buf *out, void *user_data) {
    (void)user_data;
    /* The buffer's own status becomes the tool's result, so a failed append is reported to the
       agent as a failed call. */
    return tw_buf_puts(out, arguments);
}

static void show_tool(void *ctx, const char *tool, const char *arguments) {
    (void)ctx;
    printf("tool call:   %s %s\n", tool, arguments);
}

static void show_observation(void *ctx, const char *tool, const char *observation) {
    (void)ctx;
    printf("observation: %s -> %s\n", tool, observation);
}

int main(void) {
    static const char input[] = "Please echo a greeting.";
    char system_prompt[2048];
    tw_registry registry;
    tw_mock mock;
    tw_conv conv;
    tw_agent_opts opts;
    tw_agent agent;
    tw_buf answer, err;
    tw_tool echo = {"echo", "Echo the arguments back", NULL, 0, echo_tool, NULL};
    int rc = 1;

    /* The done label frees the buffers, conversation, mock and registry whichever step failed, so
       they are zeroed or initialised before a goto can reach it. */
    memset(&registry, 0, sizeof registry);
    memset(&opts, 0, sizeof opts);
    memset(&agent, 0, sizeof agent);
    memset(&answer, 0, sizeof answer);
    memset(&err, 0, sizeof err);
    tw_conv_init(&conv);
    /* The mock comes first in the chain because the pushes need it and done frees it. The two
       replies are queued in the order the agent will ask for them: the tool call, then the answer. */
    if (tw_mock_init(&mock) != 0 || tw_registry_add(&registry, echo) != 0 ||
        tw_mock_push(&mock, 200, "tool echo hello from tarnwick") != 0 ||
        tw_mock_push(&mock, 200, "answer The echo tool said: hello from tarnwick") != 0) {
        fputs("tarnwick-demo: out of memory\n", stderr);
        goto done;
    }

    tw_prompt_default(system_prompt, sizeof system_prompt, "scripted");
    if (tw_conv_push(&conv, "system", NULL, system_prompt) != 0) goto done;

    opts.steps = 4;
    opts.on_tool = show_tool;
    opts.on_observation = show_observation;
    /* The agent keeps pointers into this stack frame, so the registry, options and conversation
       must stay in place until tw_agent_run has returned and the totals are printed. */
    agent.registry = &registry;
    tw_mock_transport(&agent.transport, &mock);
    agent.opts = &opts;
    agent.conv = &conv;

    printf("user:        %s\n", input);
    /* The user's text is handed over here and not pushed beforehand; the conversation holds just
       the system message so far. The err buffer may still be empty after a failure, hence the
       fallback text. */
    if (tw_agent_run(&agent, input, &answer, &err) != 0) {
        fprintf(stderr, "tarnwick-demo: %s\n", err.data ? err.data : "agent failed");
        goto done;
    }
    printf("answer:      %s\n", answer.data);
    printf("requests %zu, tool calls %zu, messages %zu, ~%zu bytes sent\n", agent.requests, agent.tool_calls,
           conv.count, agent.bytes_sent);
    /* rc starts as 1 and becomes 0 only here, so each goto above ends the program with a failure
       status. */
    rc = 0;

done:
    tw_buf_free(&answer);
    tw_buf_free(&err);
    tw_conv_free(&conv);
    tw_mock_free(&mock);
    tw_registry_free(&registry);
    return rc;
}
