plexora_fuzzer(cookie_codec_fuzzer
  ${CMAKE_SOURCE_DIR}/src/auth/cookie_codec.cpp)
