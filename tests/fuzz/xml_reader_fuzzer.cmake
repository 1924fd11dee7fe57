plexora_fuzzer(xml_reader_fuzzer
  ${CMAKE_SOURCE_DIR}/src/api/xml_reader.cpp
  ${CMAKE_SOURCE_DIR}/src/base/utf8.cpp)
