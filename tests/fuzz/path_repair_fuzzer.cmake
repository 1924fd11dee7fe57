plexora_fuzzer(path_repair_fuzzer
  ${CMAKE_SOURCE_DIR}/src/api/percent_decode.cpp
  ${CMAKE_SOURCE_DIR}/src/api/path_repair.cpp)
