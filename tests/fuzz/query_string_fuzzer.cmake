plexora_fuzzer(query_string_fuzzer
  ${CMAKE_SOURCE_DIR}/src/api/percent_decode.cpp
  ${CMAKE_SOURCE_DIR}/src/api/query_string.cpp)
