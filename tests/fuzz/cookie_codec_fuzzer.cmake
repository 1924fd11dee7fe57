plexora_fuzzer(cookie_codec_fuzzer
  ${CMAKE_SOURCE_DIR}/src/api/cookie_codec.cpp)
