// Registry access with UTF-8 names, for platform code that must not go through the code page (the
// code page lookup itself reads the registry).
#pragma once

#include "win32/registry.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace win32::detail {

// Reads a value (raw stored bytes; string types are UTF-16LE with their NUL). False when missing.
bool RegReadUtf8Value(HKEY root, std::string_view path, std::string_view name, DWORD* type,
                      std::vector<uint8_t>* data);
// Creates the key as needed and sets the value. ERROR_SUCCESS or a registry error.
LONG RegWriteUtf8Value(HKEY root, std::string_view path, std::string_view name, DWORD type,
                       const std::vector<uint8_t>& data);

} // namespace win32::detail
