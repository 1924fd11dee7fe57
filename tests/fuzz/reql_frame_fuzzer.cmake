plexora_fuzzer(reql_frame_fuzzer
  ${CMAKE_SOURCE_DIR}/docserver/value/datum.cpp
  ${CMAKE_SOURCE_DIR}/docserver/value/number_text.cpp
  ${CMAKE_SOURCE_DIR}/docserver/value/time_zone.cpp
  ${CMAKE_SOURCE_DIR}/docserver/net/handshake.cpp
  ${CMAKE_SOURCE_DIR}/docserver/credentials.cpp
  ${CMAKE_SOURCE_DIR}/src/base/json.cpp
  ${CMAKE_SOURCE_DIR}/src/reql/wire.cpp)
target_include_directories(reql_frame_fuzzer PRIVATE ${CMAKE_SOURCE_DIR})
