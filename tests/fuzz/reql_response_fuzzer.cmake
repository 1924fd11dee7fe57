plexora_fuzzer(reql_response_fuzzer
  ${CMAKE_SOURCE_DIR}/src/base/json.cpp
  ${CMAKE_SOURCE_DIR}/src/reql/response.cpp
  ${CMAKE_SOURCE_DIR}/src/reql/term.cpp
  ${CMAKE_SOURCE_DIR}/src/reql/write_result.cpp
  ${CMAKE_SOURCE_DIR}/src/stores/documents.cpp)
