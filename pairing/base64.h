// Base64 codec (standard alphabet, "\r\n" after every 76 characters of
// whole groups). The functions are exported under their decorated names and
// declared in corvel.h:
//   std::string base64::Encode(const unsigned char* data, int len);
//   std::string base64::Decode(const char* text, int len, int& outCount);
// Decode adds the number of bytes produced to outCount without resetting it.
#pragma once

#include "corvel.h"
