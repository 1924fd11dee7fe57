plexora_fuzzer(path_repair_fuzzer
  ${CMAKE_SOURCE_DIR}/src/http/percent_decode.cpp
  ${CMAKE_SOURCE_DIR}/src/http/path_repair.cpp)
