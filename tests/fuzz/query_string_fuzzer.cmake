plexora_fuzzer(query_string_fuzzer
  ${CMAKE_SOURCE_DIR}/src/http/percent_decode.cpp
  ${CMAKE_SOURCE_DIR}/src/http/query_string.cpp)
