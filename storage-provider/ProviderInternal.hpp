#pragma once

// Pieces shared between the provider's source files and hidden from every
// other image (the library is built with hidden visibility by default).

#include <cstddef>

namespace mirl::storage {

// Overwrites every byte of buffer with zero in a way the compiler may not
// drop, even though the buffer is not read again.
void wipe(void* buffer, size_t size);

// The account of each key slot, indexed by slot.
extern const char* const accounts[2];

// Takes the keychain library's routing of its exported item functions, so
// that images bound to that library directly reach the replacements as well.
// False when the routing could not be taken (another library holds it), in
// which case nothing changed here.
bool routeEveryImage();

}  // namespace mirl::storage
