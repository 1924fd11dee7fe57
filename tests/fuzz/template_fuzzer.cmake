plexora_fuzzer(template_fuzzer
  ${CMAKE_SOURCE_DIR}/src/http/template.cpp
  ${CMAKE_SOURCE_DIR}/src/base/json.cpp)
