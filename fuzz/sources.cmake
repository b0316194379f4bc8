# The fuzz targets' functions and what they share, for the libFuzzer programs
# and for the unit test that replays their corpora.
file(GLOB TW_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
list(REMOVE_ITEM TW_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/fuzz/entry.cpp)
# The native-API plugins' stream readers, with what they share.
list(APPEND TW_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/plugins/wire/calls.cpp ${CMAKE_SOURCE_DIR}/plugins/wire/collected.cpp
     ${CMAKE_SOURCE_DIR}/plugins/wire/exchange.cpp ${CMAKE_SOURCE_DIR}/plugins/wire/settings.cpp)
set(TW_FUZZ_INCLUDE_DIRS ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/plugins)
