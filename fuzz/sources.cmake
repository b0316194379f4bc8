# The fuzz targets' functions and what they share, for the libFuzzer programs
# and for the unit test that replays their corpora.
file(GLOB TW_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
list(REMOVE_ITEM TW_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/fuzz/entry.cpp)
