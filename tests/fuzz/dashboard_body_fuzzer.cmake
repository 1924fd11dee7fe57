plexora_fuzzer(dashboard_body_fuzzer
  ${CMAKE_SOURCE_DIR}/src/http/percent_decode.cpp
  ${CMAKE_SOURCE_DIR}/src/api/binding.cpp
  ${CMAKE_SOURCE_DIR}/src/api/xml_reader.cpp
  ${CMAKE_SOURCE_DIR}/src/http/query_string.cpp
  ${CMAKE_SOURCE_DIR}/src/base/json.cpp
  ${CMAKE_SOURCE_DIR}/src/base/utf8.cpp
  ${CMAKE_SOURCE_DIR}/src/models/slug.cpp
  ${CMAKE_SOURCE_DIR}/src/models/dashboard.cpp
  ${CMAKE_SOURCE_DIR}/src/models/time.cpp)
# Titles without an ASCII letter or digit take their slug from ICU.
target_link_libraries(dashboard_body_fuzzer PRIVATE PkgConfig::ICU_UC)
