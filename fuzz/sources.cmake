# The fuzz targets' functions and what they share, for the libFuzzer programs
# and for the unit test that replays their corpora.
file(GLOB TW_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
list(REMOVE_ITEM TW_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/fuzz/entry.cpp)
# The native-API plugins' stream readers, with what they share.
list(APPEND TW_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/plugins/wire/calls.cpp ${CMAKE_SOURCE_DIR}/plugins/wire/collected.cpp
     ${CMAKE_SOURCE_DIR}/plugins/wire/exchange.cpp ${CMAKE_SOURCE_DIR}/plugins/wire/settings.cpp)
# The editor mode's readers of requests, from the executable's own sources
# (which find their headers in frontend/).
list(APPEND TW_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/frontend/acp/prompt_text.cpp
     ${CMAKE_SOURCE_DIR}/frontend/acp/tool_view.cpp ${CMAKE_SOURCE_DIR}/frontend/acp/mcp_list.cpp
     ${CMAKE_SOURCE_DIR}/frontend/one_line.cpp)
set(TW_FUZZ_INCLUDE_DIRS ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/plugins ${CMAKE_SOURCE_DIR}/frontend)
