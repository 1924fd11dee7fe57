plexora_fuzzer(dashboard_body_fuzzer
  ${CMAKE_SOURCE_DIR}/src/api/percent_decode.cpp
  ${CMAKE_SOURCE_DIR}/src/api/binding.cpp
  ${CMAKE_SOURCE_DIR}/src/api/query_string.cpp
  ${CMAKE_SOURCE_DIR}/src/base/json.cpp
  ${CMAKE_SOURCE_DIR}/src/models/slug.cpp
  ${CMAKE_SOURCE_DIR}/src/models/dashboard.cpp
  ${CMAKE_SOURCE_DIR}/src/models/time.cpp)
