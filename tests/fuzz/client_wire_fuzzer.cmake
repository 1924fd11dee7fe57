plexora_fuzzer(client_wire_fuzzer
  ${CMAKE_SOURCE_DIR}/src/base/json.cpp
  ${CMAKE_SOURCE_DIR}/src/reql/client_wire.cpp
  ${CMAKE_SOURCE_DIR}/src/reql/response.cpp
  ${CMAKE_SOURCE_DIR}/src/reql/term.cpp
  ${CMAKE_SOURCE_DIR}/src/reql/wire.cpp)
