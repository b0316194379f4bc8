/* libmcp: the lenient JSON reader every part of tarnwick reads JSON through,
 * and a small MCP server over standard input and output for programs with a
 * tool table of their own. It depends on nothing else of tarnwick.
 *
 * libmcp does not report exhausted memory: it writes "libmcp: out of
 * memory\n" to standard error and exits with status 1.
 */
#ifndef LIBMCP_H
#define LIBMCP_H

#include <stddef.h>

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

/* ======================================================================
 * MCP stdio server
 * ====================================================================== */

MCP_END_DECLS

#endif /* LIBMCP_H */
