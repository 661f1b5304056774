# Kit-wide settings. A kit vendor overrides them at configure time, e.g.
#   cmake -DCORVEL_KIT_PAIR_KEY=00112233445566778899aabbccddeeff ...
# All devices of one kit must be built with the same three values.
set(CORVEL_KIT_PAIR_KEY "6b1f3a9c2e7d4058a1c3e5f70b2d4f68" CACHE STRING
  "Default AES-128 pairing key, 32 hex digits (replaced at run time by the init record's key)")
set(CORVEL_KIT_IV "3c8e2a71d5f9046b1e7a9c3d5b0f2846" CACHE STRING
  "Fixed AES-128-CBC IV of the beacon payload and the one-key record, 32 hex digits")
set(CORVEL_KIT_PAIR_MARKER "corvel-kit-pair01" CACHE STRING
  "17-character one-key pairing marker")

string(LENGTH "${CORVEL_KIT_PAIR_KEY}" _len)
if(NOT _len EQUAL 32 OR NOT CORVEL_KIT_PAIR_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "CORVEL_KIT_PAIR_KEY must be 32 hexadecimal digits")
endif()
string(LENGTH "${CORVEL_KIT_IV}" _len)
if(NOT _len EQUAL 32 OR NOT CORVEL_KIT_IV MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "CORVEL_KIT_IV must be 32 hexadecimal digits")
endif()
string(LENGTH "${CORVEL_KIT_PAIR_MARKER}" _len)
if(NOT _len EQUAL 17 OR CORVEL_KIT_PAIR_MARKER MATCHES "[\"\\\\]")
  message(FATAL_ERROR "CORVEL_KIT_PAIR_MARKER must be 17 characters without quotes or backslashes")
endif()

# "00112233..." -> "0x00,0x11,0x22,..."
function(_corvel_hex_to_init hex out)
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," _bytes "${hex}")
  string(REGEX REPLACE ",$" "" _bytes "${_bytes}")
  set(${out} "${_bytes}" PARENT_SCOPE)
endfunction()
_corvel_hex_to_init("${CORVEL_KIT_PAIR_KEY}" CORVEL_KIT_PAIR_KEY_BYTES)
_corvel_hex_to_init("${CORVEL_KIT_IV}" CORVEL_KIT_IV_BYTES)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kit_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/corvel/kit_settings.h @ONLY)
